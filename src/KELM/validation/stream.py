"""Seeds against their truth, read in pieces: the truth file in blocks of
lines, each turned into numpy columns (compare.TruthColumns) without
keeping a dict per track, and the seeded file in pieces of work
(KELM.io.sources), each turned into seed columns and matched against the
truth by the names of the tracks (compare.match_block), so that only the
figures of the matched seeds stay. With ``jobs`` above 1 the pieces are
read in as many worker processes, forked once the truth is read, and their
results are taken in input order: the report is the same as with one.

What this reader offers: ``truth_blocks`` (TruthColumns of a truth file,
block by block, every line checked as KELM.validation.truth checks it) and
``seeded_parts`` (the compare.Part of each piece of a seeded file).
"""

from __future__ import annotations

import collections
import concurrent.futures
import multiprocessing
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any

from KELM.io import compression, sources
from KELM.validation import compare, truth

# Lines of the truth file per block (or bytes per place, read by workers),
# and spills of a seeded file per piece.
TRUTH_LINES_PER_BLOCK = 20_000
TRUTH_BYTES_PER_PLACE = 4 << 20
SPILLS_PER_PIECE = 2_000
# Bytes per piece of a seeded JSON lines file that can be read by places.
BYTES_PER_PIECE = 4 << 20
# Pieces in flight per worker.
PIECES_PER_WORKER = 2


def _truth_block(path: str, lines: Sequence[tuple[int, bytes]]) -> compare.TruthColumns:
    records = []
    for number, line in lines:
        record = truth.parse_line(path, number, line)
        truth.check_track(path, number, record)
        records.append(record)
    return compare.truth_columns(records, [number for number, _ in lines])


def _blocks_of_lines(path: str) -> Iterator[list[tuple[int, bytes]]]:
    """The track lines of the truth file ``path`` in blocks, the header
    checked first."""
    lines = truth.numbered_lines(path)
    first = next(lines, None)
    if first is None:
        raise truth.TruthFileError(f"{path}: empty, not a truth file")
    truth.check_header(path, *first)
    block: list[tuple[int, bytes]] = []
    for numbered in lines:
        block.append(numbered)
        if len(block) == TRUTH_LINES_PER_BLOCK:
            yield block
            block = []
    if block:
        yield block


def _place_lines(place: sources.Place) -> list[tuple[int, bytes]]:
    """(line number, line) of each line of a place of the truth file that
    is not blank."""
    try:
        with open(place.path, "rb") as stream:
            stream.seek(place.start)
            text = stream.read(place.stop - place.start)
    except OSError as error:
        raise truth.TruthFileError(f"cannot read {place.name}: {error.strerror or error}") from None
    numbered = zip(range(place.first_line, place.first_line + place.lines), text.split(b"\n"))
    return [(number, line.strip()) for number, line in numbered if line.strip()]


def _places_after_header(path: str) -> Iterator[sources.Place] | None:
    """Places of about TRUTH_BYTES_PER_PLACE bytes of the track lines of a
    plain truth file ``path`` (its header checked first), for workers that
    read them themselves; None for a file that cannot be read by places (a
    gzip stream, say)."""
    source = sources.JsonLinesSource(path, sources.DEFAULT_MAX_SPILL_SIZE)
    if not source.has_places:
        return None
    with open(path, "rb") as stream:
        if stream.peek(len(compression.GZIP_MAGIC))[: len(compression.GZIP_MAGIC)] == compression.GZIP_MAGIC:
            return None
    lines = truth.numbered_lines(path)
    first = next(lines, None)
    lines.close()
    if first is None:
        raise truth.TruthFileError(f"{path}: empty, not a truth file")
    truth.check_header(path, *first)
    return source.places(TRUTH_BYTES_PER_PLACE)


def _in_order(pool: concurrent.futures.Executor | None, function: Callable, items: Iterator, jobs: int) -> Iterator:
    """function(item) of each item in order, in ``pool`` when given, with
    at most PIECES_PER_WORKER * jobs in flight."""
    if pool is None:
        for item in items:
            yield function(item)
        return
    waiting: collections.deque = collections.deque()
    for item in items:
        waiting.append(pool.submit(function, item))
        if len(waiting) >= PIECES_PER_WORKER * jobs:
            yield waiting.popleft().result()
    while waiting:
        yield waiting.popleft().result()


