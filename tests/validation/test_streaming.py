"""validate read in pieces gives the report it gave when it held the whole
truth: data/report-before-streaming.txt is what kelm-seed validate printed,
before it read its files in pieces, for data/seeded.jsonl.gz (60 generated
spills seeded with the derivative Jacobian for unequal trackers; two
helical tracks without charge, so flagged; one line that is no spill)
against data/validate.truth.jsonl.gz (the spills' truth without that of
spill 7). Every figure it printed must come out the same however the files
are cut into pieces and however many workers read them."""

import gzip
import json
import random
import re
from pathlib import Path

import pytest

from KELM.cli.main import main
from KELM.validation import stream

DATA = Path(__file__).parent / "data"
BEFORE = (DATA / "report-before-streaming.txt").read_text()
# Lines whose words changed on purpose: the Jacobian's origin (the
# provenance beside a file is read now).
REWORDED = ("helical Jacobian",)
# The columns the chi-square table has gained.
ADDED_COLUMNS = ("track fit chi2/ndf",)


def blocks(text):
    return [block.splitlines() for block in text.strip("\n").split("\n\n")]


def cells(line):
    return re.split(r"\s{2,}", line.strip())


def without_added_columns(table):
    header = cells(table[0])
    kept = [i for i, name in enumerate(header) if name not in ADDED_COLUMNS]
    return [[cells(line)[i] for i in kept] for line in table]


TRUTH_LINES = gzip.decompress((DATA / "validate.truth.jsonl.gz").read_bytes()).decode().splitlines()


@pytest.fixture(scope="module")
def plain_truth(tmp_path_factory):
    path = tmp_path_factory.mktemp("truth") / "validate.truth.jsonl"
    path.write_text("\n".join(TRUTH_LINES) + "\n")
    return path


@pytest.fixture(scope="module")
def shuffled_truth(tmp_path_factory):
    # The tracks out of spill order: each block of seeds must look at all.
    path = tmp_path_factory.mktemp("shuffled") / "validate.truth.jsonl"
    tracks = TRUTH_LINES[1:]
    random.Random(3).shuffle(tracks)
    path.write_text("\n".join([TRUTH_LINES[0], *tracks]) + "\n")
    return path


CASES = {
    "one process, whole pieces": (1, None),
    "one process, small pieces": (1, (7, 13, 4096, 1000)),
    "three workers, small pieces": (3, (7, 13, 4096, 1000)),
    "three workers, one spill a piece": (3, (1, 1, 1, 1)),
}


# A case of worker processes, forked from the test's own process.
FORKS = pytest.mark.forks


def with_workers(case):
    return pytest.param(case, marks=FORKS) if CASES[case][0] > 1 else case


def small_pieces(monkeypatch, sizes):
    names = ("SPILLS_PER_PIECE", "TRUTH_LINES_PER_BLOCK", "BYTES_PER_PIECE", "TRUTH_BYTES_PER_PLACE")
    for name, size in zip(names, sizes or ()):
        monkeypatch.setattr(stream, name, size)


@pytest.mark.parametrize("kind", ["plain truth", "gzip truth", "truth out of spill order"])
@pytest.mark.parametrize("case", [with_workers(case) for case in CASES])
def test_every_figure_is_as_before(case, kind, plain_truth, shuffled_truth, monkeypatch, capsys):
    jobs, sizes = CASES[case]
    small_pieces(monkeypatch, sizes)
    truth_path = {
        "plain truth": plain_truth,
        "gzip truth": DATA / "validate.truth.jsonl.gz",
        "truth out of spill order": shuffled_truth,
    }[kind]
    assert main(["validate", str(DATA / "seeded.jsonl.gz"), str(truth_path), "-q", "--jobs", str(jobs)]) == 0
    now, before = blocks(capsys.readouterr().out), blocks(BEFORE)
    facts_now = [line for line in now[0] if not line.startswith(REWORDED + ("note: ",))]
    facts_before = [line for line in before[0] if not line.startswith(REWORDED + ("note: ",))]
    assert facts_now == facts_before
    # Today's notes stay; new ones are added after them.
    notes_before = [line for line in before[0] if line.startswith("note: ")]
    assert [line for line in now[0] if line.startswith("note: ")][: len(notes_before)] == notes_before
    assert now[1] == before[1]
    assert without_added_columns(now[2]) == without_added_columns(before[2])
    # Added after them: the tables of the bins and of the |phi| x R cells.
    assert len(now) == len(before) + 2 and now[3][0].startswith("model    binned by")
    assert cells(now[4][0]) == ["model", "|phi|", "R (mm)", "seeds", "chi2/ndf"]


@pytest.mark.parametrize("shuffled", [False, True], ids=["in spill order", "out of spill order"])
@pytest.mark.parametrize("jobs", [1, pytest.param(3, marks=FORKS)])
def test_a_track_named_twice_is_found_across_blocks(tmp_path, shuffled, jobs, monkeypatch, capsys):
    # Line 3 named again at the end of a spill's tracks (or at the end of
    # the file): however the blocks are cut, the second naming is the one
    # told, with the line of the first.
    tracks = TRUTH_LINES[1:]
    if shuffled:
        random.Random(5).shuffle(tracks)
    first = json.loads(tracks[1])
    same_spill = [i for i, line in enumerate(tracks) if json.loads(line)["spill_number"] == first["spill_number"]]
    at = len(tracks) if shuffled else same_spill[-1] + 1
    tracks.insert(at, tracks[1])
    path = tmp_path / "twice.truth.jsonl"
    path.write_text("\n".join([TRUTH_LINES[0], *tracks]) + "\n")
    small_pieces(monkeypatch, (7, 2, 4096, 300))
    assert main(["validate", str(DATA / "seeded.jsonl.gz"), str(path), "-q", "--jobs", str(jobs)]) == 2
    error = capsys.readouterr().err.strip()
    assert error == f"kelm-seed: {path}:{at + 2}: the track of line 3 again"
