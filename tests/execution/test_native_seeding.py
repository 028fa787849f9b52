"""The native seeding of chunks (KELM.execution.seeding over KELM._chunks)
against the road it replaced, kept here as the reference: every spill read
in Python (data_from_json), handed to the map's process, its origin note
added by a trip through Python's json, and the seed table filled through
ROOT. Over mixed inputs (generated spills, broken lines, oversized lines,
non-physics spills, spills that fail in seeding, text with a NUL, spills
carrying records already), the native road must give the same JSON lines,
byte for byte in every non-finite form, the same digest and origins, the
same ROOT entries spill by spill, and the same number of stack traces in
the log; each of its input forms (a chunk's lines, bytes, byte ranges of a
file) the same as the others."""

import collections
import faulthandler
import gzip
import json
import os
import re
import threading

import numpy as np
import pytest

import KELM
from KELM import _chunks, generate
from KELM.execution import columns as digest_columns
from KELM.execution import seeding
from KELM.execution.columns import ChunkDigest
from KELM.io import formats, sources
from KELM.run.sinks import SpillFileSink
from KELM.tool import PROGRAM

# The reference road's seeding of the mixed input is made once, on one worker.
pytestmark = pytest.mark.xdist_group("native_seeding")

MAX_SPILL_SIZE = 20000
CHUNK_SIZE = 7
FORMS = KELM.NON_FINITE_FORMS

# ---- the road before: Python around the map, spill by spill ------------------

_NUMBER_MEMBER = re.compile(rb'"(run_number|spill_number)"\s*:\s*(-?[0-9]+)')
_INT_LIMIT = 2**31


def _numbers_in_text(text):
    numbers = {}
    for match in _NUMBER_MEMBER.finditer(text):
        numbers.setdefault(match.group(1).decode(), int(match.group(2)))
    return numbers


def _known(number):
    return number if isinstance(number, int) and -_INT_LIMIT <= number < _INT_LIMIT else None


def _error_spill(run_number, spill_number, message):
    document = {
        "daq_event_type": "",
        "run_number": run_number or 0,
        "spill_number": spill_number or 0,
        "recon_events": None,
        "errors": {PROGRAM: [message]},
    }
    return KELM.data_from_json(json.dumps(document))


def _with_origin(data, origin, numbers=None):
    document = json.loads(KELM.data_to_json(data))
    if document is None:
        return data, False
    errors = document.get("errors") or {}
    errors.setdefault(PROGRAM, []).append(seeding.ORIGIN_NOTE + origin)
    document["errors"] = errors
    known = True
    if numbers is not None:
        for name in ("run_number", "spill_number"):
            number = _known(numbers.get(name))
            document[name] = number if number is not None else 0
            known = known and number is not None
    return KELM.data_from_json(json.dumps(document)), known


def _unread_line(message, run_number, spill_number):
    run, number = _known(run_number), _known(spill_number)
    return _error_spill(run, number, message), run is not None and number is not None


def _reference_spill(seeding_map, origin, spill):
    if isinstance(spill, sources.OversizedLine):
        message = (
            f"{origin}: a line of {spill.length} bytes, above the maximum spill size of {spill.limit} "
            "bytes (--max-spill-size): not read"
        )
        return _unread_line(message, spill.run_number, spill.spill_number)
    if b"\0" in spill:
        numbers = _numbers_in_text(spill)
        message = f"{origin}: a NUL character at byte {spill.index(0) + 1} of the line: not read"
        return _unread_line(message, numbers.get("run_number"), numbers.get("spill_number"))
    numbers = None
    try:
        spill = KELM.data_from_json(spill)
    except ValueError:
        numbers = _numbers_in_text(spill)
    seeded = seeding_map.process(spill)
    has_errors = bool(seeded.GetSpill()) and not seeded.GetSpill().GetErrors().empty()
    if numbers is not None or has_errors:
        return _with_origin(seeded, origin, numbers)
    return seeded, True


