"""Sources of spills: JSON lines files (or standard input) and ROOT files
written by kelm-seed.

Sources hand out their spills in pieces of work: small picklable
descriptions that ``chunk_spills`` turns into the spills themselves, in the
process that seeds them, each with its origin ("FILE:LINE" or "FILE entry
N"). A LineChunk carries its lines; a Place (a byte range of a JSON lines
file) and an EntryChunk (a range of tree entries) only say where the spills
are, for a process that can open the file to read them itself. A line is
handed on as it was read (bytes), so that text which is not JSON still
reaches the map, which turns it into a spill with an error record. A line
longer than the source's maximum spill size is not read at all: it is
handed on as an OversizedLine, which becomes a spill with an error record.
A tree entry that ROOT cannot read is handed on as an UnreadableEntry,
likewise.

A JSON lines input may be gzip-compressed, which its first bytes tell
(KELM.io.compression); one whose first lines are recognisably no spills is
refused (KELM.io.lookalike): a regular file when it is opened, a stream
(which can be read only once) when its first chunk is read.
"""

from __future__ import annotations

import collections
import contextlib
import io
import os
import re
import stat
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, BinaryIO, Literal, NamedTuple, cast

from KELM.io import compression, lookalike
from KELM.io.formats import (
    BRANCH_NAME,
    CONFIGURATION_NAME,
    JSON_LINES_SUFFIX,
    PROVENANCE_NAME,
    ROOT_FILE_MAGIC,
    ROOT_SUFFIX,
    SEED_TREE_NAME,
    STANDARD_INPUT_NAME,
    STANDARD_STREAM,
    TREE_NAME,
    SpillFileError,
    describe_os_error,
)
from KELM.tool import standard_error_dropped

# Blocks in which the rest of a refused line is skipped, and the count of a
# file's lines taken.
READ_BLOCK = 1 << 20
# Lines above this are refused unread, unless a source is given another
# limit: reading a spill costs several bytes of memory per byte of text
# (docs/kelm-seed.md).
DEFAULT_MAX_SPILL_SIZE = 64 << 20
# Blocks in which a file is read to find where its places' lines start and
# to count them: small enough to be counted while the read left them in the
# core's cache, and to be found soon after a place's first byte.
PLACE_BLOCK = 256 << 10
# bytes.count finds a file's line feeds at about 2.5 GB/s, numpy at about
# 6 GB/s once imported (about 50 ms): a process counts with bytes.count
# until it has counted this many bytes, then with numpy, so that a small
# input never imports it, and the process that counts the places of a
# large one for its workers spends less than half as long on it.
BYTES_BEFORE_NUMPY_COUNT = 64 << 20
_bytes_counted = 0
# How long opening a FIFO waits for a writer, and how often it looks
# whether it should give up.
FIFO_WAIT_SECONDS = 10.0
_FIFO_POLL_SECONDS = 0.05
_FIFO_UNBLOCK_SECONDS = 1.0
# The class of the spills of a ROOT file's branch.
SPILL_CLASS = "KELM::Data"
# The names of a descriptor of this process.
_DESCRIPTOR_NAME = re.compile(r"/(?:dev|proc/self)/fd/([0-9]+)")


class OversizedLine(NamedTuple):
    """A line longer than the maximum spill size: its length and the limit in bytes, and the
    run and spill numbers its text gives (None where it gives none that fits 32 bits; see
    KELM._chunks.SpillNumbers)."""

    length: int
    limit: int
    run_number: int | None
    spill_number: int | None


class UnreadableEntry(NamedTuple):
    """A tree entry ROOT could not read, and why."""

    reason: str


class FileIdentity(NamedTuple):
    """What tells a regular file from what it may become while a run reads it: its device and
    inode (replaced by a rename), its size (cut short, grown) and modification time (written to)."""

    device: int
    inode: int
    size: int
    mtime_ns: int


class NotSpills(SpillFileError):
    """An input whose first lines are recognisably something else than
    spills (``looks_like`` says what)."""

    def __init__(self, name: str, looks_like: str) -> None:
        super().__init__(f"cannot seed {name}: it looks like {looks_like}")
        self.looks_like = looks_like


def _refuse_lookalike(name: str, head: bytes) -> None:
    """NotSpills when the bytes ``head``, the start of the input ``name``,
    are recognisably no spills."""
    described = lookalike.looks_like(head)
    if described is not None:
        raise NotSpills(name, described)


