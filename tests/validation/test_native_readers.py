"""validate's native readers against the Python readers they stand in for:
the truth lines read into columns by KELM._chunks.truth_columns, with what
it refuses left to KELM.validation.truth, must give the columns (or the
one-line error) that reading every line with KELM.validation.truth gives;
the seeds of a place of a plain JSON lines file read by
KELM._chunks.seed_columns must be the seeds the seed table of ROOT's
Python bridge gives for the same lines; and validate's --json report must
not change when the Python readers are used instead."""

import gzip
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from KELM import _chunks
from KELM.cli.main import main
from KELM.io import sources
from KELM.validation import compare, stream, truth

DATA = Path(__file__).parent / "data"
TRUTH_PATH = "run.truth.jsonl"
TRACKERS = [
    {"tracker_number": 0, "seed_distance": 900.0, "axial_field": -2.0},
    {"tracker_number": 1, "seed_distance": 1300.0, "axial_field": 4.0},
]
CONFIGURATION = json.dumps({"trackers": TRACKERS})

# Every figure the truth lines hold, in every form a generated file has.
HELICAL = {
    "run_number": 1,
    "spill_number": 2,
    "event": 0,
    "track_list": "helical_tracks",
    "track_index": 0,
    "tracker_number": 1,
    "charge": -1,
    "state": [1.5, -2.0, 3.25, 4.0, 0.005],
    "helix": {"centre_x": 1.0, "centre_y": -2.0, "radius": 150.0, "sz_intercept": 0.5, "sz_slope": 0.1},
}
STRAIGHT = {
    **{key: value for key, value in HELICAL.items() if key not in ("charge", "helix")},
    "track_list": "straight_tracks",
    "track_index": 1,
    "state": [1.0, 0.01, -2.0, 0.02],
    "line": {"x": 1.0, "dx_dz": 0.01, "y": -2.0, "dy_dz": 0.02},
}


def line_of(record=None, **changes):
    """A track line: HELICAL with ``changes`` (None: the member left out)."""
    record = {**(record or HELICAL), **changes}
    return json.dumps({key: value for key, value in record.items() if value is not None}).encode()


# Track lines, and whether the native reader takes them itself (False: it
# leaves them to the Python reader, which reads them or names their fault).
TRACK_LINES = {
    "helical track": (line_of(), True),
    "straight track": (line_of(STRAIGHT), True),
    "integer state entries": (line_of(state=[1, -2, 3, 4, 0]), True),
    "members it does not read": (line_of(momentum=[1, 2], note="x"), True),
    "an escaped member name": (line_of().replace(b'"run_number"', b'"run\\u005fnumber"'), True),
    "helix member true is one": (line_of(helix={**HELICAL["helix"], "radius": True}), True),
    "helix member a string is no number": (line_of(helix={**HELICAL["helix"], "sz_slope": "7"}), True),
    "helix member missing": (line_of(helix={"radius": 20.0}), True),
    "helix not an object": (line_of(helix=[1.0, 2.0]), True),
    "no helix": (line_of(helix=None), True),
    "a straight track's helix is not its fit": (line_of(STRAIGHT, helix=HELICAL["helix"]), True),
    "no charge": (line_of(charge=None), True),
    "charge true is none": (line_of(charge=True), True),
    "charge a float is none": (line_of(charge=1.0), True),
    "a straight track's charge is none": (line_of(STRAIGHT, charge=1), True),
    "run number above 63 bits": (line_of(run_number=2**63 + 5), True),
    "run number above 64 bits": (line_of(run_number=10**30), False),
    "spill number below 64 bits": (line_of(spill_number=-(10**30)), False),
    "helix member above 64 bits": (line_of(helix={"radius": 2**64 + 1}), False),
    "helix member NaN": (line_of().replace(b'"radius": 150.0', b'"radius": NaN'), False),
    "helix member overflowing": (line_of().replace(b'"radius": 150.0', b'"radius": 1e400'), False),
    "state given twice": (line_of()[:-1] + b', "state": [9, 9, 9, 9, 9]}', False),
    "helix member given twice": (line_of().replace(b'"radius": 150.0', b'"radius": 1, "radius": 2'), False),
    "not JSON": (b"{oops", False),
    "not an object": (b"[1, 2]", False),
    "track index missing": (line_of(track_index=None), False),
    "tracker missing": (line_of(tracker_number=None), False),
    "unknown track list": (line_of(track_list="seeds"), False),
    "track list a list": (line_of(track_list=["helical_tracks"]), False),
    "event a float": (line_of(event=1.0), False),
    "event true": (line_of(event=True), False),
    "negative event": (line_of(event=-1), False),
    "short state": (line_of(state=[1.0, 2.0, 3.0, 4.0]), False),
    "straight state of five": (line_of(STRAIGHT, state=HELICAL["state"]), False),
    "state entry true": (line_of(state=[1.0, True, 3.0, 4.0, 0.1]), False),
    "state entry overflowing": (line_of().replace(b"3.25", b"1e400"), False),
    "byte order mark": (b"\xef\xbb\xbf" + line_of(), False),
    "not UTF-8": (line_of(note="\u00e9").replace(b"\\u00e9", b"\xe9"), False),
}


