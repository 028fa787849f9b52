"""numpy access: seed_arrays against a walk over the data model, the flags
of degenerate seeds, TMatrixD to numpy in its real shape, and the error
record as a plain dict."""

import gc
import math

import numpy as np
import pytest

import KELM
from KELM import SeedFlag

STATE_SIZE = 5


def walked_seeds(data_list):
    """(run, spill, event, tracker, model, state, covariance) of every seed,
    read one by one through the proxies, padded as seed_arrays pads."""
    ROOT = KELM._load()
    rows = []
    for data in data_list:
        spill = data.GetSpill()
        events = spill.GetReconEvents()
        for e, event in enumerate(events if ROOT.addressof(events) else []):
            scifi = event.GetSciFiEvent()
            for seed in scifi.seeds() if scifi else []:
                state, covariance = seed.getStateVector(), seed.getCovariance()
                n = state.GetNrows()
                padded_state = [state(i, 0) if i < n else math.nan for i in range(STATE_SIZE)]
                padded_covariance = [
                    [covariance(i, j) if i < n and j < n else math.nan for j in range(STATE_SIZE)]
                    for i in range(STATE_SIZE)
                ]
                rows.append(
                    (
                        spill.GetRunNumber(),
                        spill.GetSpillNumber(),
                        e,
                        seed.getTrackerNumber(),
                        seed.getTrackModel(),
                        padded_state,
                        padded_covariance,
                    )
                )
    return rows


@pytest.fixture(scope="module")
def seeded(seeding_map, spill):
    other = dict(spill, spill_number=spill["spill_number"] + 1)
    return [seeding_map.process(spill), seeding_map.process("not a spill"), seeding_map.process(other)]


@pytest.mark.parametrize(
    "choose",
    [lambda s: s[0], lambda s: s, lambda s: iter(s), lambda s: s[1:2]],
    ids=["one spill", "a list", "an iterator", "no seeds"],
)
def test_seed_arrays_hold_the_seeds_of_the_spills_in_order(seeded, choose):
    given = choose(seeded)
    expected = walked_seeds([given] if isinstance(given, KELM._load().KELM.Data) else list(choose(seeded)))
    arrays = KELM.seed_arrays(given)
    n = len(expected)
    columns = {"run": 0, "spill": 1, "event": 2, "tracker": 3, "track_model": 4}
    for name, index in columns.items():
        assert arrays[name].shape == (n,) and arrays[name].dtype == np.int32, name
        assert list(arrays[name]) == [row[index] for row in expected], name
    assert arrays["state"].shape == (n, STATE_SIZE)
    assert arrays["covariance"].shape == (n, STATE_SIZE, STATE_SIZE)
    assert np.array_equal(
        arrays["state"], np.array([row[5] for row in expected]).reshape(n, STATE_SIZE), equal_nan=True
    )
    assert np.array_equal(
        arrays["covariance"], np.array([row[6] for row in expected]).reshape(n, STATE_SIZE, STATE_SIZE), equal_nan=True
    )
    with np.errstate(invalid="ignore"):
        diagonal_roots = np.sqrt(np.diagonal(arrays["covariance"], axis1=1, axis2=2))
    assert np.array_equal(arrays["sigma"], diagonal_roots, equal_nan=True)


def test_straight_seeds_are_padded_with_nan_and_helical_ones_are_not(seeded):
    arrays = KELM.seed_arrays(seeded)
    helical = arrays["track_model"] == int(KELM.TrackModel.helical)
    assert helical.any() and (~helical).any()
    assert not np.isnan(arrays["state"][helical]).any()
    assert np.isnan(arrays["state"][~helical, 4]).all()
    assert not np.isnan(arrays["state"][~helical, :4]).any()
    assert np.isnan(arrays["covariance"][~helical, 4, :]).all() and np.isnan(arrays["covariance"][~helical, :, 4]).all()


def test_seed_arrays_outlive_their_spill(seeding_map, spill):
    data = seeding_map.process(spill)
    arrays = KELM.seed_arrays(data)
    copy = {name: values.copy() for name, values in arrays.items()}
    del data
    gc.collect()
    for _ in range(5):
        seeding_map.process(spill)
    for name in copy:
        assert np.array_equal(arrays[name], copy[name], equal_nan=True), name


