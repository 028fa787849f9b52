"""The sample generator: reproducible, and its tracks obey the helix and
straight-line relations for the configured fields and seed distances."""

import collections
import concurrent.futures
import concurrent.futures.process
import json
import math
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from toolrun import TIME_LIMIT, wait_until

from KELM import generate
from KELM.cli import generate as generate_command
from KELM.generate import hits
from KELM.generate import tracks as track_kinematics
from KELM.validation import truth

PT_PER_TESLA_MM = 0.299792458

CONFIGS = {
    "defaults": None,
    "reversed and unequal fields": {
        "trackers": [
            {"tracker_number": 0, "seed_distance": 900.0, "axial_field": -2.0},
            {"tracker_number": 1, "seed_distance": 1300.0, "axial_field": 4.0},
        ]
    },
    "one tracker without field": {
        "trackers": [
            {"tracker_number": 0, "seed_distance": 1100.0, "axial_field": 0.0},
            {"tracker_number": 1, "seed_distance": 1100.0, "axial_field": 3.0},
        ]
    },
}


def tracks(spills, kind):
    for spill in spills:
        for event in spill["recon_events"] or []:
            scifi = event.get("sci_fi_event")
            if scifi is not None:
                yield from scifi[kind]


def helical_fit_covariance(e):
    """The 5x5 covariance of a helical track's (centre x, centre y, R, c0,
    m): its circle and s-z blocks, and the block between them when it
    carries one (19 values)."""
    covariance = np.zeros((5, 5))
    covariance[:3, :3] = np.reshape(e[:9], (3, 3))
    covariance[3:, 3:] = np.reshape(e[9:13], (2, 2))
    if len(e) == 19:
        covariance[:3, 3:] = np.reshape(e[13:], (3, 2))
        covariance[3:, :3] = covariance[:3, 3:].T
    return covariance


def assert_positive_definite(values, size):
    matrix = np.array(values).reshape(size, size)
    np.testing.assert_array_equal(matrix, matrix.T)
    assert np.all(np.linalg.eigvalsh(matrix) > 0)


# How the fits are made: drawn from their covariance, or fitted to
# simulated hits with and without multiple scattering.
SIMULATIONS = {
    "drawn fits": None,
    "hits": generate.simulation_settings(True),
    "hits without scattering": generate.simulation_settings(True, scattering=False),
}


@pytest.fixture(scope="module", params=[(c, s) for s in SIMULATIONS for c in sorted(CONFIGS)], ids="-".join)
def generated_run(request):
    """(tracker fields, [(spill, truth records)]) of a run for each
    configuration and way of fitting."""
    config_name, simulation_name = request.param
    config = CONFIGS[config_name]
    run = list(generate.generate_run(200, 2024, config, simulation=SIMULATIONS[simulation_name]))
    return generate.tracker_fields(config or {}), run


@pytest.fixture(scope="module")
def generated(generated_run):
    fields, run = generated_run
    return fields, [spill for spill, _ in run]


@pytest.mark.parametrize("seed, other", [(11, 12), (-3, 3), (0, -1)])
def test_same_seed_same_spills_other_seed_other_spills(seed, other):
    first = generate.generate_spills(40, seed)
    assert json.dumps(first) == json.dumps(generate.generate_spills(40, seed))
    assert json.dumps(first) != json.dumps(generate.generate_spills(40, other))
    truth = json.dumps(list(generate.generate_run(40, seed)))
    assert truth == json.dumps(list(generate.generate_run(40, seed)))
    assert truth != json.dumps(list(generate.generate_run(40, other)))


def test_helices_agree_with_field_radius_and_sz_line(generated):
    fields, spills = generated
    helices = list(tracks(spills, "helical_tracks"))
    assert helices
    for track in helices:
        seed_distance, field = fields[track["tracker_number"]]
        assert field != 0.0
        px, py, pz = (track["momentum"][k] for k in "xyz")
        radius, slope, intercept = track["radius"], track["sz_slope"], track["sz_intercept"]
        pt = math.hypot(px, py)
        assert pt == pytest.approx(PT_PER_TESLA_MM * abs(field) * radius, rel=1e-12)
        signed_pt = -track["charge"] * PT_PER_TESLA_MM * field * radius
        # ds/dz carries the sign of the signed pt: the phase turns the way the
        # momentum points, and pz is positive.
        assert slope == pytest.approx(signed_pt / pz, rel=1e-12)
        assert pz > 0
        # Position and momentum are those of the helix at the seed distance.
        phi = (intercept + slope * seed_distance) / radius
        assert px == pytest.approx(-signed_pt * math.sin(phi), rel=1e-9, abs=1e-9)
        assert py == pytest.approx(signed_pt * math.cos(phi), rel=1e-9, abs=1e-9)
        assert track["position"]["z"] == seed_distance
        assert len(track["fit_covariance"]) in (13, 19)
        assert_positive_definite(helical_fit_covariance(track["fit_covariance"]), 5)