Reference = collections.namedtuple("Reference", "origins texts spills known")


def reference_chunk(seeding_map, chunk):
    """The seeded spills of a chunk of lines on the road before: origins,
    JSON text in each non-finite form, the native spills, and whether their
    numbers are known."""
    origins, texts, spills, known = [], {form: [] for form in FORMS}, [], []
    for origin, spill in sources.chunk_spills(chunk):
        seeded, numbers_known = _reference_spill(seeding_map, origin, spill)
        origins.append(origin)
        for form in FORMS:
            texts[form].append(KELM.data_to_json(seeded, form) + "\n")
        spills.append(seeded)
        known.append(numbers_known)
    return Reference(origins, texts, spills, known)


def reference_columns(spills, known):
    """The digest's columns of seeded spills, from a SeedTable filled
    through ROOT, as the road before made them."""
    import ROOT

    table = ROOT.KELM.SeedTable()
    for spill in spills:
        table.Append(spill)

    def text(value):
        return value.decode(errors="replace") if isinstance(value, bytes) else str(value)

    methods = {
        "spill_run": "SpillRunNumber",
        "spill_number": "SpillNumber",
        "spill_has_events": "SpillHasEventList",
        "spill_first_event": "SpillFirstEvent",
        "spill_first_seed": "SpillFirstSeed",
        "event_has_tracker": "EventHasTracker",
        "event_helical": "EventHelicalTracks",
        "event_straight": "EventStraightTracks",
        "seed_event": "SeedEvent",
        "seed_tracker": "SeedTracker",
        "seed_model": "SeedTrackModel",
        "seed_state_size": "SeedStateSize",
        "seed_state": "SeedState",
        "seed_sigma": "SeedSigma",
        "seed_flags": "SeedFlags",
    }
    columns = {name: np.array(getattr(table, method)()) for name, method in methods.items()}
    columns["daq_event_type"] = [text(value) for value in table.SpillDaqEventType()]
    errors = table.SpillErrors()
    columns["errors"] = [[text(message) for message in errors[i]] for i in range(len(columns["spill_run"]))]
    columns["numbers_known"] = list(known)
    return columns


def assert_same_digest(digest, columns):
    for name, expected in columns.items():
        actual = getattr(digest, name)
        if isinstance(expected, list):
            assert actual == expected, name
        else:
            np.testing.assert_array_equal(np.asarray(actual).reshape(-1), expected.reshape(-1), err_msg=name)


# ---- the mixed input --------------------------------------------------------------


def _compact(document):
    return json.dumps(document, separators=(",", ":"))


def mixed_lines(seeded_line):
    """Lines of every kind the seeding meets, as bytes (with their line
    ends): ``seeded_line`` is a seeded spill with seeds that refer to its
    tracks and an error record of an earlier run."""
    spills = generate.generate_spills(30, seed=11)
    physics = [spill for spill in spills if spill["daq_event_type"] == "physics_event" and spill["recon_events"]]
    # Seeding fails at the last event with a helical track: the events
    # before it keep their new seeds.
    unknown_tracker = json.loads(json.dumps(physics[0]))
    last = [event for event in unknown_tracker["recon_events"] if (event["sci_fi_event"] or {}).get("helical_tracks")]
    last[-1]["sci_fi_event"]["helical_tracks"][0]["tracker_number"] = 9
    short_covariance = json.loads(json.dumps(physics[1]))
    for event in short_covariance["recon_events"]:
        for track in (event["sci_fi_event"] or {}).get("straight_tracks", []):
            track["fit_covariance"] = [1.0, 2.0]
    degenerate = json.loads(json.dumps(physics[2]))
    for event in degenerate["recon_events"]:
        for track in (event["sci_fi_event"] or {}).get("helical_tracks", []):
            track["charge"] = 0
    big = {"daq_event_type": "physics_event", "run_number": 4, "spill_number": 77, "recon_events": []}
    big["recon_events"] = physics[3]["recon_events"] * 40
    text = [_compact(spill) for spill in spills]
    lines = text[:10] + [
        "",
        "   \t ",
        _compact(unknown_tracker),
        _compact(short_covariance),
        _compact(degenerate),
        '{"run_number": 12, "spill_number": 34, "recon_events": [',
        '{"spill_number": -5, "run_number": 99999999999, broken',
        "not json at all",
        "null",
        "[]",
        "{}",
        '{"daq_event_type": "physics_event", "run_number": 3}',
        '{"daq_event_type": "physics_event", "run_number": 3, "spill_number": 8, "recon_events": null}',
        text[12] + "\0trailing bytes",
        '{"run_number": 6, \0 "spill_number": 7}',
        '  {"daq_event_type": "calibration_event", "run_number": 2, "spill_number": 9}  \r',
        seeded_line,
        json.dumps(big),
        '{"run_number": 1, "spill_number": 2, "padding": "' + "x" * MAX_SPILL_SIZE + '"}',
        " " * (MAX_SPILL_SIZE + 1),
    ]
    lines += text[10:]
    return "\n".join(lines).encode() + b"\n" + text[-1].encode()


