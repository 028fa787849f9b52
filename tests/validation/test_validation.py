"""Seeds against truth records: what matches, what is counted as not
matching, and the pulls of the matched seeds."""

import math

import numpy as np
import pytest

import KELM
from KELM.validation import compare, truth

ROOT = KELM._load()
LIST_CODE = {
    truth.HELICAL_LIST: int(ROOT.KELM.TrackList.helical),
    truth.STRAIGHT_LIST: int(ROOT.KELM.TrackList.straight),
}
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
        "state": [-30.0, -2.0, 40.0, 15.0, -0.004],
    },
]
SIGMA = [0.5, 2.0, 0.25, 1.0, 0.001]
# The pulls every seed of the cases has against the truth it names.
PULLS = [1.0, -2.0, 0.5, 0.0, 3.0]


def seed(record, tracker=None, model=None, track_list=None, **key):
    """The seed columns of one seed on ``record``'s track, PULLS sigmas away."""
    size = truth.STATE_SIZES[record["track_list"]]
    place = {**{k: record[k] for k in truth.KEY_MEMBERS}, **key}
    state = [t + p * s for t, p, s in zip(record["state"], PULLS, SIGMA)] + [math.nan] * (5 - size)
    sigma = SIGMA[:size] + [math.nan] * (5 - size)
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
    )


def columns(seeds):
    parts = list(zip(*seeds)) if seeds else [[]] * 9
    ints = [np.array(part, dtype=np.int64) for part in parts[:7]]
    floats = [np.array(part, dtype=np.float64).reshape(-1, 5) for part in parts[7:]]
    return compare.SeedColumns(*ints, *floats)


A, B, C = RECORDS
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
    found = compare.compare(columns(seeds), RECORDS)
    expected = dict.fromkeys(found.counts, 0)
    expected.update(nonzero, **{"true tracks": len(RECORDS)})
    assert found.counts == expected
    for model, rows in found.pulls.items():
        assert len(rows) == nonzero.get(f"matched {model.name} seeds", 0)


def test_matched_seeds_give_their_pulls_and_biases():
    found = compare.compare(columns([seed(A), seed(B), seed(C)]), RECORDS)
    np.testing.assert_allclose(found.pulls[HELICAL], [PULLS, PULLS], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(found.pulls[STRAIGHT], [PULLS[:4]], rtol=1e-9, atol=1e-12)
    for k, summary in enumerate(found.summaries[HELICAL]):
        assert summary.seeds == 2 and summary.left_out == 0
        assert summary.pull.mean == pytest.approx(PULLS[k], abs=1e-9)
        assert summary.bias.mean == pytest.approx(PULLS[k] * SIGMA[k], abs=1e-12)


def test_the_table_has_a_row_per_component_of_models_with_matched_seeds():
    found = compare.compare(columns([seed(A), seed(C)]), RECORDS)
    run = compare.SeededRun(None, 2, [], 0)
    lines = compare.report_lines(
        run, found, {HELICAL: ("mm", "MeV/c", "mm", "MeV/c", "c/MeV"), STRAIGHT: ("mm", "", "mm", "")}
    )
    rows = [line.split()[:3] for line in lines[lines.index("") + 2 :]]
    assert rows == [["helical", name, "2"] for name in ("x", "px", "y", "py", "q/pz")]