def test_straight_tracks_are_field_off_lines(generated):
    fields, spills = generated
    lines = list(tracks(spills, "straight_tracks"))
    assert lines
    for track in lines:
        seed_distance, _ = fields[track["tracker_number"]]
        pz = track["momentum"]["z"]
        assert pz > 0
        assert track["position"]["z"] == seed_distance
        assert len(track["fit_covariance"]) == 8
        assert_positive_definite(track["fit_covariance"][:4], 2)
        assert_positive_definite(track["fit_covariance"][4:], 2)


def test_tracker_without_field_has_only_straight_tracks():
    config = CONFIGS["one tracker without field"]
    spills = generate.generate_spills(80, 7, config)
    assert {t["tracker_number"] for t in tracks(spills, "helical_tracks")} == {1}
    assert {t["tracker_number"] for t in tracks(spills, "straight_tracks")} == {0, 1}


def test_spills_mix_charges_run_markers_and_events_without_tracker_record():
    spills = generate.generate_spills(60, 3)
    assert [s["spill_number"] for s in spills] == list(range(1, 61))
    assert spills[0]["daq_event_type"] == "start_of_run"
    assert spills[-1]["daq_event_type"] == "end_of_run"
    assert sum(s["daq_event_type"] == "physics_event" for s in spills) >= 50
    assert {t["charge"] for t in tracks(spills, "helical_tracks")} == {-1, 1}
    events = [e for s in spills for e in s["recon_events"]]
    assert any(e["sci_fi_event"] is None for e in events)
    assert any(
        e["sci_fi_event"] is not None and e["sci_fi_event"]["helical_tracks"] and e["sci_fi_event"]["straight_tracks"]
        for e in events
    )


HOST_GEOMETRY = """
import json, KELM, ROOT
ROOT.KELM.GlobalsManager.InitialiseGlobals("{}")
helper = ROOT.KELM.Globals.GetSciFiGeometryHelper()
records = helper.GetTrackerRecords()
print(json.dumps(sorted((r.first, helper.GetSeedDistance(r.first), r.second.axial_field) for r in records)))
"""


def test_default_geometry_is_the_hosts():
    # A process of its own: the globals are process-wide.
    out = subprocess.run([sys.executable, "-c", HOST_GEOMETRY], check=True, capture_output=True, text=True).stdout
    host = json.loads(out.strip().splitlines()[-1])
    fields = generate.tracker_fields({})
    assert [t for t, _, _ in host] == sorted(fields)
    for tracker, seed_distance, internal_field in host:
        assert fields[tracker][0] == seed_distance
        assert internal_field == pytest.approx(0.001 * fields[tracker][1], rel=1e-15)


def truth_and_tracks(run):
    """(truth record, the track it names) of every track of a generated run."""
    for spill, records in run:
        for record in records:
            assert (record["run_number"], record["spill_number"]) == (spill["run_number"], spill["spill_number"])
            scifi = spill["recon_events"][record["event"]]["sci_fi_event"]
            yield record, scifi[record["track_list"]][record["track_index"]]


def test_every_track_has_one_truth_that_names_it(generated_run):
    _, run = generated_run
    named = collections.Counter()
    for record, track in truth_and_tracks(run):
        assert record["tracker_number"] == track["tracker_number"]
        named[truth.track_key(record)] += 1
    spills = [spill for spill, _ in run]
    assert sum(named.values()) == sum(1 for kind in truth.STATE_SIZES for _ in tracks(spills, kind))
    assert set(named.values()) == {1}