@pytest.fixture(scope="module")
def seeding_map():
    KELM.reset_configuration()
    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    yield seeder
    seeder.death()


@pytest.fixture(scope="module")
def seeded_line(seeding_map):
    """A seeded calibration spill whose seeds refer to its tracks, with an
    error record of an earlier run."""
    physics = next(
        s for s in generate.generate_spills(20, seed=3) if s["daq_event_type"] == "physics_event" and s["recon_events"]
    )
    document = json.loads(KELM.data_to_json(seeding_map.process(json.dumps(physics))))
    document["daq_event_type"] = "calibration_event"
    document["errors"] = {PROGRAM: ["an earlier note"], "OtherMap": ["failed before"]}
    return json.dumps(document)


@pytest.fixture(scope="module")
def mixed_input(tmp_path_factory, seeded_line):
    path = tmp_path_factory.mktemp("native") / "mixed.jsonl"
    path.write_bytes(mixed_lines(seeded_line))
    return str(path)


def line_chunks(path):
    return list(sources.JsonLinesSource(path, MAX_SPILL_SIZE).chunks(CHUNK_SIZE))


@pytest.fixture(scope="module")
def reference(seeding_map, mixed_input):
    return [reference_chunk(seeding_map, chunk) for chunk in line_chunks(mixed_input)]


def test_the_mixed_input_meets_every_kind_of_spill(reference):
    joined = "".join(text for chunk in reference for text in chunk.texts["bare"])
    for expected in (
        "Failed to parse JSON text",
        "above the maximum spill size",
        "No seed distance is known for tracker 9",
        "fit_covariance: expected 8 numbers",
        "physics_event",
        "calibration_event",
        "an earlier note",
        "NaN",
    ):
        assert expected in joined, expected


# ---- the native road against it ----------------------------------------------------


@pytest.mark.parametrize("non_finite", FORMS)
def test_chunks_of_lines_give_the_same_spills_and_digest(mixed_input, reference, non_finite):
    for chunk, expected in zip(line_chunks(mixed_input), reference):
        seeded = seeding.seed_chunk(chunk, seeding.KEEP_TEXT, non_finite)
        # The digest keeps where the spills with error records were read.
        errors = seeded.digest.errors
        assert len(errors) == len(expected.origins)
        assert seeded.digest.origins == {i: origin for i, origin in enumerate(expected.origins) if errors[i]}
        assert seeded.spills.decode() == "".join(expected.texts[non_finite])
        assert_same_digest(seeded.digest, reference_columns(expected.spills, expected.known))


COUNTED_COLUMNS = ("event_has_tracker", "event_helical", "event_straight", "seed_model", "seed_flags")