def _never() -> bool:
    return False


class InputChanged(SpillFileError):
    """An input file that changed while the run read it."""


def identity_of(path: str) -> FileIdentity | None:
    """The FileIdentity of the regular file at ``path`` now, or None when
    it is none (a pipe, a device) or cannot be looked at."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    if not stat.S_ISREG(status.st_mode):
        return None
    return FileIdentity(status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)


def how_changed(path: str, identity: FileIdentity | None) -> str | None:
    """How the file at ``path``, whose FileIdentity was ``identity``, has
    changed since, in words; None when it has not (or had none)."""
    if identity is None:
        return None
    try:
        status = os.stat(path)
    except OSError:
        return "it was removed"
    if (status.st_dev, status.st_ino) != (identity.device, identity.inode):
        return "it was replaced by another file"
    if status.st_size < identity.size:
        return f"it was cut from {identity.size} to {status.st_size} bytes"
    if status.st_size > identity.size:
        return f"it grew from {identity.size} to {status.st_size} bytes"
    if status.st_mtime_ns != identity.mtime_ns:
        return "it was written to"
    return None


def change_error(name: str, how: str) -> InputChanged:
    """The InputChanged of the input ``name``, changed as ``how`` says."""
    return InputChanged(f"cannot read {name}: {how} while the run read it")


def check_place_unchanged(place: Place | EntryChunk) -> None:
    """InputChanged when the file of ``place`` (a Place, or an EntryChunk)
    is no longer the one its place was cut from: what its worker read of it
    may be a mix of both."""
    how = how_changed(place.path, place.identity)
    if how is not None:
        raise change_error(place.name, how)


class WaitInterrupted(SpillFileError):
    """The wait for a writer of the FIFO ``path`` was interrupted."""

    def __init__(self, path: str) -> None:
        super().__init__(f"cannot read {path}: interrupted while waiting for a writer")
        self.path = path


def _open_fifo(path: str, interrupted: Callable[[], bool]) -> io.BufferedReader:
    """A binary stream of the FIFO ``path``, once a writer has opened it:
    SpillFileError when none has in FIFO_WAIT_SECONDS, WaitInterrupted
    when ``interrupted()`` turns true first. The open itself waits in a
    thread of its own, where nothing can interrupt it; giving up ends it by
    opening the FIFO for writing for a moment."""
    opened: list[int | OSError] = []

    def open_for_reading() -> None:
        try:
            opened.append(os.open(path, os.O_RDONLY | os.O_CLOEXEC))
        except OSError as error:
            opened.append(error)

    waiting = threading.Thread(target=open_for_reading, name=f"open {path}", daemon=True)
    waiting.start()
    deadline = time.monotonic() + FIFO_WAIT_SECONDS
    waited = False
    try:
        while waiting.is_alive():
            waiting.join(_FIFO_POLL_SECONDS)
            if interrupted():
                raise WaitInterrupted(path)
            if time.monotonic() > deadline:
                raise SpillFileError(f"cannot read {path}: no writer opened the FIFO in {FIFO_WAIT_SECONDS:g} s")
        waited = True
    finally:
        if waiting.is_alive():
            # A FIFO this user cannot write leaves the thread waiting; it
            # ends with the process.
            with contextlib.suppress(OSError):
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC))
            waiting.join(_FIFO_UNBLOCK_SECONDS)
        if not waited and opened and isinstance(opened[0], int):
            os.close(opened[0])
    if isinstance(opened[0], OSError):
        raise opened[0]
    return open(opened[0], "rb")


def _sniff(path: str, interrupted: Callable[[], bool]) -> tuple[str, bool, io.BufferedReader | None]:
    """(the kind of the spill file ``path``: ROOT_SUFFIX or JSON_LINES_SUFFIX,
    whether it is gzip-compressed, the stream to read it from or None). A
    regular file is sniffed at its first bytes and read again later, from
    its start; a JSON lines file whose first lines are no spills is refused
    with NotSpills. Anything else (a pipe, a FIFO, a device) can be read
    only once: it is opened here, peeked at without taking a byte, and that
    stream is the one its source reads."""
    mode = os.stat(path).st_mode
    if stat.S_ISREG(mode):
        with open(path, "rb") as stream:
            magic = stream.read(len(ROOT_FILE_MAGIC))
            compressed = compression.is_compressed(magic)
            if _kind_of(magic) == JSON_LINES_SUFFIX:
                stream.seek(0)
                _refuse_lookalike(path, _head(compression.decompressed(stream) if compressed else stream))
        return _kind_of(magic), compressed, None
    stream = _open_once(path, stat.S_ISFIFO(mode), interrupted)
    magic = stream.peek(len(ROOT_FILE_MAGIC))[: len(ROOT_FILE_MAGIC)]
    return _kind_of(magic), compression.is_compressed(magic), stream


def _head(stream: BinaryIO) -> bytes:
    """The first bytes of a binary stream, as many as tell what it holds."""
    try:
        return stream.read(lookalike.HEAD_BYTES)
    except compression.CompressedDataError:
        # Seeding reads it to where it breaks, and says so there.
        return b""


def _open_once(path: str, fifo: bool, interrupted: Callable[[], bool]) -> io.BufferedReader:
    """A binary stream of ``path``, which is no regular file. A name of a
    descriptor this process holds (``<(command)`` gives /dev/fd/N) reads
    that descriptor: opening the pipe by name would wait for a writer, who
    may have written all and gone."""
    named = _DESCRIPTOR_NAME.fullmatch(path)
    if named:
        descriptor = int(named.group(1))
        with contextlib.suppress(OSError):
            if os.path.samestat(os.fstat(descriptor), os.stat(path)):
                return open(os.dup(descriptor), "rb")
    return _open_fifo(path, interrupted) if fifo else open(path, "rb")


def _kind_of(head: bytes) -> str:
    """What a spill file starting with the bytes ``head`` is."""
    return ROOT_SUFFIX if head == ROOT_FILE_MAGIC else JSON_LINES_SUFFIX


def open_source(
    path: str, max_spill_size: int = DEFAULT_MAX_SPILL_SIZE, interrupted: Callable[[], bool] = _never
) -> JsonLinesSource | RootSource:
    """The source of spills in ``path`` ("-": JSON lines on standard input):
    a ROOT file written by this package, or else a JSON lines file, whose
    lines above ``max_spill_size`` bytes are refused. A FIFO is waited for
    until a writer opens it, FIFO_WAIT_SECONDS at most, and while
    ``interrupted()`` is false. Raises SpillFileError when it cannot be
    read. ROOT is not loaded here."""
    if path == STANDARD_STREAM:
        standard_input = open(sys.stdin.fileno(), "rb", closefd=False)  # noqa: SIM115 (the source closes it)
        magic = standard_input.peek(len(compression.GZIP_MAGIC))[: len(compression.GZIP_MAGIC)]
        return JsonLinesSource(path, max_spill_size, standard_input, compression.is_compressed(magic), interrupted)
    try:
        kind, compressed, stream = _sniff(path, interrupted)
    except OSError as error:
        raise describe_os_error(path, "read", error) from None
    if kind == JSON_LINES_SUFFIX:
        return JsonLinesSource(path, max_spill_size, stream, compressed, interrupted)
    if stream is not None:
        stream.close()
        raise SpillFileError(f"cannot read {path}: ROOT reads a ROOT file only from a regular file, not from a pipe")
    return RootSource(path)


def open_sources(
    paths: Sequence[str], max_spill_size: int = DEFAULT_MAX_SPILL_SIZE, interrupted: Callable[[], bool] = _never
) -> SourceList:
    """A SourceList of the sources in ``paths`` (see open_source), read in
    the order given. Standard input can be among them once."""
    if paths.count(STANDARD_STREAM) > 1:
        raise SpillFileError("cannot read standard input ('-') twice in one run")
    return SourceList([open_source(path, max_spill_size, interrupted) for path in paths])


class SourceList:
    """Spills of several sources, one after the other: a run over several
    input files. ``is_root`` tells whether any of them is a ROOT file (which
    ``open`` must check, loading ROOT, before it hands out chunks)."""

    def __init__(self, sources: list[JsonLinesSource | RootSource]) -> None:
        self.sources = sources
        self.is_root = any(source.is_root for source in sources)

    @property
    def names(self) -> list[str]:
        """The sources' names, in order."""
        return [source.name for source in self.sources]

    def changed(self) -> InputChanged | None:
        """The InputChanged of the first source file that changed since it
        was opened, or None."""
        for source in self.sources:
            how = how_changed(source.path, source.identity)
            if how is not None:
                return change_error(source.name, how)
        return None

    def open(self) -> None:
        """Opens every source (see their ``open``)."""
        for source in self.sources:
            source.open()

    def count(self) -> int | None:
        """About the number of spills of all sources (see their ``count``);
        None when one of them cannot be counted."""
        counts = [source.count() for source in self.sources]
        return None if None in counts else sum(cast(list[int], counts))

    def chunks(self, size: int) -> Iterator[LineChunk | EntryChunk]:
        """The chunks of each source in turn; a chunk never spans two."""
        for source in self.sources:
            yield from source.chunks(size)

    def place_bytes(self) -> int:
        """The bytes of the sources that can be read by places."""
        return sum(source.size for source in self.sources if source.has_places)

    def pieces(
        self,
        spills: int,
        size: int | None = None,
        first_share: float | None = None,
        counted: LineCounter | None = None,
    ) -> Iterator[LineChunk | EntryChunk | Place]:
        """The pieces of work of each source in turn: Places of about
        ``size`` bytes of each source that can be read by places, when
        ``size`` is given, their lines found by ``counted`` (see
        JsonLinesSource.places), else chunks of up to ``spills`` spills.
        With ``first_share``, the run's first piece is that share of the
        size, as a first piece seeded alone must be."""
        first = True
        for source in self.sources:
            share = first_share if first else None
            pieces: Iterator[LineChunk | EntryChunk | Place]
            if size and source.has_places:
                pieces = source.places(size, _share_of(size, share), counted)
            else:
                pieces = source.chunks(spills, _share_of(spills, share))
            for piece in pieces:
                first = False
                yield piece