def helix_state(helix, charge, seed_distance, field):
    """(x, px, y, py, q/pz) of a helix at the seed plane, from its parameters."""
    radius, slope = helix["radius"], helix["sz_slope"]
    phi = (helix["sz_intercept"] + slope * seed_distance) / radius
    signed_pt = -charge * PT_PER_TESLA_MM * field * radius
    return [
        helix["centre_x"] + radius * math.cos(phi),
        -signed_pt * math.sin(phi),
        helix["centre_y"] + radius * math.sin(phi),
        signed_pt * math.cos(phi),
        charge * slope / signed_pt,
    ]


def test_true_states_are_those_of_true_helices_and_lines_inside_the_tracker(generated_run):
    fields, run = generated_run
    for record, _ in truth_and_tracks(run):
        seed_distance, field = fields[record["tracker_number"]]
        state = record["state"]
        if record["track_list"] == truth.HELICAL_LIST:
            helix = record["helix"]
            np.testing.assert_allclose(
                state, helix_state(helix, record["charge"], seed_distance, field), rtol=1e-9, atol=1e-9
            )
            assert math.hypot(helix["centre_x"], helix["centre_y"]) + helix["radius"] <= track_kinematics.TRACKER_RADIUS
            low, high = track_kinematics.PZ_RANGE
            assert low <= record["charge"] / state[4] <= high
        else:
            line = record["line"]
            assert state == [line["x"], line["dx_dz"], line["y"], line["dy_dz"]]
            assert math.hypot(line["x"], line["y"]) <= track_kinematics.TRACKER_RADIUS
            low, high = track_kinematics.GRADIENT_RANGE
            assert low <= line["dx_dz"] <= high and low <= line["dy_dz"] <= high


def fitted_and_true_parameters(fields, record, track):
    """(fitted parameters, true parameters, fit covariance) of a track, in
    the order of its fit covariance."""
    if record["track_list"] == truth.HELICAL_LIST:
        seed_distance, _ = fields[track["tracker_number"]]
        radius, slope, intercept = track["radius"], track["sz_slope"], track["sz_intercept"]
        phi = (intercept + slope * seed_distance) / radius
        centre = (track["position"]["x"] - radius * math.cos(phi), track["position"]["y"] - radius * math.sin(phi))
        helix = record["helix"]
        return (
            [*centre, radius, intercept, slope],
            [helix["centre_x"], helix["centre_y"], helix["radius"], helix["sz_intercept"], helix["sz_slope"]],
            helical_fit_covariance(track["fit_covariance"]),
        )
    pz = track["momentum"]["z"]
    e = track["fit_covariance"]
    covariance = np.zeros((4, 4))
    covariance[:2, :2] = np.reshape(e[:4], (2, 2))
    covariance[2:, 2:] = np.reshape(e[4:], (2, 2))
    line = record["line"]
    return (
        [track["position"]["x"], track["momentum"]["x"] / pz, track["position"]["y"], track["momentum"]["y"] / pz],
        [line["x"], line["dx_dz"], line["y"], line["dy_dz"]],
        covariance,
    )


@pytest.mark.parametrize("track_list", sorted(truth.STATE_SIZES))
def test_fitted_parameters_scatter_around_the_truth_as_their_covariance_says(generated_run, track_list):
    # Whitened by the fit covariance the track carries, the differences
    # fitted - true of all tracks are standard normal: mean 0, covariance 1.
    fields, run = generated_run
    whitened = []
    for record, track in truth_and_tracks(run):
        if record["track_list"] == track_list:
            fitted, true, covariance = fitted_and_true_parameters(fields, record, track)
            whitened.append(np.linalg.solve(np.linalg.cholesky(covariance), np.subtract(fitted, true)))
    whitened = np.array(whitened)
    n = len(whitened)
    assert n > 100
    np.testing.assert_array_less(np.abs(whitened.mean(axis=0)), 4 / math.sqrt(n))
    deviation = np.cov(whitened, rowvar=False) - np.eye(whitened.shape[1])
    np.testing.assert_array_less(np.abs(deviation), 4 * math.sqrt(2 / n))


def fit_chi2_per_ndf(fields, run, track_list, covariance_of=None):
    """The χ²/ndf of every track's fitted parameters against the true ones,
    by the fit covariance it carries (or the one ``covariance_of(record)``
    gives)."""
    values = []
    for record, track in truth_and_tracks(run):
        if record["track_list"] == track_list:
            fitted, true, covariance = fitted_and_true_parameters(fields, record, track)
            if covariance_of is not None:
                covariance = covariance_of(record)
            difference = np.subtract(fitted, true)
            values.append(difference @ np.linalg.solve(covariance, difference) / len(difference))
    return np.array(values)