@pytest.mark.parametrize("counter_values", [10**12, 0], ids=["counted by Counter", "counted by numpy"])
@pytest.mark.parametrize("read_first", [False, True], ids=["unread", "read"])
def test_a_digest_counts_and_pickles_the_same_before_and_after_its_columns_are_read(
    mixed_input, read_first, counter_values, monkeypatch
):
    import pickle

    monkeypatch.setattr(digest_columns, "COUNTER_VALUES", counter_values)

    for chunk in line_chunks(mixed_input):
        digest = seeding.seed_chunk(chunk, seeding.KEEP_NOTHING).digest
        arrays = seeding.seed_chunk(chunk, seeding.KEEP_NOTHING).digest
        if read_first:
            for name in COUNTED_COLUMNS:
                getattr(digest, name)
        # A digest sent to another process counts and reads the same there.
        copy = pickle.loads(pickle.dumps(digest))
        for name in COUNTED_COLUMNS:
            expected = dict(collections.Counter(getattr(arrays, name).tolist()))
            assert digest.value_counts(name) == copy.value_counts(name) == expected, name
            assert digest.column_length(name) == copy.column_length(name) == len(getattr(arrays, name)), name
        assert len(digest) == len(copy) == len(arrays.spill_run)
        assert _digest_rows([copy]) == _digest_rows([arrays])


@pytest.mark.parametrize("non_finite", FORMS)
def test_tallies_from_workers_tell_the_summary_and_error_lines_their_digests_tell(mixed_input, non_finite):
    import pickle

    from KELM.execution.tally import ChunkTally
    from KELM.run.report import Summary
    from KELM.run.sinks import error_line

    counted, merged = Summary(), Summary()
    from_digests, from_tallies = [], []
    for chunk in line_chunks(mixed_input):
        digest = seeding.seed_chunk(chunk, seeding.KEEP_TEXT, non_finite).digest
        # As a worker sends it.
        tally = pickle.loads(pickle.dumps(ChunkTally(digest)))
        counted.add(digest)
        merged.merge(tally.summary)
        assert len(tally) == len(digest)
        assert (tally.origins, tally.bare_non_finite) == (digest.origins, digest.bare_non_finite)
        from_digests += [error_line(origin, digest.spill(i)) for i, origin in sorted(digest.origins.items())]
        from_tallies += [error_line(origin, tally.spill(i)) for i, origin in sorted(tally.origins.items())]
    assert merged.lines(1.0, json_output=True) == counted.lines(1.0, json_output=True)
    assert from_tallies == from_digests
    # The input meets what the tally must carry over.
    assert counted.error_spills and counted.flagged_seeds and counted.events_without_tracker
    assert counted.physics_spills < counted.spills
    assert any("run ? spill ?" in line for line in from_digests)


def _whole(results):
    """(origins, JSON lines, digest columns) of native results, joined."""
    origins, text, digests = [], b"", []
    for result_origins, spills, columns, _ in results:
        origins += result_origins
        text += spills
        digests.append(ChunkDigest(columns))
    return origins, text, digests


def _native_lines(mixed_input):
    return _whole(
        _chunks.seed_lines(chunk.path, chunk.lines, tool=PROGRAM, keep="text") for chunk in line_chunks(mixed_input)
    )


def _digest_rows(digests):
    """Per spill: its run, spill, DAQ type, errors, known numbers, events
    and seeds, so that digests of differently cut chunks compare."""
    rows = []
    for digest in digests:
        for i in range(len(digest)):
            spill = digest.spill(i)
            rows.append(
                (
                    spill.run_number,
                    spill.spill_number,
                    spill.daq_event_type,
                    spill.errors,
                    spill.numbers_known,
                    spill.has_events,
                    spill.has_tracker.tolist(),
                    spill.seed_model.tolist(),
                    np.nan_to_num(spill.seed_state, nan=1e300).tolist(),
                )
            )
    return rows


