"""The truth file: its name beside the spills, what is written reads back
exactly, and a file that is not one is refused with the line at fault."""

import gzip
import json
import math

import pytest

from KELM import generate
from KELM.validation import truth


@pytest.fixture(scope="module")
def generated_run():
    """(header, track records) of a short generated run."""
    records = [record for _, spill_records in generate.generate_run(30, 4) for record in spill_records]
    return truth.header(1, 30, 4, generate.resolved_trackers({})), records


@pytest.mark.parametrize(
    "spills, expected",
    [
        ("run7.jsonl", "run7.truth.jsonl"),
        ("run7.root", "run7.truth.jsonl"),
        ("RUN7.JSONL", "RUN7.truth.jsonl"),
        ("data.v2/run7.root", "data.v2/run7.truth.jsonl"),
        ("run7", "run7.truth.jsonl"),
        ("run7.txt", "run7.txt.truth.jsonl"),
    ],
)
def test_truth_file_sits_beside_the_spills(spills, expected):
    assert truth.truth_path(spills) == expected


def test_written_truth_reads_back_exactly(tmp_path, generated_run):
    header, records = generated_run
    path = tmp_path / "run.truth.jsonl"
    writer = truth.TruthWriter(path, header)
    for record in records:
        writer.write(record)
    writer.close()
    assert writer.tracks == len(records)
    # Floats come back bit for bit: the comparison is exact.
    assert truth.read_truth(path) == (header, records)
    assert {record["track_list"] for record in records} == {truth.HELICAL_LIST, truth.STRAIGHT_LIST}


def test_a_full_disk_is_an_error_not_a_short_file(generated_run):
    header, records = generated_run
    with pytest.raises(truth.TruthFileError, match="cannot write /dev/full"):
        writer = truth.TruthWriter("/dev/full", header)
        for record in records:
            writer.write(record)
        writer.close()


def _track(**changes):
    record = {
        "run_number": 1,
        "spill_number": 2,
        "event": 0,
        "track_list": "helical_tracks",
        "track_index": 0,
        "tracker_number": 0,
        "charge": 1,
        "state": [1.0, 2.0, 3.0, 4.0, 0.005],
    }
    record.update(changes)
    return json.dumps({key: value for key, value in record.items() if value is not None})


HEADER = json.dumps(truth.header(1, 3, 7, []))

# A file's lines, and what the one-line error names: the line, and the fault.
BROKEN_FILES = {
    "empty": ([], "empty, not a truth file"),
    "spill file": (['{"daq_event_type": "physics_event", "run_number": 1}'], ":1: not a truth file"),
    "other version": ([json.dumps({**json.loads(HEADER), "version": 2})], ":1: truth file version 2"),
    "line not JSON": ([HEADER, _track(), "{oops"], ":3: not JSON"),
    "track missing": ([HEADER, _track(track_index=None)], ":2: track_index: missing"),
    "unknown list": ([HEADER, _track(track_list="seeds")], ":2: track_list: expected"),
    "list not a word": ([HEADER, _track(track_list=["helical_tracks"])], ":2: track_list: expected"),
    "event not an integer": ([HEADER, _track(event=1.5)], ":2: event: expected an integer"),
    "negative index": ([HEADER, _track(track_index=-1)], ":2: event and track_index must be at least 0"),
    "short state": ([HEADER, _track(state=[1.0, 2.0, 3.0, 4.0])], ":2: state: expected 5 finite numbers"),
    "straight with 5": ([HEADER, _track(track_list="straight_tracks")], ":2: state: expected 4 finite numbers"),
    "state not finite": ([HEADER, _track(state=[1.0, 2.0, math.nan, 4.0, 0.1])], ":2: state: expected 5"),
    "state beyond a double": ([HEADER, _track(state=[10**400, 2.0, 3.0, 4.0, 0.1])], ":2: state: expected 5"),
    "nested too deep": ([HEADER, "[" * 100000 + "]" * 100000], ":2: not JSON (nested too deeply)"),
    "same track twice": ([HEADER, _track(), _track(event=1), _track()], ":4: the track of line 2 again"),
}


@pytest.mark.parametrize("name", BROKEN_FILES)
def test_broken_truth_file_is_refused_naming_the_line(tmp_path, name):
    lines, message = BROKEN_FILES[name]
    path = tmp_path / "broken.truth.jsonl"
    path.write_text("".join(line + "\n" for line in lines))
    with pytest.raises(truth.TruthFileError) as error:
        truth.read_truth(path)
    text = str(error.value)
    assert text.startswith(str(path)) and message in text and "\n" not in text


def test_blank_lines_are_skipped(tmp_path):
    path = tmp_path / "blank.truth.jsonl"
    path.write_text("\n" + HEADER + "\n\n" + _track() + "\n   \n")
    header, records = truth.read_truth(path)
    assert header == json.loads(HEADER) and records == [json.loads(_track())]


def _written(tmp_path, data):
    path = tmp_path / "run.truth.jsonl"
    path.write_bytes(data)
    return path


TEXT = (HEADER + "\n" + _track() + "\n").encode()
# Files of bytes that are no truth file, and what the one line says.
NOT_TRUTH_BYTES = {
    "ROOT file": (b"root\x00\x00\xf4\x0bd\x00\x00\x00d\x00\x0c\xfa", "not a truth file: a ROOT file"),
    "binary data": (b"\x1e\xfa\xff\x00{}\n", ":1: not a truth file: not UTF-8 text"),
    "gzip cut short": (gzip.compress(TEXT)[:-6], "the compressed data is cut short"),
    "gzip of spills": (
        gzip.compress(b'{"daq_event_type": "physics_event"}\n'),
        ":1: not a truth file: its first line is a spill",
    ),
}


@pytest.mark.parametrize("name", NOT_TRUTH_BYTES)
def test_a_file_that_is_no_truth_says_what_it_is(tmp_path, name):
    data, message = NOT_TRUTH_BYTES[name]
    path = _written(tmp_path, data)
    with pytest.raises(truth.TruthFileError) as error:
        truth.read_truth(path)
    text = str(error.value)
    assert str(path) in text and message in text and "\n" not in text and "codec" not in text
    # A compressed truth file cut short still starts with its header.
    assert truth.is_truth_file(path) == (name == "gzip cut short")


def test_a_gzip_truth_file_reads_as_the_plain_one(tmp_path):
    plain = _written(tmp_path, TEXT)
    compressed = tmp_path / "run.truth.jsonl.gz"
    compressed.write_bytes(gzip.compress(TEXT))
    assert truth.read_truth(compressed) == truth.read_truth(plain) == (json.loads(HEADER), [json.loads(_track())])
    assert truth.read_header(compressed) == json.loads(HEADER) and truth.is_truth_file(compressed)