@pytest.fixture(scope="module", params=sorted(CONFIGS))
def hit_runs(request):
    """(tracker fields, run with scattering, run without) of 400 spills
    fitted from their hits, for each configuration."""
    config = CONFIGS[request.param]
    runs = [
        list(generate.generate_run(400, 31, config, simulation=generate.simulation_settings(True, scattering)))
        for scattering in (True, False)
    ]
    return generate.tracker_fields(config or {}), *runs


@pytest.mark.parametrize("scattering", [True, False], ids=["scattering", "no scattering"])
@pytest.mark.parametrize("track_list", sorted(truth.STATE_SIZES))
def test_hit_fits_have_chi2_per_ndf_one_against_the_truth(hit_runs, track_list, scattering):
    # A covariance wrong by a factor 2 gives 0.5 or 2.
    fields, with_scattering, without = hit_runs
    chi2 = fit_chi2_per_ndf(fields, with_scattering if scattering else without, track_list)
    assert len(chi2) > 300
    assert abs(chi2.mean() - 1) < 0.12, chi2.mean()


def test_without_scattering_the_fits_are_tighter_and_miss_the_scattering(hit_runs):
    # The same true helices (they are drawn before any hit): without
    # scattering their covariance is smaller, and taken for the fits of
    # scattered hits it fails the chi2 test.
    fields, with_scattering, without = hit_runs
    covariances = {}
    for record, track in truth_and_tracks(without):
        if record["track_list"] == truth.HELICAL_LIST:
            covariances[truth.track_key(record)] = fitted_and_true_parameters(fields, record, track)[2]
    if not covariances:
        pytest.skip("no tracker with field")
    scattered = {}
    for record, track in truth_and_tracks(with_scattering):
        if record["track_list"] == truth.HELICAL_LIST:
            scattered[truth.track_key(record)] = (record["helix"], fitted_and_true_parameters(fields, record, track)[2])
    assert scattered.keys() == covariances.keys()
    for key, (_, covariance) in scattered.items():
        assert np.all(np.diag(covariance) > np.diag(covariances[key]))
    chi2 = fit_chi2_per_ndf(
        fields, with_scattering, truth.HELICAL_LIST, lambda record: covariances[truth.track_key(record)]
    )
    assert chi2.mean() > 2


@pytest.mark.parametrize(
    "radius, phase, charge, field, scattering",
    [(20.0, 2.8, 1, 3.0, True), (60.0, 1.0, -1, 3.0, True), (20.0, -2.8, -1, -2.0, False)],
    ids=["small circle far round", "wide circle", "reversed field without scattering"],
)
def test_hit_fits_carry_the_covariance_of_their_circle_with_their_sz_line(radius, phase, charge, field, scattering):
    # 4,000 fits of the hits of one true helix: the correlations of the
    # circle's parameters with the s-z line's that the fits scatter by are
    # those of the 19 values the tracks carry (within three times the
    # sampling error of a correlation), and there are some to see.
    n, seed_distance, pz = 4000, 1100.0, 180.0
    slope = track_kinematics.signed_transverse_momentum(charge, field, radius) / pz
    helix = np.tile([20.0, -15.0, radius, phase * radius - slope * seed_distance, slope], (n, 1))
    fitted_charge, fitted, values = track_kinematics.hit_helix_fits(
        np.random.default_rng(7), np.full(n, charge), helix, np.full(n, seed_distance), np.full(n, field), scattering
    )
    assert values.shape == (n, 19)
    kept = fitted_charge == charge
    assert np.count_nonzero(kept) > 0.99 * n

    def correlations(covariance):
        sigmas = np.sqrt(np.diag(covariance))
        return (covariance / np.outer(sigmas, sigmas))[:3, 3:]

    carried = correlations(np.mean([helical_fit_covariance(e) for e in values[kept]], axis=0))
    scattered = correlations(np.cov(fitted[kept], rowvar=False))
    np.testing.assert_allclose(scattered, carried, atol=0.05)
    assert np.max(np.abs(carried)) > 0.15