def truth_blocks(
    path: str, pool: concurrent.futures.Executor | None = None, jobs: int = 1
) -> Iterator[compare.TruthColumns]:
    """The TruthColumns of the truth file ``path``, block after block (read
    in ``pool`` when given, each worker reading its own places of a plain
    file). TruthFileError, naming the line, as
    KELM.validation.truth.read_truth."""
    places = _places_after_header(path) if pool is not None else None
    if places is None:
        yield from _in_order(pool, _TruthTask(path), _blocks_of_lines(path), jobs)
    else:
        yield from _in_order(pool, _TruthTask(path, by_place=True), places, jobs)


class _TruthTask:
    def __init__(self, path, by_place=False):
        self.path = path
        self.by_place = by_place

    def __call__(self, piece):
        lines = _place_lines(piece) if self.by_place else piece
        if self.by_place and piece.start == 0:
            # The header, checked before the places were handed out.
            lines = lines[1:]
        return _truth_block(self.path, lines)


# What a worker forked for the seeds holds: the truth index, the trackers
# and the seed table, set before the fork.
_worker_state: dict[str, Any] = {}


def _seeded_part(piece: Any) -> tuple[compare.Part, Any, int, list[str], int]:
    """(Part, truth row of each seed, spills, unreadable origins, spills with
    an error record) of a piece of the seeded file."""
    read = compare.read_piece(piece, _worker_state["table"])
    index = _worker_state["index"]
    rows = index.find(read.seeds)
    part = compare.match_block(read.seeds, index, _worker_state["trackers"], rows)
    return part, rows, read.spills, read.unreadable, read.error_spills


def validate(
    source: Any,
    truth_path: str,
    trackers: Sequence[Mapping[str, Any]],
    configuration: str | None,
    jobs: int = 1,
    progress: Callable[[int], object] | None = None,
) -> tuple[compare.Validation, int, list[str], int]:
    """The Validation of the seeds of the spill source ``source``
    (KELM.io.sources) against the truth file ``truth_path``, whose header's
    ``trackers`` place the helices; the seeds' zero-field flag reads the
    trackers of ``configuration`` (JSON text, or None). ``progress``, if
    given, is called with the number of spills read by each piece.
    Returns (Validation, spills, unreadable origins, spills with an error
    record). TruthFileError for a truth file that cannot be read,
    SpillFileError for seeded spills that cannot, ValueError for a
    configuration that is not valid."""
    context = multiprocessing.get_context("fork")
    truth_pool = concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context) if jobs > 1 else None
    try:
        blocks = list(truth_blocks(truth_path, truth_pool, jobs))
    finally:
        if truth_pool is not None:
            truth_pool.shutdown(cancel_futures=True)
    truths = compare.concatenated(blocks, compare.TruthColumns) if blocks else compare.truth_columns([])
    del blocks
    index = compare.TruthIndex(truths)
    repeated = index.repeated()
    if repeated:
        raise truth.TruthFileError(f"{truth_path}:{repeated[0]}: the track of line {repeated[1]} again")
    _worker_state.update(index=index, trackers=trackers, table=compare.seed_table(configuration))
    pieces = sources.SourceList([source]).pieces(SPILLS_PER_PIECE, BYTES_PER_PIECE if jobs > 1 else None)
    pool = concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context) if jobs > 1 else None
    parts, spills, unreadable, error_spills = [], 0, [], 0
    try:
        for part, rows, read, origins, errors in _in_order(pool, _seeded_part, pieces, jobs):
            index.count(rows)
            parts.append(part)
            spills += read
            unreadable += origins
            error_spills += errors
            if progress:
                progress(read)
    finally:
        if pool is not None:
            pool.shutdown(cancel_futures=True)
        _worker_state.clear()
    return compare.combine(parts, index), spills, unreadable, error_spills
