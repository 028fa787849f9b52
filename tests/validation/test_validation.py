"""Seeds against truth records: what matches, what is counted as not
matching, the pulls and the chi-square of the matched seeds, and the
report."""

import math
import re

import numpy as np
import pytest

import KELM
from KELM.validation import compare, truth

ROOT = KELM._load()
# The documented coding of a seed's track list: that of its track model.
LIST_CODE = {truth.HELICAL_LIST: 1, truth.STRAIGHT_LIST: 0}
NO_TRACK = int(ROOT.KELM.SeedTable.kNoTrack)
HELICAL, STRAIGHT = KELM.TrackModel.helical, KELM.TrackModel.straight

RECORDS = [
    {
        "run_number": 1,
        "spill_number": 2,
        "event": 0,
        "track_list": truth.HELICAL_LIST,
        "track_index": 0,
        "tracker_number": 0,
        "charge": 1,
        "state": [10.0, 20.0, -5.0, 4.0, 0.01],
    },
    {
        "run_number": 1,
        "spill_number": 2,
        "event": 0,
        "track_list": truth.STRAIGHT_LIST,
        "track_index": 0,
        "tracker_number": 1,
        "state": [3.0, 0.1, -7.0, 0.05],
    },
    {
        "run_number": 1,
        "spill_number": 3,
        "event": 2,
        "track_list": truth.HELICAL_LIST,
        "track_index": 1,
        "tracker_number": 1,
        "charge": -1,
        "state": [-30.0, -2.0, 40.0, 15.0, -0.004],
    },
]
SIGMA = [0.5, 2.0, 0.25, 1.0, 0.001]
# The pulls every seed of the cases has against the truth it names.
PULLS = [1.0, -2.0, 0.5, 0.0, 3.0]


def seed(record, tracker=None, model=None, track_list=None, flags=0, **key):
    """The seed columns of one seed on ``record``'s track, PULLS sigmas
    away, with an uncorrelated covariance."""
    size = truth.STATE_SIZES[record["track_list"]]
    place = {**{k: record[k] for k in truth.KEY_MEMBERS}, **key}
    state = [t + p * s for t, p, s in zip(record["state"], PULLS, SIGMA)] + [math.nan] * (5 - size)
    sigma = SIGMA[:size] + [math.nan] * (5 - size)
    covariance = np.full((5, 5), math.nan)
    covariance[:size, :size] = np.diag(np.square(SIGMA[:size]))
    if model is None:
        model = HELICAL if record["track_list"] == truth.HELICAL_LIST else STRAIGHT
    code = LIST_CODE[place["track_list"]] if track_list is None else track_list
    return (
        place["run_number"],
        place["spill_number"],
        place["event"],
        code,
        place["track_index"],
        record["tracker_number"] if tracker is None else tracker,
        int(model),
        state,
        sigma,
        covariance,
        flags,
    )


def columns(seeds):
    parts = list(zip(*seeds)) if seeds else [[]] * 11
    ints = [np.array(part, dtype=np.int64) for part in parts[:7]]
    rows = [np.array(part, dtype=np.float64).reshape(-1, 5) for part in parts[7:9]]
    covariances = np.array(parts[9], dtype=np.float64).reshape(-1, 5, 5)
    # The tracks' own fit is not what these cases look at.
    fits = np.full((len(parts[0]), 5), math.nan), np.full((len(parts[0]), 13), math.nan)
    return compare.SeedColumns(*ints, *rows, covariances, np.array(parts[10], dtype=np.int64), *fits)