def _share_of(whole: int, share: float | None) -> int | None:
    """The ``share`` of ``whole``, at least 1; None without a share."""
    return max(1, int(whole * share)) if share else None


class LineChunk(collections.namedtuple("LineChunk", "path lines")):
    """Spills of a JSON lines source: (line number, bytes or OversizedLine)."""

    path: str
    lines: list[tuple[int, bytes | OversizedLine]]

    def describe(self) -> str:
        return f"{self.path} lines {self.lines[0][0]}-{self.lines[-1][0]}"

    def __len__(self) -> int:
        return len(self.lines)


class EntryChunk(collections.namedtuple("EntryChunk", "name path start stop identity", defaults=(None,))):
    """Spills of a ROOT source: tree entries start to stop - 1 of the file
    at ``path`` (absolute, for a process elsewhere; ``name`` is the file as
    the run names it). ``identity``: the FileIdentity of the file whose
    entries were counted (check_place_unchanged)."""

    name: str
    path: str
    start: int
    stop: int
    identity: FileIdentity | None

    def describe(self) -> str:
        return f"{self.name} entries {self.start}-{self.stop - 1}"

    def __len__(self) -> int:
        return self.stop - self.start


class Place(
    collections.namedtuple("Place", "name path start stop first_line lines max_spill_size identity", defaults=(None,))
):
    """Spills of a JSON lines file by their place, for a process that reads
    them itself: the ``lines`` lines (blank ones too) in bytes ``start`` to
    ``stop`` - 1 of the file at ``path`` (absolute; ``name`` is the file as
    the run names it), the first of them line ``first_line``; lines above
    ``max_spill_size`` bytes are refused unread. ``identity``: the
    FileIdentity of the file the place was cut from (check_place_unchanged)."""

    name: str
    path: str
    start: int
    stop: int
    first_line: int
    lines: int
    max_spill_size: int
    identity: FileIdentity | None

    def describe(self) -> str:
        return f"{self.name} lines {self.first_line}-{self.first_line + self.lines - 1}"

    def __len__(self) -> int:
        """Its lines: its spills, and the blank lines among them."""
        return self.lines