def columns_or_error(reader, lines):
    try:
        return reader(TRUTH_PATH, lines)
    except truth.TruthFileError as error:
        return str(error)


def assert_same_columns(found, expected, kind):
    assert type(found) is type(expected)
    if isinstance(expected, str):
        assert found == expected
        return
    for name, column, wanted in zip(kind._fields, found, expected):
        assert column.dtype == wanted.dtype and column.shape == wanted.shape, name
        assert np.array_equal(column, wanted, equal_nan=True), name


@pytest.mark.parametrize("case", TRACK_LINES)
def test_each_track_line_reads_as_the_python_reader_reads_it(case):
    line, taken = TRACK_LINES[case]
    assert (_chunks.truth_columns([(3, line)])[1] is not None) is taken
    # Between good lines, numbered as in a file with a blank line.
    block = [(2, line_of(STRAIGHT)), (3, line), (5, line_of(track_index=7))]
    found = columns_or_error(stream._truth_block, block)
    assert_same_columns(found, columns_or_error(stream._records_block, block), compare.TruthColumns)
    if isinstance(found, str):
        assert found.startswith(f"{TRUTH_PATH}:3: ")


def run_kelm_seed(*args):
    subprocess.run([sys.executable, "-m", "KELM.seed", *map(str, args), "-q"], check=True, capture_output=True)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Per kind of generation: (truth file, seeded JSON lines, seeded ROOT
    file) of a run generated for unequal trackers."""
    folder = tmp_path_factory.mktemp("native")
    (folder / "config.json").write_text(CONFIGURATION)
    made = {}
    for name, flags in {"fits drawn": [], "fits from hits": ["--hits"]}.items():
        base = folder / ("hits" if flags else "drawn")
        run_kelm_seed(
            "generate", "-o", f"{base}.jsonl", "--spills", 80, "--seed", 5, "--config", folder / "config.json", *flags
        )
        for suffix in (".jsonl", ".root"):
            run_kelm_seed(f"{base}.jsonl", "-o", f"{base}.seeded{suffix}", "--config", folder / "config.json")
        made[name] = (Path(f"{base}.truth.jsonl"), Path(f"{base}.seeded.jsonl"), Path(f"{base}.seeded.root"))
    return made


@pytest.mark.parametrize("kind", ["fits drawn", "fits from hits"])
def test_a_generated_truth_file_is_read_natively_into_the_same_columns(runs, kind):
    _, lines = stream.header_and_lines(str(runs[kind][0]))
    numbered = list(lines)
    refused, _ = _chunks.truth_columns(numbered)
    assert refused is None
    found = stream._truth_block(str(runs[kind][0]), numbered)
    assert len(found.line) == len(numbered)
    assert_same_columns(found, stream._records_block(str(runs[kind][0]), numbered), compare.TruthColumns)


def odd_seeded_file(folder):
    """The seeded spills of the test data, one of them with an error record,
    with a blank line, a spill cut at a NUL, a line above the largest spill
    size and a line that is no spill added; and that size."""
    lines = gzip.decompress((DATA / "seeded.jsonl.gz").read_bytes()).splitlines()
    longest = max(len(line) for line in lines)
    lines[5:5] = [b"", lines[6] + b"\0 what follows a NUL is not read", b"{" + b" " * longest + b"}", b"{oops"]
    path = folder / "odd.seeded.jsonl"
    path.write_bytes(b"\n".join(lines) + b"\n")
    return path, longest + 1


def read_both_ways(path, max_spill_size, configuration, place_bytes):
    """(the SeedPieces of the places of ``path`` read natively, those of its
    chunks of lines read through the seed table), each joined into one."""
    source = sources.JsonLinesSource(str(path), max_spill_size)
    native = [compare.read_place(place, configuration) for place in source.places(place_bytes)]
    table = compare.seed_table(configuration)
    bridged = [compare.read_piece(chunk, table) for chunk in source.chunks(7)]
    return tuple(
        compare.SeedPiece(
            compare.concatenated([piece.seeds for piece in pieces], compare.SeedColumns),
            sum(piece.spills for piece in pieces),
            [origin for piece in pieces for origin in piece.unreadable],
            sum(piece.error_spills for piece in pieces),
        )
        for pieces in (native, bridged)
    )


@pytest.mark.parametrize("configuration", [None, CONFIGURATION], ids=["no configuration", "unequal trackers"])
@pytest.mark.parametrize("kind", ["odd lines", "fits drawn", "fits from hits"])
def test_seeds_of_places_read_natively_are_those_of_the_seed_table(runs, tmp_path, kind, configuration):
    if kind == "odd lines":
        path, max_spill_size = odd_seeded_file(tmp_path)
    else:
        path, max_spill_size = runs[kind][1], sources.DEFAULT_MAX_SPILL_SIZE
    native, bridged = read_both_ways(path, max_spill_size, configuration, 20_000)
    assert len(native.seeds.run) > 0
    assert_same_columns(native.seeds, bridged.seeds, compare.SeedColumns)
    assert native[1:] == bridged[1:]
    if kind == "odd lines":
        assert [origin.rsplit(":", 1)[1] for origin in native.unreadable] == ["8", "9"]
        assert native.error_spills == 1


def test_a_configuration_that_is_not_valid_is_the_value_error_of_the_seed_table(tmp_path):
    path, max_spill_size = odd_seeded_file(tmp_path)
    place = next(sources.JsonLinesSource(str(path), max_spill_size).places(1 << 20))
    configuration = json.dumps({"trackers": [{"tracker_number": 0, "seed_distance": -1.0, "axial_field": 3.0}]})
    with pytest.raises(ValueError) as native:
        compare.read_place(place, configuration)
    with pytest.raises(ValueError) as bridged:
        compare.seed_table(configuration)
    assert str(native.value) == str(bridged.value) and "seed_distance" in str(native.value)


def python_readers(monkeypatch):
    # Every truth line read by KELM.validation.truth, and seeded JSON lines
    # in chunks of lines, through the seed table.
    monkeypatch.setattr(stream, "_truth_block", stream._records_block)
    monkeypatch.setattr(stream, "BYTES_PER_PIECE", None)


# How a report is made: the readers, and the jobs (with two, the workers
# count the places' lines and sum up the figures).
WAYS = {"native readers": ("native", 1), "native readers, two jobs": ("native", 2), "Python readers": ("python", 1)}


@pytest.mark.forks
@pytest.mark.parametrize("seeded", ["JSON lines", "ROOT"])
@pytest.mark.parametrize("kind", ["fits drawn", "fits from hits"])
def test_the_report_is_the_same_whatever_reads_and_sums_it_up(runs, tmp_path, monkeypatch, capsys, kind, seeded):
    truth_path, jsonl, root = runs[kind]
    reports = {}
    for way, (readers, jobs) in WAYS.items():
        with monkeypatch.context() as patched:
            if readers == "python":
                python_readers(patched)
            report = tmp_path / f"{readers}-{jobs}.json"
            arguments = [str(jsonl if seeded == "JSON lines" else root), str(truth_path), "--json", str(report)]
            assert main(["validate", *arguments, "-q", "--jobs", str(jobs)]) == 0
            reports[way] = (capsys.readouterr().out, report.read_text())
    assert json.loads(reports["Python readers"][1])["counts"]["matched helical seeds"] > 0
    for way in WAYS:
        assert reports[way] == reports["Python readers"], way
