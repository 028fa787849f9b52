"""Telling an input that holds no spills from one whose lines are broken
spills, by its first lines."""

import json

import pytest

from KELM.io import lookalike

SPILL = json.dumps({"daq_event_type": "physics_event", "run_number": 1, "spill_number": 1, "recon_events": []})
TRUTH_HEADER = json.dumps({"format": "kelm-seed truth", "version": 1, "run_number": 1, "spills": 3, "seed": 7})
TRUTH_TRACK = json.dumps({"run_number": 1, "spill_number": 1, "event": 0, "track_list": "helical_tracks"})


def lines(*texts):
    return "\n".join(texts).encode() + b"\n"


# (head of the file, a word of what it looks like; None: it may hold spills)
HEADS = {
    "truth file": (lines(TRUTH_HEADER, TRUTH_TRACK, TRUTH_TRACK), "truth file"),
    "truth header alone": (lines(TRUTH_HEADER), "truth file"),
    "CSV": (lines("run,spill,x", "1,1,0.5", "1,2,0.25"), "CSV"),
    "plain text": (lines("Run log of the tracker", "all good, see you"), "plain text"),
    "binary": (bytes(range(256)) * 4, "binary"),
    "not UTF-8": (b"caf\xe9 au lait\nthe end\n", "binary"),
    "character cut at the end": ("plain text, then an é".encode()[:-1], "plain text"),
    "JSON over several lines": (json.dumps(json.loads(SPILL), indent=2).encode(), "one JSON document"),
    "empty": (b"", None),
    "blank lines": (b"\n  \n\n", None),
    "spills": (lines(SPILL, SPILL), None),
    "a spill cut short": (SPILL[:40].encode(), None),
    "spills after a broken line": (lines("this is not json {", SPILL), None),
    "spills after a truth header": (lines(TRUTH_HEADER, SPILL), None),
    "JSON values that are no spills": (lines("[1, 2]", '{"a": 1}'), None),
    "text, a spill tenth": (lines(*["not a spill"] * 9, SPILL), None),
}


@pytest.mark.parametrize("name", HEADS)
def test_what_the_first_lines_look_like(name):
    head, word = HEADS[name]
    described = lookalike.looks_like(head)
    if word is None:
        assert described is None
    else:
        assert described is not None and word in described


def test_only_the_first_lines_count():
    # A spill past the lines looked at does not make text a spill file.
    head = lines(*["not a spill"] * lookalike.HEAD_LINES, SPILL)
    assert "plain text" in lookalike.looks_like(head)
