"""Places of a JSON lines file, which workers read themselves: read back,
they give the spills and origins that reading the file line by line gives,
whatever the block the planner reads in and the size of a place, and their
line numbers and byte ranges follow on without a gap, and they are cut at
fixed offsets."""

import pytest

from KELM.io import sources

LONG = b'{"run_number": 4, "spill_number": 44, "padding": "' + b"x" * 700 + b'"}'
# Files with what makes lines hard to count: blank and white lines, CRLF,
# no newline at the end, lines above the maximum spill size.
FILES = {
    "plain": b"".join(b'{"n": %d}\n' % n for n in range(40)),
    "blank and white lines": b'{"a": 1}\n\n\n  \t\n{"b": 2}\n\n',
    "crlf": b'{"a": 1}\r\n\r\n{"b": 2}\r\n',
    "no newline at the end": b'{"a": 1}\n{"b": 2}',
    "only newlines": b"\n\n\n",
    "empty": b"",
    "long lines": b"\n".join([b'{"a": 1}', LONG, LONG, b'{"b": 2}', LONG]) + b"\n",
    "one long line, no newline": LONG,
}
MAX_SPILL_SIZE = 500


def line_by_line(source):
    return [spill for chunk in source.chunks(3) for spill in sources.chunk_spills(chunk)]


# Bytes a process counts with bytes.count before it counts with numpy: at
# once, or never in these files.
COUNTERS = {"numpy": 0, "bytes.count": 1 << 40}


@pytest.mark.parametrize("counter", COUNTERS)
@pytest.mark.parametrize("block", [1, 7, 4096])
@pytest.mark.parametrize("size, first", [(1, None), (50, 1), (300, 20), (1 << 20, None)])
@pytest.mark.parametrize("name", FILES)
def test_places_read_back_as_the_file_read_line_by_line(tmp_path, monkeypatch, name, size, first, block, counter):
    path = tmp_path / "spills.jsonl"
    path.write_bytes(FILES[name])
    source = sources.JsonLinesSource(str(path), MAX_SPILL_SIZE)
    monkeypatch.setattr(sources, "PLACE_BLOCK", block)
    monkeypatch.setattr(sources, "BYTES_BEFORE_NUMPY_COUNT", COUNTERS[counter])
    places = list(source.places(size, first))

    spills = line_by_line(source)
    assert [spill for place in places for spill in sources.chunk_spills(place)] == spills
    assert sum(sources.spill_count(place) for place in places) == len(spills)
    data = FILES[name]
    assert [place.start for place in places[1:]] == [place.stop for place in places[:-1]]
    assert (places[0].start, places[-1].stop) == (0, len(data)) if data else places == []
    assert [place.first_line for place in places[1:]] == [place.first_line + place.lines for place in places[:-1]]
    assert sum(len(place) for place in places) == data.count(b"\n") + (not data.endswith(b"\n") and bool(data))
    # The file is cut every size bytes (after the first piece's), each
    # place beginning with the first line that starts at or after its cut.
    line_starts = [0] + [offset + 1 for offset in range(len(data) - 1) if data[offset : offset + 1] == b"\n"]
    cut_at = [0, *range(first or size, len(data), size)] if data else []
    beginning = sorted({min((start for start in line_starts if start >= cut), default=len(data)) for cut in cut_at})
    assert [place.start for place in places] == [start for start in beginning if start < len(data)]