# A helix of radius 10.6 mm and pz 120 MeV/c in 3 T (charge -1, seed
# plane at 1100 mm) and its points as scattering moved them: the first
# station's lies 8 mm off the unscattered helix. Weighed by the
# resolution alone its circle and s-z line are far off (half the true
# slope, so three times the momentum and a third of the scattering),
# and a plain Gauss-Newton circle fit weighed by that scattering never
# settles.
SCATTERED_HELIX = [
    12.064100716277727,
    -15.223140340620075,
    10.555014159834155,
    -109.48887858923031,
    0.07898829132744976,
]
SCATTERED_POINTS = [
    [11.221150718208891, -12.881334770014105],
    [10.574693007536933, -17.57170955237612],
    [20.075109532086948, -13.866107305791443],
    [11.176666545181135, -4.076925192486041],
    [6.331841763089014, -24.43095076629607],
]


def _scattered_track():
    """(true helices (1, 5), points (1, S, 2), charge, seed distance, field) of SCATTERED_HELIX."""
    return (
        np.array([SCATTERED_HELIX]),
        np.array([SCATTERED_POINTS]),
        np.array([-1]),
        np.array([1100.0]),
        np.array([3.0]),
    )


def _simulated_tracks():
    """(true helices (n, 5), points (n, S, 2), charges, seed distances, fields) of
    tracks drawn over the generator's whole range, their hits simulated."""
    rng = np.random.default_rng(12)
    n = 300
    seed_distance, field = np.full(n, 1100.0), np.full(n, 3.0)
    charge, helix = track_kinematics.true_helices(rng, seed_distance, field)
    state = track_kinematics.helices_at_seed_plane(charge, helix, seed_distance, field)
    field_momentum = track_kinematics.momentum_per_tesla_mm() * field
    points = hits.simulated_points(rng, state, hits.station_z(seed_distance), charge * field_momentum, True)
    return helix, points, charge, seed_distance, field


def _helix_covariance(fit):
    _, _, _, circle, line, block = fit
    return np.block([[circle, block], [np.swapaxes(block, 1, 2), line]])


def _fitted(tracks):
    """(true helices, fit_helices' fit, points, z, c B, true phases) of ``tracks``."""
    helix, points, charge, seed_distance, field = tracks
    z = hits.station_z(seed_distance)
    field_momentum = track_kinematics.momentum_per_tesla_mm() * field
    true_phase = (helix[:, 3:4] + helix[:, 4:5] * z) / helix[:, 2:3]
    fit = hits.fit_helices(points, z, field_momentum, true_phase, True)
    assert np.all(fit[0] == charge)
    return helix, fit, points, z, field_momentum, true_phase


def _chi2(change, covariance):
    return np.einsum("ni,ni->n", change, np.linalg.solve(covariance, change[..., None])[..., 0])


def test_helix_fits_are_weighed_by_the_scattering_along_themselves():
    # The fit returned is the fixed point of its own weighing: one more
    # pass, with the covariance of the measurements along the fitted
    # helix, gives it back.
    _, fit, points, z, field_momentum, true_phase = _fitted(_simulated_tracks())
    charge, circle, line = fit[:3]
    states = hits.helix_states(circle, line, z, -charge * field_momentum * circle[:, 2])
    covariance = hits.measurement_covariance(states, z, charge * field_momentum, True)
    again = hits._helix_fit(points, z, field_momentum, true_phase, covariance, circle)
    moved = np.concatenate([again[1], again[2]], axis=1) - np.concatenate([circle, line], axis=1)
    assert np.max(_chi2(moved, _helix_covariance(again))) < 1e-6


def test_a_helix_scattered_far_is_fitted_near_its_truth():
    # Weighed along its fit by the resolution alone, this helix's fit
    # misses the truth by a chi-square per degree of freedom of 138;
    # weighing along each fit in turn swings between two fits (9.8 and
    # 1.7), the first of which fits the points 36 times worse.
    helix, fit, *_ = _fitted(_scattered_track())
    missed = np.concatenate([fit[1], fit[2]], axis=1) - helix
    assert _chi2(missed, _helix_covariance(fit))[0] / 5 < 3