class JsonLinesSource:
    """Spills of a JSON lines file (or of standard input), one per line
    that is not blank; lines above ``max_spill_size`` bytes are skipped
    unread and handed on as OversizedLine. ``stream``, when given, is the
    file already open (a pipe, say), which is read instead of ``path``;
    ``compressed``: the file is gzip-compressed, and its lines are those
    of the decompressed text. Its chunks end early once ``interrupted()``
    is true, which is asked at least every READ_BLOCK bytes read."""

    is_root: Literal[False] = False

    def __init__(
        self,
        path: str,
        max_spill_size: int,
        stream: io.BufferedReader | None = None,
        compressed: bool = False,
        interrupted: Callable[[], bool] = _never,
    ) -> None:
        self.path = path
        self.max_spill_size = max_spill_size
        self.name = STANDARD_INPUT_NAME if path == STANDARD_STREAM else path
        self.compressed = compressed
        self._given = stream
        self._interrupted = interrupted
        self.identity = None if stream is not None or path == STANDARD_STREAM else identity_of(path)

    def open(self) -> None:
        """Nothing to open: lines are read as chunks are asked for."""

    def configuration(self) -> None:
        """None: JSON lines record no configuration."""
        return None

    def count(self) -> int | None:
        """About the number of spills: the lines of the file (blank lines
        too); None for standard input or a pipe, which can be read only
        once, and for a compressed file, which would have to be
        decompressed twice."""
        if self._given is not None or self.compressed:
            return None
        lines = 0
        last = b"\n"
        with open(self.path, "rb") as stream:
            while block := stream.read(READ_BLOCK):
                lines += block.count(b"\n")
                last = block[-1:]
        return lines + (last != b"\n")

    @property
    def has_places(self) -> bool:
        """True when the file can be read by places: a regular file, which
        other processes can open and read from anywhere (not standard input
        or a pipe), and not compressed (a gzip stream is read from its
        start only)."""
        if self._given is not None or self.compressed:
            return False
        try:
            return stat.S_ISREG(os.stat(self.path).st_mode)
        except OSError:
            return False

    @property
    def size(self) -> int:
        """The file's size in bytes."""
        return os.path.getsize(self.path)

    def _stream(self) -> io.BufferedReader:
        stream = self._given if self._given is not None else open(self.path, "rb")  # noqa: SIM115 (closed by chunks)
        return compression.decompressed(stream) if self.compressed else stream

    def chunks(self, size: int, first: int | None = None) -> Iterator[LineChunk]:
        """LineChunks of up to ``size`` spills (the first of up to ``first``,
        when given), in file order, until ``interrupted()``. NotSpills
        before the first chunk of a stream whose first lines are no
        spills; SpillFileError for a read that fails (compressed data cut
        short, say): at once in the first chunk, else after a last chunk
        of the lines read whole before the failure."""
        try:
            yield from self._chunks(size, first)
        except OSError as error:
            raise describe_os_error(self.name, "read", error) from None

    def _chunks(self, size: int, first: int | None) -> Iterator[LineChunk]:
        lines: list[tuple[int, bytes | OversizedLine]] = []
        wanted = first or size
        # Only a stream is looked at here: a regular file was when it was opened.
        unchecked = self._given is not None
        handed = False
        with self._stream() as stream:
            try:
                for numbered in _numbered_lines(stream, 1, self.max_spill_size, interrupted=self._interrupted):
                    lines.append(numbered)
                    if unchecked and len(lines) == min(wanted, lookalike.HEAD_LINES):
                        self._check_head(lines)
                        unchecked = False
                    if len(lines) == wanted:
                        yield LineChunk(self.name, lines)
                        lines, wanted, handed = [], size, True
            except OSError:
                # Every line read before the failure is whole: seeded, as
                # whatever chunks the run seeds in.
                if handed and lines:
                    yield LineChunk(self.name, lines)
                raise
        if unchecked:
            self._check_head(lines)
        if lines:
            yield LineChunk(self.name, lines)

    def _check_head(self, lines: list[tuple[int, bytes | OversizedLine]]) -> None:
        if all(isinstance(line, bytes) for _, line in lines):
            _refuse_lookalike(self.name, b"\n".join(cast(bytes, line) for _, line in lines))

    def _place(self, path: str, start: int, stop: int, first_line: int, lines: int) -> Place:
        return Place(self.name, path, start, stop, first_line, lines, self.max_spill_size, self.identity)

    def places(self, size: int, first: int | None = None, counted: LineCounter | None = None) -> Iterator[Place]:
        """Places of about ``size`` bytes each (the first of about ``first``,
        when given), in file order (see has_places). The file is cut at
        fixed offsets, without reading it: each place holds the lines that
        start in the bytes from its offset to the next, which ``counted``
        (count_lines_here by default; a pool's workers, say) finds and
        counts, each range on its own; a place's first line number is the
        sum of the lines before it."""
        path = os.path.abspath(self.path)
        end = self.identity.size if self.identity is not None else self.size
        first_line = 1
        for lines in (counted or count_lines_here)(self.name, path, cuts(end, size, first), end):
            if lines.stop > lines.start:
                yield self._place(path, lines.start, lines.stop, first_line, lines.lines)
                first_line += lines.lines