def test_bytes_of_the_whole_input_give_what_its_chunks_of_lines_give(mixed_input):
    origins, text, digests = _native_lines(mixed_input)
    with open(mixed_input, "rb") as stream:
        data = stream.read()
    whole = _chunks.seed_text(mixed_input, data, 1, MAX_SPILL_SIZE, tool=PROGRAM, keep="text")
    assert whole[0] == origins
    assert whole[1] == text
    assert _digest_rows([ChunkDigest(whole[2])]) == _digest_rows(digests)


# Ranges of one byte start a call at every byte of the file: a minute's
# work, so it runs with the long tests.
@pytest.mark.parametrize("cut", [pytest.param(1, marks=pytest.mark.long), 97, 1000, 4096, 50_000])
def test_byte_ranges_of_a_file_cut_anywhere_give_the_lines_once_each(mixed_input, cut):
    origins, text, digests = _native_lines(mixed_input)
    with open(mixed_input, "rb") as stream:
        data = stream.read()
    ranges = []
    for begin in range(0, len(data), cut):
        first_line = 1 + data.count(b"\n", 0, begin)
        ranges.append(
            _chunks.seed_file(mixed_input, begin, begin + cut, first_line, MAX_SPILL_SIZE, tool=PROGRAM, keep="text")
        )
    joined = _whole(ranges)
    assert joined[0] == origins
    assert joined[1] == text
    assert _digest_rows(joined[2]) == _digest_rows(digests)


@pytest.mark.parametrize("keep", ["text", "buffer"])
def test_chunk_texts_of_one_thread_are_each_their_own(mixed_input, keep):
    """A thread writes each chunk's text where its last chunk's was (or
    where a released TextBuffer's was): a smaller chunk after a larger one
    holds none of the larger one's bytes, and a text handed back earlier is
    not changed by the chunks after it while it is held."""
    size = os.path.getsize(mixed_input)

    def seed(end):
        return _chunks.seed_file(mixed_input, 0, end, 1, MAX_SPILL_SIZE, tool=PROGRAM, keep=keep)[1]

    fresh = {}
    for end in (1, size):
        # A new thread starts with no text of its own.
        worker = threading.Thread(target=lambda end=end: fresh.setdefault(end, bytes(seed(end))))
        worker.start()
        worker.join()
    large = seed(size)
    small = seed(1)
    assert bytes(small) == fresh[1] and bytes(small).count(b"\n") == 1
    assert bytes(large) == fresh[size]
    assert bytes(seed(size)) == bytes(large)
    # A released text's memory serves the next chunk: the smaller one holds
    # only its own bytes.
    del large
    assert bytes(seed(1)) == fresh[1]


def _seed_whole_file(path, keep, non_finite):
    return _chunks.seed_file(
        path, 0, os.path.getsize(path), 1, MAX_SPILL_SIZE, tool=PROGRAM, keep=keep, non_finite=non_finite
    )


def _seed_whole_text(path, keep, non_finite):
    with open(path, "rb") as stream:
        data = stream.read()
    return _chunks.seed_text(path, data, 1, MAX_SPILL_SIZE, tool=PROGRAM, keep=keep, non_finite=non_finite)


def test_a_view_of_a_text_buffer_keeps_its_bytes_after_the_buffer_is_dropped(mixed_input):
    expected = _seed_whole_file(mixed_input, "text", "bare")[1]
    view = memoryview(_seed_whole_file(mixed_input, "buffer", "bare")[1])
    # Only the view holds the buffer now: a later chunk, of other bytes,
    # must not be written into it.
    later = _seed_whole_file(mixed_input, "buffer", "string")[1]
    assert bytes(later) != expected
    del later
    _seed_whole_file(mixed_input, "buffer", "null")
    assert view.readonly and view.format == "B"
    assert view.tobytes() == expected
    with pytest.raises(TypeError):
        view[0] = 0