def test_arc_derivatives_are_those_of_the_arc_lengths_by_the_points_and_the_circle():
    # The s of each point moves with the point along the circle and with
    # the circle itself (centre and radius), the circle moving with the
    # points by any given derivative.
    rng = np.random.default_rng(4)
    n, stations = 4, 5
    circle = np.column_stack([rng.uniform(-50, 50, (n, 2)), rng.uniform(10, 100, n)])
    angles = rng.uniform(-3.0, 3.0, (n, 1)) + np.linspace(0.0, 1.5, stations)
    points = circle[:, None, :2] + (circle[:, 2:3] + rng.normal(0, 0.5, (n, stations)))[..., None] * np.stack(
        [np.cos(angles), np.sin(angles)], axis=-1
    )
    by_points = rng.normal(0, 1.0, (n, 3, 2 * stations))
    _, phase = hits.arc_lengths(points, circle, angles)
    step = 1e-6
    expected = np.zeros((n, stations, 2 * stations))
    for k in range(2 * stations):
        shift = np.zeros_like(points)
        shift[:, k // 2, k % 2] = step
        circle_shift = by_points[:, :, k] * step
        up = hits.arc_lengths(points + shift, circle + circle_shift, angles)[0]
        down = hits.arc_lengths(points - shift, circle - circle_shift, angles)[0]
        expected[:, :, k] = (up - down) / (2 * step)
    derivatives = hits.arc_derivatives(points, circle, phase, by_points)
    np.testing.assert_allclose(derivatives, expected, rtol=1e-6, atol=1e-7)


def test_drawn_sz_fit_measures_the_seed_plane():
    # The fit's hits are near the seed plane: s there is known far better
    # than the intercept at z = 0.
    fields, run = generate.tracker_fields({}), list(generate.generate_run(200, 2024))
    for record, track in truth_and_tracks(run):
        if record["track_list"] == truth.HELICAL_LIST:
            seed_distance, _ = fields[track["tracker_number"]]
            cc, cm, _, mm = track["fit_covariance"][9:]
            arc_variance = cc + 2 * seed_distance * cm + seed_distance**2 * mm
            low, high = track_kinematics.ARC_SIGMA_RANGE
            assert low**2 * (1 - 1e-9) <= arc_variance <= high**2 * (1 + 1e-9)
            assert arc_variance < cc


GENERATE = [sys.executable, "-m", "KELM.seed", "generate"]


def run_generate(*args):
    result = subprocess.run([*GENERATE, *map(str, args)], capture_output=True, timeout=300)
    # Decoded by hand: text mode would turn the progress bar's \r into \n.
    return subprocess.CompletedProcess(result.args, result.returncode, result.stdout.decode(), result.stderr.decode())


def test_without_count_and_seed_the_defaults_are_used(tmp_path):
    out = tmp_path / "run.jsonl"
    result = run_generate("-o", out)
    assert result.returncode == 0, result.stderr
    expected = list(generate.generate_run(generate_command.DEFAULT_SPILLS, generate_command.DEFAULT_SEED))
    assert [json.loads(line) for line in out.read_text().splitlines()] == [spill for spill, _ in expected]
    header, records = truth.read_truth(tmp_path / "run.truth.jsonl")
    assert (header["spills"], header["seed"]) == (generate_command.DEFAULT_SPILLS, generate_command.DEFAULT_SEED)
    assert header["trackers"] == generate.resolved_trackers({})
    assert records == [record for _, spill_records in expected for record in spill_records]
    assert result.stdout == (
        f"wrote {generate_command.DEFAULT_SPILLS} spills to {out} and the truth of "
        f"{len(records)} tracks to {tmp_path / 'run.truth.jsonl'}\n"
    )


def test_a_root_output_gets_the_same_truth_beside_it(tmp_path):
    for name in ("run.jsonl", "other/run.root"):
        (tmp_path / name).parent.mkdir(exist_ok=True)
        assert run_generate("-o", tmp_path / name, "--spills", 30, "--seed", 9).returncode == 0
    assert (tmp_path / "other" / "run.truth.jsonl").read_bytes() == (tmp_path / "run.truth.jsonl").read_bytes()


@pytest.mark.parametrize("flags, drawn", [([], False), (["--progress"], True), (["--progress", "-q"], False)])
def test_progress_bar_on_request_and_never_when_quiet(tmp_path, flags, drawn):
    result = run_generate("-o", tmp_path / "run.jsonl", "--spills", 50, *flags)
    assert result.returncode == 0, result.stderr
    assert ("\r[" in result.stderr) == drawn
    assert result.stdout.startswith("wrote 50 spills to ")


def test_a_full_disk_is_one_line_and_exit_1_with_no_file_posing_as_complete(full_folder):
    out = full_folder / "run.jsonl"
    result = run_generate("-o", out, "--spills", 20000)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert re.fullmatch(
        rf"kelm-seed: cannot write ({re.escape(str(out))}|{re.escape(str(truth.truth_path(str(out))))}): "
        r"No space left on device \(after \d+ spills\)",
        lines[0],
    ), lines[0]
    assert "wrote" not in result.stdout
    assert list(full_folder.iterdir()) == []


# Runs refused before anything is written: arguments in a scratch folder,
# and a text the one-line message holds.
REFUSED_GENERATE = {
    "missing folder": (lambda d: ["-o", d / "no-folder" / "run.jsonl"], "no-folder"),
    "unknown suffix": (lambda d: ["-o", d / "run.txt"], "the output must end in"),
    "missing config": (lambda d: ["-o", d / "run.jsonl", "--config", d / "absent.json"], "absent.json"),
    "no scattering without hits": (
        lambda d: ["-o", d / "run.jsonl", "--no-scattering"],
        "--no-scattering needs --hits",
    ),
}


@pytest.mark.parametrize("name", REFUSED_GENERATE)
def test_refused_run_is_one_line_exit_2_and_leaves_nothing(tmp_path, name):
    make_args, message = REFUSED_GENERATE[name]
    result = run_generate(*make_args(tmp_path))
    assert result.returncode == 2
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelm-seed: ") and message in lines[0], result.stderr
    assert list(tmp_path.iterdir()) == []


# Spills asked of a run that is signalled once it writes: far more than it
# can write before the signal comes.
SIGNALLED_GENERATION = 10_000_000


@pytest.mark.parametrize("jobs", [1, 2], ids=["one job", "two jobs"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=lambda signum: signum.name)
def test_a_signal_keeps_both_files_as_partial_with_one_line(tmp_path, signum, jobs):
    out = tmp_path / "run.jsonl"
    process = subprocess.Popen(
        [*GENERATE, "-o", str(out), "--spills", str(SIGNALLED_GENERATION), "--jobs", str(jobs)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # Spills written (the provenance is written before the first).
        wait_until(
            process, lambda: any(p.stat().st_size > 0 for h in tmp_path.glob(".run.jsonl.*") for p in h.iterdir())
        )
        process.send_signal(signum)
        stdout, stderr = process.communicate(timeout=TIME_LIMIT)
    finally:
        process.kill()
    assert process.returncode == {signal.SIGINT: 130, signal.SIGTERM: 143}[signum]
    partial, truth_partial = f"{out}.partial", f"{truth.truth_path(str(out))}.partial"
    lines = stderr.splitlines()
    assert len(lines) == 1, stderr
    sidecar_partial = f"{tmp_path / 'run.provenance.json'}.partial"
    written = re.fullmatch(
        rf"kelm-seed: interrupted by {signum.name}: (\d+) spills written, kept in (.*) and (.*) \(provenance (.*)\)",
        lines[0],
    )
    assert written and written.groups()[1:] == (partial, truth_partial, sidecar_partial), lines[0]
    assert stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "run.jsonl.partial",
        "run.provenance.json.partial",
        "run.truth.jsonl.partial",
    ]
    spills = [json.loads(line) for line in Path(partial).read_text().splitlines()]
    assert 0 < len(spills) == int(written.group(1)) < SIGNALLED_GENERATION
    # The truth of the spills written, and of no other.
    _, records = truth.read_truth(truth_partial)
    assert records and max(record["spill_number"] for record in records) <= len(spills)


def generated_files(folder, name, *args):
    """(spills, truth, the generated run of the provenance) written by a
    generate run into ``folder``."""
    out = folder / name
    result = run_generate("-o", out, *args)
    assert result.returncode == 0, result.stderr
    base = str(out).split(".jsonl")[0]
    sidecar = json.loads(Path(base + ".provenance.json").read_text())
    return out.read_bytes(), Path(base + ".truth.jsonl").read_bytes(), sidecar["generated"]


@pytest.mark.parametrize("suffix", [".jsonl", ".jsonl.gz"])
@pytest.mark.parametrize("mode", [[], ["--hits"]], ids=["drawn fits", "hits"])
def test_the_files_of_a_seed_do_not_depend_on_the_jobs(tmp_path, suffix, mode):
    # More spills than fit in two blocks: each job makes some.
    spills = 2 * generate.spills.BLOCK_SPILLS + 17
    one = generated_files(tmp_path, f"one{suffix}", "--spills", spills, "--seed", 5, *mode)
    several = generated_files(tmp_path, f"several{suffix}", "--spills", spills, "--seed", 5, "--jobs", 3, *mode)
    assert one == several


@pytest.mark.parametrize(
    "args, simulation",
    [
        ([], None),
        (["--hits"], SIMULATIONS["hits"]),
        (["--hits", "--no-scattering"], SIMULATIONS["hits without scattering"]),
    ],
    ids=["drawn fits", "hits", "hits without scattering"],
)
def test_the_truth_header_and_the_provenance_say_how_the_fits_were_made(tmp_path, args, simulation):
    _, truth_lines, generated = generated_files(tmp_path, "run.jsonl", "--spills", 20, *args)
    header = json.loads(truth_lines.splitlines()[0])
    assert (header["generator"], header["simulation"]) == (generate.GENERATOR_VERSION, simulation)
    assert [(run["generator"], run["simulation"]) for run in generated] == [(header["generator"], simulation)]


def test_spills_fitted_from_hits_are_seeded_like_any_others(tmp_path):
    out, seeded = tmp_path / "hits.jsonl", tmp_path / "seeded.jsonl"
    assert run_generate("-o", out, "--spills", 60, "--hits").returncode == 0
    result = subprocess.run(
        [sys.executable, "-m", "KELM.seed", str(out), "-o", str(seeded), "-q"], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    tracks_seen = seeds_seen = 0
    for line in seeded.read_text().splitlines():
        spill = json.loads(line)
        assert not spill.get("errors")
        for event in spill["recon_events"]:
            scifi = event["sci_fi_event"]
            if scifi is not None:
                tracks_seen += len(scifi["helical_tracks"]) + len(scifi["straight_tracks"])
                seeds_seen += len(scifi["seeds"])
                assert all(np.all(np.isfinite(seed["state_vector"])) for seed in scifi["seeds"])
    assert seeds_seen == tracks_seen > 100


class _PoolThatBreaks(concurrent.futures.Executor):
    """Gives back each task as its block until its ``given``-th, then is broken
    as a process pool that lost a worker is: at that ``submit`` or at the
    result of that block."""

    def __init__(self, given, at):
        self.given, self.at = given, at

    def submit(self, fn, /, *args, **kwargs):
        future = concurrent.futures.Future()
        self.given -= 1
        if self.given >= 0:
            future.set_result(*args)
        elif self.at == "submit":
            raise concurrent.futures.process.BrokenProcessPool("a child process terminated abruptly")
        else:
            future.set_exception(concurrent.futures.process.BrokenProcessPool("a child process terminated abruptly"))
        return future


# (where the pool breaks, the blocks made before): two blocks in flight, the
# fourth one handed out breaks.
BROKEN_POOLS = [("submit", [0]), ("result", [0, 1, 2])]


@pytest.mark.parametrize("at, before", BROKEN_POOLS, ids=[case[0] for case in BROKEN_POOLS])
def test_blocks_in_order_end_in_a_dead_worker_wherever_the_pool_breaks(at, before):
    made = []
    with pytest.raises(generate_command.WorkerDied, match="a worker process died while making spills"):
        made.extend(generate_command._in_order(_PoolThatBreaks(given=3, at=at), 2, iter(range(10))))
    assert made == before


def test_a_worker_that_dies_is_one_line_and_exit_1_with_no_file_left(tmp_path):
    out = tmp_path / "run.jsonl"
    process = subprocess.Popen(
        [*GENERATE, "-o", str(out), "--spills", str(SIGNALLED_GENERATION), "--jobs", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # Spills written: the workers are at work.
        wait_until(
            process, lambda: any(p.stat().st_size > 0 for h in tmp_path.glob(".run.jsonl.*") for p in h.iterdir())
        )
        workers = Path(f"/proc/{process.pid}/task/{process.pid}/children").read_text().split()
        assert len(workers) == 2
        os.kill(int(workers[0]), signal.SIGKILL)
        stdout, stderr = process.communicate(timeout=TIME_LIMIT)
    finally:
        process.kill()
    assert process.returncode == 1
    lines = stderr.splitlines()
    assert len(lines) == 1, stderr
    assert re.fullmatch(r"kelm-seed: a worker process died while making spills \(after \d+ spills\)", lines[0])
    assert stdout == ""
    assert list(tmp_path.iterdir()) == []