class LineRange(NamedTuple):
    """The lines of a file that start in a range of its bytes: they are in
    bytes ``start`` to ``stop`` - 1, and there are ``lines`` of them."""

    start: int
    stop: int
    lines: int


# What finds the LineRanges of the byte ranges (start, stop) of a file of
# ``end`` bytes, in their order: (its name, its absolute path, the ranges,
# ``end``) -> the LineRange of each.
LineCounter = Callable[[str, str, list[tuple[int, int]], int], Iterable[LineRange]]


def cuts(end: int, size: int, first: int | None = None) -> list[tuple[int, int]]:
    """The byte ranges (start, stop) of ``size`` bytes (the first of
    ``first``, when given) that cover bytes 0 to ``end`` - 1."""
    offsets = [0, *range(first or size, end, size)] if end else []
    return list(zip(offsets, [*offsets[1:], end]))


def count_lines_here(name: str, path: str, ranges: list[tuple[int, int]], end: int) -> Iterator[LineRange]:
    """The LineCounter of this process: each range read here in turn."""
    for start, stop in ranges:
        yield count_lines(name, path, start, stop, end)


def count_lines(name: str, path: str, start: int, stop: int, end: int) -> LineRange:
    """The LineRange of the lines of the file ``path`` (``name`` in
    messages), ``end`` bytes long, that start in bytes ``start`` to
    ``stop`` - 1: a line belongs to the range its first byte is in, so that
    the ranges of a file cut anywhere give each of its lines once. What
    is read is those lines, from the byte before them, and at most a
    block more. SpillFileError when the file cannot be read."""
    try:
        with open(path, "rb", buffering=0) as stream:
            begin = _line_start(stream, start, end)
            after = _line_start(stream, stop, end)
            return LineRange(begin, after, _lines_in(stream, begin, after, end))
    except OSError as error:
        raise describe_os_error(name, "read", error) from None