@pytest.mark.parametrize("non_finite", FORMS)
@pytest.mark.parametrize("seed", [_seed_whole_file, _seed_whole_text])
def test_a_text_buffer_holds_the_bytes_and_counts_of_the_text(mixed_input, seed, non_finite):
    as_bytes = seed(mixed_input, "text", non_finite)
    as_buffer = seed(mixed_input, "buffer", non_finite)
    assert isinstance(as_buffer[1], _chunks.TextBuffer)
    assert len(as_buffer[1]) == len(as_bytes[1]) > 0
    assert bytes(as_buffer[1]) == as_bytes[1]
    assert as_buffer[0] == as_bytes[0] and as_buffer[3] == as_bytes[3]
    digests = [ChunkDigest(seeded[2], seeded[0], seeded[3]) for seeded in (as_buffer, as_bytes)]
    assert _digest_rows(digests[:1]) == _digest_rows(digests[1:])


@pytest.mark.parametrize("name", ["out.jsonl", "out.jsonl.gz", formats.STANDARD_STREAM])
def test_an_output_written_of_text_buffers_holds_the_bytes_written_of_text(mixed_input, tmp_path, capfdbinary, name):
    """The process that writes JSON lines takes each chunk's TextBuffer as
    it took its bytes: a file, a compressed file and standard output."""
    chunks = line_chunks(mixed_input)
    assert len(chunks) > 1

    def written(keep):
        folder = tmp_path / keep
        folder.mkdir()
        path = name if name == formats.STANDARD_STREAM else str(folder / name)
        sink = SpillFileSink(path, formats.JSON_LINES_SUFFIX)
        for chunk in chunks:
            sink.consume(seeding.seed_chunk(chunk, keep))
        sink.finish(False)
        if name == formats.STANDARD_STREAM:
            return capfdbinary.readouterr().out
        data = (folder / name).read_bytes()
        return gzip.decompress(data) if name.endswith(".gz") else data

    expected = written(seeding.KEEP_TEXT)
    # (Standard output also takes what the native side prints.)
    assert expected.count(b"\n") >= sum(len(chunk.lines) for chunk in chunks)
    assert written(seeding.KEEP_TEXT_BUFFER) == expected


def test_a_json_part_file_holds_what_the_chunk_would_give(mixed_input, tmp_path):
    origins, text, _ = _native_lines(mixed_input)
    part = tmp_path / "part-000001.jsonl"
    size = os.path.getsize(mixed_input)
    result = _chunks.seed_file(mixed_input, 0, size, 1, MAX_SPILL_SIZE, tool=PROGRAM, part=str(part))
    assert result[0] == origins
    assert result[1] is None
    assert part.read_bytes() == text


def _bare_non_finite_lines(text):
    """The lines of JSON lines ``text`` (bytes) that hold a bare NaN,
    Infinity or -Infinity, as Python's json reader finds them."""
    found = 0
    for line in text.splitlines():
        words = []
        json.loads(line, parse_constant=words.append)
        found += bool(words)
    return found


@pytest.mark.parametrize("non_finite", FORMS)
def test_the_lines_with_bare_non_finite_numbers_are_counted_as_written(mixed_input, tmp_path, non_finite):
    size = os.path.getsize(mixed_input)
    kept = _chunks.seed_file(mixed_input, 0, size, 1, MAX_SPILL_SIZE, tool=PROGRAM, keep="text", non_finite=non_finite)
    expected = _bare_non_finite_lines(kept[1])
    assert (expected > 0) == (non_finite == "bare")
    assert kept[3] == expected
    part = tmp_path / "part-000001.jsonl"
    into_part = _chunks.seed_file(
        mixed_input, 0, size, 1, MAX_SPILL_SIZE, tool=PROGRAM, non_finite=non_finite, part=str(part)
    )
    assert into_part[3] == expected and part.read_bytes() == kept[1]
    chunks = [seeding.seed_chunk(chunk, seeding.KEEP_TEXT, non_finite) for chunk in line_chunks(mixed_input)]
    assert sum(chunk.digest.bare_non_finite for chunk in chunks) == expected