A, B, C = RECORDS
TRUTHS = compare.truth_columns(RECORDS)
# Seeds, and the counts that differ from zero (true tracks always 3).
CASES = {
    "every seed on its truth": (
        [seed(A), seed(B), seed(C)],
        {"helical seeds": 2, "straight seeds": 1, "matched helical seeds": 2, "matched straight seeds": 1},
    ),
    "seed without a track": (
        [seed(A), seed(B, track_list=NO_TRACK)],
        {
            "helical seeds": 1,
            "straight seeds": 1,
            "seeds without a track": 1,
            "truths without seed": 2,
            "matched helical seeds": 1,
        },
    ),
    "seed of a track the truth lacks": (
        [seed(A), seed(B), seed(C, spill_number=9)],
        {
            "helical seeds": 2,
            "straight seeds": 1,
            "seeds without truth": 1,
            "truths without seed": 1,
            "matched helical seeds": 1,
            "matched straight seeds": 1,
        },
    ),
    "seed in another tracker": (
        [seed(A, tracker=1), seed(B), seed(C)],
        {
            "helical seeds": 2,
            "straight seeds": 1,
            "seeds unlike their truth": 1,
            "matched helical seeds": 1,
            "matched straight seeds": 1,
        },
    ),
    "straight seed of a helical track": (
        [seed(A), seed(B), seed(C, model=STRAIGHT)],
        {
            "helical seeds": 1,
            "straight seeds": 2,
            "seeds unlike their truth": 1,
            "matched helical seeds": 1,
            "matched straight seeds": 1,
        },
    ),
    "seed of another model": (
        [seed(A), seed(B), seed(C, model=7)],
        {
            "helical seeds": 1,
            "straight seeds": 1,
            "seeds of another model": 1,
            "seeds unlike their truth": 1,
            "matched helical seeds": 1,
            "matched straight seeds": 1,
        },
    ),
    "two seeds of one track": (
        [seed(A), seed(A), seed(B), seed(C)],
        {
            "helical seeds": 3,
            "straight seeds": 1,
            "truths with several seeds": 1,
            "matched helical seeds": 3,
            "matched straight seeds": 1,
        },
    ),
    "no seeds": ([], {"truths without seed": 3}),
}


@pytest.mark.parametrize("name", CASES)
def test_matching_counts_what_does_not_match(name):
    seeds, nonzero = CASES[name]
    found = compare.compare(columns(seeds), TRUTHS)
    expected = dict.fromkeys(found.counts, 0)
    expected.update(nonzero, **{"true tracks": len(RECORDS)})
    assert found.counts == expected
    for model in (HELICAL, STRAIGHT):
        assert len(found.pulls[model]) == nonzero.get(f"matched {model.name} seeds", 0)