def _line_start(stream: io.FileIO, offset: int, end: int) -> int:
    """Where the first line that starts at or after ``offset`` starts in
    ``stream``, ``end`` bytes long (``end`` when none does)."""
    if offset <= 0 or offset >= end:
        return min(max(offset, 0), end)
    position = offset - 1
    stream.seek(position)
    while position < end:
        block = stream.read(min(PLACE_BLOCK, end - position))
        if not block:
            break
        feed = block.find(b"\n")
        if feed >= 0:
            return position + feed + 1
        position += len(block)
    return end


def _lines_in(stream: io.FileIO, start: int, stop: int, end: int) -> int:
    """The lines in bytes ``start`` to ``stop`` - 1 of ``stream``, ``end``
    bytes long, which start and end where lines do: its line feeds, and the
    last line of the file when no line feed ends it."""
    buffer = bytearray(min(PLACE_BLOCK, max(stop - start, 0)))
    feeds, position, ends_a_line = 0, start, True
    stream.seek(start)
    while position < stop:
        length = stream.readinto(memoryview(buffer)[: min(len(buffer), stop - position)])
        if not length:
            break
        feeds += _line_feeds(buffer, length)
        ends_a_line = buffer[length - 1] == ord("\n")
        position += length
    return feeds + (stop == end and not ends_a_line)


def _line_feeds(buffer: bytearray, length: int) -> int:
    """The line feeds in the first ``length`` bytes of ``buffer``."""
    global _bytes_counted
    if _bytes_counted < BYTES_BEFORE_NUMPY_COUNT:
        _bytes_counted += length
        return buffer.count(b"\n", 0, length)
    import numpy as np

    return int(np.count_nonzero(np.frombuffer(buffer, np.uint8, length) == ord("\n")))


def _numbered_lines(
    stream: BinaryIO, number: int, limit: int, length: int | None = None, interrupted: Callable[[], bool] = _never
) -> Iterator[tuple[int, bytes | OversizedLine]]:
    """(line number, bytes or OversizedLine) of each line of ``stream`` that
    is not blank, from line ``number`` on, to the end of the stream or of
    its next ``length`` bytes, or until ``interrupted()``, which is asked
    every READ_BLOCK bytes (a stream of blank lines holds no spill to stop
    at); a line above ``limit`` bytes is skipped unread, and handed on as
    an OversizedLine."""
    unasked = READ_BLOCK
    while length is None or length > 0:
        if unasked <= 0:
            if interrupted():
                return
            unasked = READ_BLOCK
        line = stream.readline(limit + 1)
        if not line:
            return
        if len(line) == limit + 1 and not line.endswith(b"\n"):
            refused, read = _skip_rest(stream, line, limit)
            yield number, refused
        else:
            read = len(line)
            line = line.strip()
            if line:
                yield number, line
        unasked -= read
        number += 1
        if length is not None:
            length -= read


