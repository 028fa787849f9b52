"""Seeds against their truth, read in pieces: the truth file in blocks of
lines, each turned into numpy columns (compare.TruthColumns), no dict kept
per track, and appended to files (TruthOnDisk); then the seeded file in
pieces of work (KELM.io.sources), each turned into seed columns and
matched against the true tracks of its own spills by the names of the
tracks (compare.match_block), so that only the figures of the matched
seeds stay, in files too (compare.Figures). With ``jobs`` above 1 the
blocks and pieces are read in as many worker processes, forked, and their
results are taken in input order: the report is the same as with one.

What this reader offers besides ``validate``: ``truth_blocks`` (the
TruthColumns of a truth file, plain or gzip, block by block, every line
checked as KELM.validation.truth checks it, in worker processes when asked)
and TruthOnDisk (truth columns kept in files, rows of given spills found
by searching).
"""

from __future__ import annotations

import collections
import concurrent.futures
import multiprocessing
import os
from collections.abc import Callable, Generator, Iterator, Mapping, Sequence
from typing import Any, TypeVar, cast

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

_Item = TypeVar("_Item")
_Result = TypeVar("_Result")


def _records_block(path: str, lines: Sequence[tuple[int, bytes]]) -> compare.TruthColumns:
    """The TruthColumns of the numbered track ``lines`` of the truth file
    ``path``, each line read and checked by KELM.validation.truth."""
    records = []
    for number, line in lines:
        record = truth.parse_line(path, number, line)
        truth.check_track(path, number, record)
        records.append(record)
    return compare.truth_columns(records, [number for number, _ in lines])


def _truth_block(path: str, lines: Sequence[tuple[int, bytes]]) -> compare.TruthColumns:
    """The TruthColumns of the numbered track ``lines`` of the truth file
    ``path``, read by the native reader; from the first line it refuses on,
    as _records_block reads them, which names the fault of a bad line (the
    lines before it are good: the native reader takes only good ones)."""
    import numpy as np

    from KELM import _chunks

    refused, columns = _chunks.truth_columns(lines)
    if columns is None:
        parts = [_truth_block(path, lines[:refused]), _records_block(path, lines[refused:])]
        return cast("compare.TruthColumns", compare.concatenated(parts, compare.TruthColumns))
    *integers, state, fit = (
        np.frombuffer(column, np.int64 if k < 8 else np.float64) for k, column in enumerate(columns)
    )
    return compare.TruthColumns._make([*integers, state.reshape(-1, 5), fit.reshape(-1, 5)])


def _blocks_of_lines(lines: Iterator[tuple[int, bytes]]) -> Iterator[list[tuple[int, bytes]]]:
    """The numbered track lines ``lines`` (the header taken) in blocks."""
    block: list[tuple[int, bytes]] = []
    for numbered in lines:
        block.append(numbered)
        if len(block) == TRUTH_LINES_PER_BLOCK:
            yield block
            block = []
    if block:
        yield block


def header_and_lines(path: str) -> tuple[dict[str, Any], Generator[tuple[int, bytes], None, None]]:
    """(the header of the truth file ``path``, its track lines still to
    read): the file is read once, so that a pipe can be read too.
    TruthFileError for a file whose first line is no header."""
    lines = truth.numbered_lines(path)
    first = next(lines, None)
    if first is None:
        raise truth.TruthFileError(f"{path}: empty, not a truth file")
    try:
        return truth.check_header(path, *first), lines
    except truth.TruthFileError:
        lines.close()
        raise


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