def _root_spills(path):
    """The spills of a ROOT file's kelm tree as JSON text, and its flat
    trees' columns."""
    import ROOT
    import uproot

    spills = []
    file = ROOT.TFile.Open(path)
    for entry in file.Get("kelm"):
        spills.append(KELM.data_to_json(entry.data))
    file.Close()
    with uproot.open(path) as flat:
        trees = {name: flat[name].arrays(library="np") for name in ("spills", "seeds")}
    return spills, trees


def _same_trees(a, b):
    for name in a:
        assert a[name].keys() == b[name].keys()
        for branch in a[name]:
            # As text, so that NaN equals NaN and lists of strings compare.
            assert [str(row) for row in a[name][branch]] == [str(row) for row in b[name][branch]], (name, branch)


def test_root_files_hold_the_same_spills_on_every_road(seeding_map, mixed_input, reference, tmp_path):
    from KELM import rootfile

    before = str(tmp_path / "before.root")
    with rootfile.RootWriter(before, "{}") as writer:
        for chunk in reference:
            for spill in chunk.spills:
                writer.write(spill)
    in_process = str(tmp_path / "batches.root")
    text_read = str(tmp_path / "text.root")
    batches = _chunks.RunFile(in_process, KELM.configuration())
    from_text = _chunks.RunFile(text_read, KELM.configuration())
    for chunk in line_chunks(mixed_input):
        batches.write(seeding.seed_chunk(chunk, seeding.KEEP_SPILLS).spills)
        from_text.write_json_lines(seeding.seed_chunk(chunk, seeding.KEEP_TEXT).spills)
    batches.close()
    from_text.close()
    part = str(tmp_path / "part.root")
    size = os.path.getsize(mixed_input)
    _chunks.seed_file(
        mixed_input, 0, size, 1, MAX_SPILL_SIZE, tool=PROGRAM, part=part, configuration=KELM.configuration()
    )
    # The same input seeded in two parts and merged.
    with open(mixed_input, "rb") as stream:
        text = stream.read()
    middle = text.index(b"\n", size // 2) + 1
    halves = []
    for index, (start, stop) in enumerate([(0, middle), (middle, size)]):
        halves.append(str(tmp_path / f"half-{index}.root"))
        first_line = text.count(b"\n", 0, start) + 1
        _chunks.seed_file(
            mixed_input,
            start,
            stop,
            first_line,
            MAX_SPILL_SIZE,
            tool=PROGRAM,
            part=halves[-1],
            configuration=KELM.configuration(),
        )
    merged = str(tmp_path / "merged.root")
    merger = _chunks.RunFileMerger(merged, KELM.configuration())
    for half in halves:
        merger.append(half)
    merger.close()
    expected_spills, expected_trees = _root_spills(before)
    assert len(expected_spills) == sum(len(chunk.origins) for chunk in reference) == merger.spills
    for path in (in_process, text_read, part, merged):
        spills, trees = _root_spills(path)
        assert spills == expected_spills
        _same_trees(trees, expected_trees)


def test_a_merger_refuses_what_it_cannot_merge_in_one_line(seeding_map, tmp_path):
    merged = tmp_path / "merged.root"
    with pytest.raises(ValueError, match="trees: expected 'all' or 'flat', not 'some'"):
        _chunks.RunFileMerger(str(merged), KELM.configuration(), "some")
    merger = _chunks.RunFileMerger(str(merged), KELM.configuration())
    missing = tmp_path / "missing.root"
    with pytest.raises(OSError) as refused:
        merger.append(str(missing))
        merger.close()
    message = str(refused.value)
    assert message.startswith(f"cannot write {merged}: ") and str(missing) in message and "\n" not in message


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({}, TypeError, "seed_file needs the keyword argument tool"),
        ({"tool": PROGRAM, "trees": "some"}, ValueError, "trees: expected 'all' or 'flat', not 'some'"),
        ({"trees": "some"}, ValueError, "trees: expected 'all' or 'flat', not 'some'"),
        ({"tool": PROGRAM, "keep": "all"}, ValueError, "keep must be None, 'text', 'buffer' or 'spills'"),
        ({"tool": PROGRAM, "non_finite": "nan"}, ValueError, "non_finite must be one of bare, null, string, not 'nan'"),
        ({"tool": PROGRAM, "keep": "text", "part": "PART.jsonl"}, ValueError, "writes a part file or keeps the spills"),
        (
            {"tool": PROGRAM, "keep": "spills", "part": "PART.root", "configuration": "{}"},
            ValueError,
            "writes a part file or keeps the spills",
        ),
        ({"tool": PROGRAM, "part": "PART.root"}, ValueError, "a ROOT part file records the configuration: give it"),
        ({"tool": PROGRAM, "source": 3}, TypeError, "argument 9 must be str"),
    ],
)
def test_seed_file_refuses_options_that_do_not_go_together(mixed_input, tmp_path, options, error, message):
    given = {name: str(tmp_path / value) if name == "part" else value for name, value in options.items()}
    size = os.path.getsize(mixed_input)
    with pytest.raises(error, match=re.escape(message)):
        _chunks.seed_file(mixed_input, 0, size, 1, MAX_SPILL_SIZE, **given)
    assert list(tmp_path.iterdir()) == []