HELICAL_TRACK = {
    "tracker_number": 0,
    "charge": 1,
    "position": {"x": 12.5, "y": -3.25, "z": 1100.0},
    "momentum": {"x": 18.0, "y": 9.5, "z": 201.0},
    "radius": 85.25,
    "sz_slope": 0.1,
    "sz_intercept": -4.0,
    "fit_covariance": [0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.25, 0.01, 0, 0, 1e-6],
}
STRAIGHT_TRACK = {
    "tracker_number": 1,
    "position": {"x": 3.0, "y": 4.0, "z": -1100.0},
    "momentum": {"x": 2.0, "y": -4.0, "z": 200.0},
    "fit_covariance": [0.2, 0, 0, 1e-4, 0.2, 0, 0, 1e-4],
}
MEANINGLESS = SeedFlag.non_finite_covariance | SeedFlag.not_positive_definite


@pytest.mark.parametrize(
    "list_name, changes, flags",
    [
        ("helical_tracks", {}, 0),
        ("helical_tracks", {"charge": 0}, SeedFlag.zero_charge | SeedFlag.charge_not_unit | MEANINGLESS),
        ("helical_tracks", {"charge": -2}, SeedFlag.charge_not_unit),
        ("helical_tracks", {"radius": 0.0}, SeedFlag.bad_radius | MEANINGLESS),
        ("helical_tracks", {"momentum": {"x": 18.0, "y": 9.5, "z": 0.0}}, SeedFlag.zero_pz | SeedFlag.non_finite_state),
        ("helical_tracks", {"position": {"x": math.nan, "y": 0.0, "z": 0.0}}, SeedFlag.non_finite_state),
        ("straight_tracks", {}, 0),
        (
            "straight_tracks",
            {"momentum": {"x": 2.0, "y": -4.0, "z": 0.0}},
            SeedFlag.zero_pz | SeedFlag.non_finite_state,
        ),
    ],
    ids=[
        "regular helical",
        "no charge",
        "charge -2",
        "no radius",
        "helical pz 0",
        "helical x NaN",
        "regular straight",
        "straight pz 0",
    ],
)
def test_degenerate_tracks_get_a_seed_that_is_flagged(seeding_map, list_name, changes, flags):
    track = dict(HELICAL_TRACK if list_name == "helical_tracks" else STRAIGHT_TRACK, **changes)
    spill = {
        "daq_event_type": "physics_event",
        "run_number": 7,
        "spill_number": 1,
        "recon_events": [{"sci_fi_event": {list_name: [track]}}],
    }
    arrays = KELM.seed_arrays(seeding_map.process(spill))
    assert arrays["seed_flags"].dtype == np.int32
    assert list(arrays["seed_flags"]) == [int(flags)]


@pytest.mark.parametrize("matrix", ["getStateVector", "getCovariance"])
def test_a_seed_matrix_converts_to_numpy_in_its_real_shape(seeded, matrix):
    for seed in seeded[0].GetSpill().GetReconEvents()[0].GetSciFiEvent().seeds():
        m = getattr(seed, matrix)()
        rows, columns = m.GetNrows(), m.GetNcols()
        values = np.asarray(m)
        assert values.shape == (rows, columns) and values.dtype == np.float64
        assert values.tolist() == [[m(i, j) for j in range(columns)] for i in range(rows)]
        assert len(m) == rows
        assert [list(row) for row in m] == values.tolist()
        assert np.asarray(m, dtype=np.float32).dtype == np.float32


def test_an_empty_matrix_gives_an_empty_array_and_no_copy_is_refused():
    ROOT = KELM._load()
    assert np.asarray(ROOT.TMatrixD()).shape == (0, 0)
    assert list(ROOT.TMatrixD()) == []
    with pytest.raises(ValueError):
        np.array(ROOT.TMatrixD(2, 2), copy=False)


def test_errors_gives_a_dict_of_str_lists(seeding_map, spill):
    ROOT = KELM._load()
    record = {"OtherMap": ["caf\u00e9 \u00e9t\u00e9", "second"], "AMap": ["first"]}
    data = seeding_map.process(dict(spill, daq_event_type="calibration", errors=record))
    refused = seeding_map.process("not a spill")
    cases = [
        (data, record),
        (seeding_map.process(spill), {}),
        (ROOT.KELM.Data(), {}),
    ]
    for given, expected in cases:
        errors = KELM.errors(given)
        assert errors == expected
        assert all(type(k) is str and all(type(m) is str for m in v) for k, v in errors.items())
    refused_errors = KELM.errors(refused)
    assert list(refused_errors) == ["MapCppTrackerPRFullSeed"]
    assert refused_errors["MapCppTrackerPRFullSeed"][0].startswith("Failed to parse JSON text")