def _skip_rest(stream: BinaryIO, head: bytes, limit: int) -> tuple[OversizedLine, int]:
    """Reads past the rest of a refused line, of which ``head`` was read,
    keeping only its length and its run and spill numbers; returns its
    OversizedLine and the bytes it took, newline included."""
    from KELM._chunks import SpillNumbers

    length = len(head)
    numbers = SpillNumbers()
    numbers.scan(head)
    while not head.endswith(b"\n"):
        head = stream.readline(READ_BLOCK)
        if not head:
            break
        length += len(head)
        numbers.scan(head)
    refused = OversizedLine(length - head.endswith(b"\n"), limit, numbers.run_number, numbers.spill_number)
    return refused, length


class RootSource:
    """Spills of a ROOT file written by this package, one per tree entry.
    ``open`` (which loads ROOT) checks the file and counts its entries."""

    is_root: Literal[True] = True
    # Its pieces are ranges of entries, which say where they are anyway.
    has_places: Literal[False] = False

    def __init__(self, path: str) -> None:
        self.path = self.name = path
        self._entries: int | None = None
        self.identity = identity_of(path)

    def open(self) -> None:
        """Checks that the file is a readable spill file; SpillFileError,
        naming it, if not."""
        with _open_tree(self.path) as tree:
            self._entries = tree.GetEntries()

    def count(self) -> int:
        """Number of spills in the file."""
        if self._entries is None:
            self.open()
        # Set by open.
        return cast(int, self._entries)

    def configuration(self) -> str | None:
        """The configuration the file records that its seeds were made with
        (JSON text, every default filled in), or None for a file that
        records none. SpillFileError, as ``open``, for a file that is not a
        readable spill file."""
        import ROOT

        opened = _open_tree(self.path)
        with opened:
            record = opened.file.Get(CONFIGURATION_NAME)
            return str(record.GetTitle()) if isinstance(record, ROOT.TNamed) else None

    def provenance(self) -> str | None:
        """The provenance the file records (JSON text), or None for a file
        that records none; SpillFileError as ``open``."""
        import ROOT

        opened = _open_tree(self.path)
        with opened:
            record = opened.file.Get(PROVENANCE_NAME)
            return str(record.GetTitle()) if isinstance(record, ROOT.TNamed) else None

    def chunks(self, size: int, first: int | None = None) -> Iterator[EntryChunk]:
        """EntryChunks of up to ``size`` entries (the first of up to
        ``first``, when given), in file order."""
        entries = self.count()
        path = os.path.abspath(self.path)
        start = 0
        for stop in [min(first, entries)] if first else []:
            yield EntryChunk(self.name, path, 0, stop, self.identity)
            start = stop
        for begin in range(start, entries, size):
            yield EntryChunk(self.name, path, begin, min(begin + size, entries), self.identity)


def limited(
    chunks: Iterable[LineChunk | EntryChunk | Place], spills: int | None
) -> Iterator[LineChunk | EntryChunk | Place]:
    """The chunks cut after the first ``spills`` spills (None: all, and
    then Places pass as well; a count needs LineChunks and EntryChunks,
    whose spills are known one by one)."""
    if spills is None:
        yield from chunks
        return
    for chunk in chunks:
        if spills <= 0:
            return
        if len(chunk) > spills:
            chunk = (
                LineChunk(chunk.path, chunk.lines[:spills])
                if isinstance(chunk, LineChunk)
                else EntryChunk(chunk.name, chunk.path, chunk.start, chunk.start + spills, chunk.identity)
            )
        spills -= len(chunk)
        yield chunk


def chunk_spills(chunk: LineChunk | EntryChunk | Place) -> Iterator[tuple[str, Any]]:
    """(origin, spill) of each spill of a piece of work: JSON text as bytes
    or an OversizedLine; or ``KELM::Data`` proxies of tree entries, each
    valid only until the next one is taken, or an UnreadableEntry."""
    if isinstance(chunk, LineChunk):
        for number, line in chunk.lines:
            yield f"{chunk.path}:{number}", line
        return
    if isinstance(chunk, Place):
        yield from _place_spills(chunk)
        return
    with _open_tree(chunk.path) as tree:
        for entry in range(chunk.start, chunk.stop):
            yield f"{chunk.name} entry {entry}", _read_entry(tree, entry)