def test_the_log_gets_a_stack_trace_for_every_framework_failure_on_both_roads(seeding_map, mixed_input, tmp_path):
    def traces(seed):
        log = tmp_path / f"{seed.__name__}.log"
        KELM.set_log_file(str(log))
        level = KELM.log_level()
        KELM.set_log_level("debug")
        try:
            for chunk in line_chunks(mixed_input):
                seed(chunk)
        finally:
            KELM.set_log_level(level)
            KELM.set_log_file(None)
        return log.read_text().count("Stack trace:")

    def native(chunk):
        seeding.seed_chunk(chunk, seeding.KEEP_NOTHING)

    def before(chunk):
        reference_chunk(seeding_map, chunk)

    assert traces(native) == traces(before) > 0


def test_without_globals_both_roads_record_the_same_failures(seeding_map, mixed_input):
    chunk = line_chunks(mixed_input)[1]
    KELM.reset_configuration()
    try:
        expected = reference_chunk(seeding_map, chunk)
        seeded = seeding.seed_chunk(chunk, seeding.KEEP_TEXT)
    finally:
        seeding.configure("{}")
    assert seeded.spills.decode() == "".join(expected.texts["bare"])


# ---- the interpreter lock and the globals under a chunk ------------------------------


def test_a_chunk_lets_python_run_and_keeps_its_geometry_when_the_globals_go(mixed_input, tmp_path):
    """The chunk reads a FIFO that this thread fills: it can only finish if
    the interpreter lock is released while it seeds; the globals are
    dropped half-way, and the chunk seeds on with the geometry it began
    with."""
    with open(mixed_input, "rb") as stream:
        data = stream.read()
    expected = _chunks.seed_text(mixed_input, data, 1, MAX_SPILL_SIZE, tool=PROGRAM, keep="text")
    fifo = str(tmp_path / "spills.fifo")
    os.mkfifo(fifo)
    # Were the lock held, nothing here could run again: the process ends.
    faulthandler.dump_traceback_later(300, exit=True)
    results = []
    worker = threading.Thread(
        target=lambda: results.append(
            _chunks.seed_file(fifo, 0, len(data), 1, MAX_SPILL_SIZE, tool=PROGRAM, keep="text", source=mixed_input)
        ),
        daemon=True,
    )
    worker.start()
    try:
        with open(fifo, "wb") as writer:
            half = data.index(b"\n", len(data) // 2) + 1
            writer.write(data[:half])
            writer.flush()
            KELM.reset_configuration()
            writer.write(data[half:])
        worker.join(timeout=300)
        assert not worker.is_alive()
    finally:
        faulthandler.cancel_dump_traceback_later()
        seeding.configure("{}")
    assert results[0][0] == expected[0]
    assert results[0][1] == expected[1]