def test_matched_seeds_give_their_pulls_and_biases():
    found = compare.compare(columns([seed(A), seed(B), seed(C)]), TRUTHS)
    np.testing.assert_allclose(found.pulls[HELICAL], [PULLS, PULLS], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(found.pulls[STRAIGHT], [PULLS[:4]], rtol=1e-9, atol=1e-12)
    for k, summary in enumerate(found.summaries[HELICAL]):
        assert summary.seeds == 2 and summary.left_out == 0
        assert summary.pull.mean == pytest.approx(PULLS[k], abs=1e-9)
        assert summary.bias.mean == pytest.approx(PULLS[k] * SIGMA[k], abs=1e-12)


def test_chi_square_per_model_and_charge_is_the_sum_of_the_squared_pulls():
    # Uncorrelated covariances: chi2 is the sum of the squared pulls.
    found = compare.compare(columns([seed(A), seed(B), seed(C), seed(C)]), TRUTHS)
    helical = found.chi_squares[HELICAL]
    assert list(helical) == [1, -1, None]
    assert [helical[charge].seeds for charge in (1, -1, None)] == [1, 2, 3]
    for summary in helical.values():
        assert summary.ndf == 5 and summary.left_out == 0
        assert summary.mean == pytest.approx(sum(p * p for p in PULLS) / 5)
    straight = found.chi_squares[STRAIGHT]
    assert list(straight) == [None]
    assert straight[None].mean == pytest.approx(sum(p * p for p in PULLS[:4]) / 4)


UNITS = {HELICAL: ("mm", "MeV/c", "mm", "MeV/c", "c/MeV"), STRAIGHT: ("mm", "", "mm", "")}


def test_the_table_has_a_row_per_component_of_models_with_matched_seeds():
    found = compare.compare(columns([seed(A), seed(C)]), TRUTHS)
    run = compare.SeededRun(None, 2, [], 0, None)
    lines = compare.report_lines(run, found, UNITS)
    first = lines.index("")
    second = lines.index("", first + 1)
    rows = [line.split()[:3] for line in lines[first + 2 : second]]
    assert rows == [["helical", name, "2"] for name in ("x", "px", "y", "py", "q/pz")]
    chi_square_rows = [line.split()[:3] for line in lines[second + 2 :]]
    assert chi_square_rows == [["helical", "+1", "1"], ["helical", "-1", "1"], ["helical", "all", "2"]]


@pytest.mark.parametrize(
    "configuration, named",
    [
        (None, "not recorded"),
        ('{"helical_jacobian": "derivative", "trackers": []}', "derivative (the derivative of the seed state)"),
        ('{"helical_jacobian": "convention", "trackers": []}', "convention (the seed convention)"),
        ('{"trackers": []}', "convention (the seed convention)"),
    ],
    ids=["JSON lines", "derivative", "convention", "recorded before the choice"],
)
def test_the_report_names_the_jacobian_the_file_records(configuration, named):
    found = compare.compare(columns([seed(A)]), TRUTHS)
    lines = compare.report_lines(compare.SeededRun(None, 1, [], 0, configuration), found, UNITS)
    jacobian = [line for line in lines if line.startswith("helical Jacobian")]
    assert len(jacobian) == 1 and named in jacobian[0]


def test_flagged_seeds_are_counted_by_flag_with_a_note():
    flagged = KELM.SeedFlag.zero_field | KELM.SeedFlag.non_finite_covariance
    found = compare.compare(columns([seed(A, flags=int(flagged)), seed(B), seed(C, flags=int(flagged))]), TRUTHS)
    lines = compare.report_lines(compare.SeededRun(None, 2, [], 0, None), found, UNITS)
    assert [re.split(r"\s{2,}", line) for line in lines if line.startswith("flagged")] == [
        ["flagged matched seeds", "2 (zero field 2, non-finite covariance 2)"]
    ]
    assert any(line.startswith("note: 2 matched seeds are degenerate") for line in lines)
    clean = compare.compare(columns([seed(A), seed(B)]), TRUTHS)
    lines = compare.report_lines(compare.SeededRun(None, 2, [], 0, None), clean, UNITS)
    assert [line.split()[-1] for line in lines if line.startswith("flagged")] == ["0"]
    assert not any(line.startswith("note:") for line in lines)


# Names of seeds' tracks (None: a seed without a track), names of true
# tracks, and what matching gives: each seed's truth row and each truth's
# number of seeds. A name stands for (run 1, spill n, event 0, helical, 0).
MATCH_CASES = {
    "all matched, in another order": ([1, 2, 3], [3, 1, 2], [1, 2, 0], [1, 1, 1]),
    "seed without truth": ([1, 9], [1], [0, -1], [1]),
    "truth without seed": ([2], [1, 2, 3], [1], [0, 1, 0]),
    "seed without a track": ([None, 1], [1], [-1, 0], [1]),
    "two seeds of one track": ([1, 1, 2], [1, 2], [0, 0, 1], [2, 1]),
    "no seeds": ([], [1, 2], [], [0, 0]),
    "no truth": ([1], [], [-1], []),
}


def named_truths(names):
    return compare.truth_columns([{**A, "spill_number": n} for n in names], list(range(2, 2 + len(names))))


def named_seeds(names):
    return columns([seed(A, spill_number=n or 0, track_list=NO_TRACK if n is None else None) for n in names])


@pytest.mark.parametrize("name", MATCH_CASES)
def test_seeds_find_the_truth_of_their_track(name):
    seed_names, truth_names, truth_of_seed, seeds_of_truth = MATCH_CASES[name]
    index = compare.TruthIndex(named_truths(truth_names))
    rows = index.find(named_seeds(seed_names))
    index.count(rows)
    assert rows.tolist() == truth_of_seed
    assert index.seeds_of_truth.tolist() == seeds_of_truth


def test_a_truth_given_twice_is_told_by_its_lines():
    # Lines 2, 3, 4 name spills 1, 2, 1: line 4 repeats line 2.
    assert compare.TruthIndex(named_truths([1, 2, 1])).repeated() == (4, 2)
    assert compare.TruthIndex(named_truths([1, 2, 3])).repeated() is None
    with pytest.raises(ValueError, match="line 4 names the true track of line 2 again"):
        compare.compare(named_seeds([1]), named_truths([1, 2, 1]))