def _place_spills(place: Place) -> Iterator[tuple[str, bytes | OversizedLine]]:
    # An input that cannot be read here is told as such (an OSError would
    # be taken for one of the writer's).
    try:
        with open(place.path, "rb") as stream:
            stream.seek(place.start)
            for number, line in _numbered_lines(
                stream, place.first_line, place.max_spill_size, place.stop - place.start
            ):
                yield f"{place.name}:{number}", line
    except OSError as error:
        raise describe_os_error(place.name, "read", error) from None


def spill_count(chunk: LineChunk | EntryChunk | Place) -> int:
    """The spills of a piece of work (a Place's are counted in its file:
    its blank lines are no spills)."""
    if isinstance(chunk, Place):
        return sum(1 for _ in _place_spills(chunk))
    return len(chunk)


def _read_entry(tree: Any, entry: int) -> Any:
    # A failed read leaves the branch object as it was, holding the entry
    # read before: only a positive byte count means this entry was read.
    import ROOT

    with _ErrorsSilenced(ROOT):
        read = tree.GetEntry(entry)
    if read <= 0:
        return UnreadableEntry("ROOT cannot read it (damaged file?)" if read < 0 else "ROOT read no data for it")
    return getattr(tree, BRANCH_NAME)


class _open_tree:
    """Context manager: the spill tree of a ROOT file, closed on exit.
    A file that is not a ROOT file, or that ROOT has to recover (it was
    not closed: cut short or damaged), is refused with SpillFileError."""

    def __init__(self, path: str) -> None:
        self.path = path
        # The ROOT file, while it is open.
        self.file: Any = None

    def __enter__(self) -> Any:
        import ROOT

        try:
            with _ErrorsSilenced(ROOT):
                self.file = ROOT.TFile.Open(self.path, "READ")
        except OSError:
            self.file = None
        if not self.file or self.file.IsZombie():
            raise SpillFileError(f"cannot read {self.path}: not a readable ROOT file")
        if self.file.TestBit(ROOT.TFile.kRecovered):
            self.file.Close()
            raise SpillFileError(f"cannot read {self.path}: the file was not closed properly (cut short or damaged)")
        tree = self.file.Get(TREE_NAME)
        if not tree or not isinstance(tree, ROOT.TTree) or not tree.GetBranch(BRANCH_NAME):
            # Asked before the file closes, which deletes what it gave.
            flat = not tree and bool(self.file.Get(SEED_TREE_NAME))
            self.file.Close()
            reason = f"no TTree '{TREE_NAME}' with a branch '{BRANCH_NAME}'"
            if flat:
                reason += " (a file of the flat trees only, written with --trees flat, holds no spills to read)"
            raise SpillFileError(f"cannot read {self.path}: {reason}")
        held = _branch_type(tree.GetBranch(BRANCH_NAME))
        if held != SPILL_CLASS:
            self.file.Close()
            raise SpillFileError(
                f"cannot read {self.path}: its TTree '{TREE_NAME}' has a branch '{BRANCH_NAME}' of {held}, "
                f"not of {SPILL_CLASS}"
            )
        return tree

    def __exit__(self, *exc: object) -> Literal[False]:
        self.file.Close()
        return False


def _branch_type(branch: Any) -> str:
    """The type a tree's branch holds: its class, or the type of its leaf
    (a number), or "no known type"."""
    held = str(branch.GetClassName())
    if held:
        return held
    leaves = branch.GetListOfLeaves()
    return str(leaves.At(0).GetTypeName()) if leaves.GetEntries() == 1 else "no known type"


class _ErrorsSilenced:
    """Context manager: ROOT's own messages, through its error handler or
    straight to standard error (the decompression's), are dropped while it
    is active; the run reports the fault in one line of its own."""

    def __init__(self, ROOT: Any) -> None:
        self._ROOT = ROOT
        self._level: Any = None
        self._dropped = standard_error_dropped()

    def __enter__(self) -> None:
        self._level = self._ROOT.gErrorIgnoreLevel
        self._ROOT.gErrorIgnoreLevel = self._ROOT.kFatal
        self._dropped.__enter__()

    def __exit__(self, *exc: Any) -> Literal[False]:
        self._dropped.__exit__(*exc)
        self._ROOT.gErrorIgnoreLevel = self._level
        return False