def _counter(pool: concurrent.futures.Executor | None, jobs: int) -> sources.LineCounter | None:
    """The LineCounter of the workers of ``pool`` (None, this process's,
    without one): the ranges of a file are counted in PIECES_PER_WORKER
    tasks per worker, each of consecutive ranges, all handed out at once,
    and read back in order, so that no process reads the whole file to
    cut it."""
    if pool is None:
        return None

    def counted(name: str, path: str, ranges: list[tuple[int, int]], end: int) -> Iterator[sources.LineRange]:
        each = max(-(-len(ranges) // (PIECES_PER_WORKER * jobs)), 1)
        batches = [ranges[first : first + each] for first in range(0, len(ranges), each)]
        futures = [pool.submit(sources.counted_lines, name, path, batch, end) for batch in batches]
        for future in futures:
            yield from future.result()

    return counted


def _places(path: str, counted: sources.LineCounter | None = None) -> Iterator[sources.Place] | None:
    """Places of about TRUTH_BYTES_PER_PLACE bytes of the plain truth file
    ``path``, their lines found by ``counted`` (see
    KELM.io.sources.JsonLinesSource.places), for workers that read them
    themselves; None for a file that cannot be read by places (a gzip
    stream, a pipe)."""
    source = sources.JsonLinesSource(path, sources.DEFAULT_MAX_SPILL_SIZE)
    if not source.has_places:
        return None
    with open(path, "rb") as stream:
        if compression.is_compressed(stream.peek(len(compression.GZIP_MAGIC))):
            return None
    return source.places(TRUTH_BYTES_PER_PLACE, counted=counted)


def _in_order(
    pool: concurrent.futures.Executor | None,
    function: Callable[[_Item], _Result],
    items: Iterator[_Item],
    jobs: int,
) -> Iterator[_Result]:
    """function(item) of each item in order, in ``pool`` when given, with
    at most PIECES_PER_WORKER * jobs in flight."""
    if pool is None:
        for item in items:
            yield function(item)
        return
    waiting: collections.deque[concurrent.futures.Future[_Result]] = collections.deque()
    for item in items:
        waiting.append(pool.submit(function, item))
        if len(waiting) >= PIECES_PER_WORKER * jobs:
            yield waiting.popleft().result()
    while waiting:
        yield waiting.popleft().result()


def truth_blocks(
    path: str,
    lines: Generator[tuple[int, bytes], None, None],
    pool: concurrent.futures.Executor | None = None,
    jobs: int = 1,
) -> Iterator[compare.TruthColumns]:
    """The TruthColumns of the truth file ``path``, block after block, from
    its track ``lines`` (header_and_lines), read in ``pool`` when given; a
    plain regular file is read by places, each worker reading its own.
    TruthFileError, naming the line, as KELM.validation.truth.read_truth."""
    places = _places(path, _counter(pool, jobs))
    if places is None:
        yield from _in_order(pool, _TruthTask(path), _blocks_of_lines(lines), jobs)
        return
    lines.close()
    yield from _in_order(pool, _TruthTask(path, by_place=True), places, jobs)


class _TruthTask:
    def __init__(self, path: str, by_place: bool = False) -> None:
        self.path = path
        self.by_place = by_place

    def __call__(self, piece: Any) -> compare.TruthColumns:
        """The TruthColumns of ``piece``: a sources.Place when by_place, else
        a block of numbered lines."""
        lines = _place_lines(piece) if self.by_place else piece
        if self.by_place and piece.start == 0:
            # The header, checked before the places were handed out.
            lines = lines[1:]
        return _truth_block(self.path, lines)


# The truth columns a run keeps on disk, and what a worker forked for the
# seeds holds: where they are, the trackers and the configuration (set
# before the fork), and its seed table (made by the worker itself).
_TRUTH_FIELDS = compare.TruthColumns._fields
_worker_state: dict[str, Any] = {}


def _spill_keys(run: Any, spill: Any) -> Any:
    """(run, spill) as one number that sorts as the pair does (each taken
    as 32 bits: the numbers of a seed's spill)."""
    import numpy as np

    low, high = -(1 << 31), (1 << 31) - 1
    return np.clip(run, low, high).astype(np.int64) * (1 << 32) + (np.clip(spill, low, high).astype(np.int64) - low)


class TruthOnDisk:
    """The truth columns of a run, appended block by block to files in
    ``folder``, in file order; whether the tracks come spill after spill
    (their (run, spill) never decreasing), which lets a block of seeds find
    its tracks by searching; the tracks of the last spill so far, whose
    names a track of the next block may repeat."""

    def __init__(self, folder: str) -> None:
        self.folder = folder
        self.rows = 0
        self.in_spill_order = True
        self._last_key: int | None = None
        self._last_spill: compare.TruthColumns | None = None

    def _path(self, field: str) -> str:
        return os.path.join(self.folder, f"truth.{field}")

    def add(self, block: compare.TruthColumns, path: str) -> None:
        """Appends ``block`` of the truth file ``path``; TruthFileError
        for a track named twice in one spill."""
        import numpy as np

        keys = _spill_keys(block.run, block.spill)
        if keys.size:
            ordered = bool(np.all(keys[1:] >= keys[:-1])) and (self._last_key is None or keys[0] >= self._last_key)
            self.in_spill_order &= ordered
            near = block
            if self._last_spill is not None:
                near = compare.concatenated([self._last_spill, block], compare.TruthColumns)
            repeated = compare.TruthIndex(near).repeated()
            if repeated:
                raise truth.TruthFileError(f"{path}:{repeated[0]}: the track of line {repeated[1]} again")
            near_keys = _spill_keys(near.run, near.spill)
            tail = near_keys == keys[-1]
            self._last_key = int(keys[-1])
            self._last_spill = compare.TruthColumns(*(np.asarray(column)[tail] for column in near))
        for field, column in zip(_TRUTH_FIELDS, block):
            with open(self._path(field), "ab") as stream:
                np.ascontiguousarray(column).tofile(stream)
        with open(self._path("key"), "ab") as stream:
            keys.tofile(stream)
        self.rows += len(block.run)

    def rows_between(self, low: int, high: int) -> tuple[int, int]:
        """The rows [start, stop) whose spill keys lie in [low, high]."""
        import numpy as np

        if not self.rows:
            return 0, 0
        keys = np.memmap(self._path("key"), dtype=np.int64, mode="r")
        return int(np.searchsorted(keys, low, "left")), int(np.searchsorted(keys, high, "right"))

    def read(self, start: int = 0, stop: int | None = None) -> compare.TruthColumns:
        """The TruthColumns of the rows [start, stop)."""
        import numpy as np

        stop = self.rows if stop is None else stop
        columns = []
        for field in _TRUTH_FIELDS:
            width = 5 if field in ("state", "fit") else 1
            dtype = np.float64 if width == 5 else np.int64
            if not self.rows:
                columns.append(np.zeros((0, 5) if width == 5 else 0, dtype))
                continue
            values = np.memmap(self._path(field), dtype=dtype, mode="r")
            part = np.array(values[start * width : stop * width])
            columns.append(part.reshape(-1, 5) if width == 5 else part)
        return compare.TruthColumns(*columns)


def _truth_of(seeds: compare.SeedColumns) -> tuple[compare.TruthIndex, int]:
    """(TruthIndex of the true tracks the seeds may name, the row of its
    first track in the truth): those of the seeds' spills when the truth
    comes spill after spill, else all."""
    from KELM.seeds import NO_TRACK

    on_disk: TruthOnDisk = _worker_state["truth"]
    with_track = seeds.track_list != NO_TRACK
    start, stop = 0, on_disk.rows
    if on_disk.in_spill_order:
        keys = _spill_keys(seeds.run[with_track], seeds.spill[with_track])
        start, stop = on_disk.rows_between(int(keys.min()), int(keys.max())) if keys.size else (0, 0)
    return compare.TruthIndex(on_disk.read(start, stop)), start


def _seeded_part(piece: Any) -> tuple[compare.Part, Any, int, list[str], int]:
    """(Part, truth row of each matched seed, spills, unreadable origins,
    spills with an error record) of a piece of the seeded file."""
    if isinstance(piece, sources.Place):
        read = compare.read_place(piece, _worker_state["configuration"])
    else:
        if "table" not in _worker_state:
            _worker_state["table"] = compare.seed_table(_worker_state["configuration"])
        read = compare.read_piece(piece, _worker_state["table"])
    index, start = _truth_of(read.seeds)
    rows = index.find(read.seeds)
    part = compare.match_block(read.seeds, index, _worker_state["trackers"], rows)
    return part, rows[rows >= 0] + start, read.spills, read.unreadable, read.error_spills


def validate(
    source: Any,
    truth_path: str,
    truth_lines: Generator[tuple[int, bytes], None, None],
    trackers: Sequence[Mapping[str, Any]],
    configuration: str | None,
    folder: str,
    jobs: int = 1,
    progress: Callable[[int], object] | None = None,
) -> tuple[compare.Validation, int, list[str], int]:
    """The Validation of the seeds of the spill source ``source``
    (KELM.io.sources) against the truth file ``truth_path``, whose track
    lines ``truth_lines`` are still to read (header_and_lines) and whose
    header's ``trackers`` place the helices; the seeds' zero-field flag reads the
    trackers of ``configuration`` (JSON text, or None). ``progress``, if
    given, is called with the number of spills read by each piece.
    Returns (Validation, spills, unreadable origins, spills with an error
    record). The truth columns and the figures of the matched seeds are
    kept in files in ``folder`` (which the Validation reads its pulls
    from: remove it once done with them). TruthFileError
    for a truth file that cannot be read, SpillFileError for seeded spills
    that cannot, ValueError for a configuration that is not valid."""
    import numpy as np

    context = multiprocessing.get_context("fork")
    on_disk = TruthOnDisk(folder)
    truth_pool = concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context) if jobs > 1 else None
    try:
        for block in truth_blocks(truth_path, truth_lines, truth_pool, jobs):
            on_disk.add(block, truth_path)
    finally:
        if truth_pool is not None:
            truth_pool.shutdown(cancel_futures=True)
    if not on_disk.in_spill_order:
        # Tracks that do not come spill after spill may repeat a name
        # anywhere: all of them are looked at once.
        repeated = compare.TruthIndex(on_disk.read()).repeated()
        if repeated:
            raise truth.TruthFileError(f"{truth_path}:{repeated[0]}: the track of line {repeated[1]} again")
    _worker_state.update(truth=on_disk, trackers=trackers, configuration=configuration)
    pool = concurrent.futures.ProcessPoolExecutor(jobs, mp_context=context) if jobs > 1 else None
    pieces = sources.SourceList([source]).pieces(SPILLS_PER_PIECE, BYTES_PER_PIECE, counted=_counter(pool, jobs))
    seeds_of_truth = np.zeros(on_disk.rows, dtype=np.int32)
    figures = compare.Figures(folder)
    counts: dict[str, int] = {}
    spills, unreadable, error_spills = 0, [], 0
    try:
        for part, rows, read, origins, errors in _in_order(pool, _seeded_part, pieces, jobs):
            np.add.at(seeds_of_truth, rows, 1)
            compare.add_counts(counts, part.counts)
            figures.add(part.figures)
            spills += read
            unreadable += origins
            error_spills += errors
            if progress:
                progress(read)
        if not counts:
            empty = compare.empty_seeds()
            counts = compare.match_block(empty, compare.TruthIndex(on_disk.read(0, 0)), trackers, empty.run).counts
        # The figures are summed up by the workers too, each task reading
        # the columns it needs from the folder.
        found = compare.combine(counts, figures, seeds_of_truth, pool.map if pool is not None else map)
    finally:
        if pool is not None:
            pool.shutdown(cancel_futures=True)
        _worker_state.clear()
    return found, spills, unreadable, error_spills
