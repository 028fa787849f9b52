"""Sources of spills: JSON lines files (or standard input) and ROOT files
written by kelm-seed.

Sources hand out their spills in chunks: small picklable descriptions that
``chunk_spills`` turns into the spills themselves, in the process that seeds
them, each with its origin ("FILE:LINE" or "FILE entry N"). A line is handed
on as it was read (bytes), so that text which is not JSON still reaches the
map, which turns it into a spill with an error record. A line longer than
the source's maximum spill size is not read at all: it is handed on as an
OversizedLine, which becomes a spill with an error record. A tree entry
that ROOT cannot read is handed on as an UnreadableEntry, likewise.

A JSON lines input may be gzip-compressed, which its first bytes tell
(KELM.io.compression); one whose first lines are recognisably no spills is
refused (KELM.io.lookalike): a regular file when it is opened, a stream
(which can be read only once) when its first chunk is read.
"""

import collections
import contextlib
import os
import re
import stat
import sys
import threading
import time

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
# How long opening a FIFO waits for a writer, and how often it looks
# whether it should give up.
FIFO_WAIT_SECONDS = 10.0
_FIFO_POLL_SECONDS = 0.05
_FIFO_UNBLOCK_SECONDS = 1.0
# The names of a descriptor of this process.
_DESCRIPTOR_NAME = re.compile(r"/(?:dev|proc/self)/fd/([0-9]+)")

OversizedLine = collections.namedtuple("OversizedLine", "length limit run_number spill_number")
OversizedLine.__doc__ = (
    "A line longer than the maximum spill size: its length and the limit in bytes, and the "
    "run and spill numbers its text gives (None where it gives none that fits 32 bits; see "
    "KELM._chunks.SpillNumbers)."
)
UnreadableEntry = collections.namedtuple("UnreadableEntry", "reason")
UnreadableEntry.__doc__ = "A tree entry ROOT could not read, and why."


class NotSpills(SpillFileError):
    """An input whose first lines are recognisably something else than
    spills (``looks_like`` says what)."""

    def __init__(self, name, looks_like):
        super().__init__(f"cannot seed {name}: it looks like {looks_like}")
        self.looks_like = looks_like


def _refuse_lookalike(name, head):
    """NotSpills when the bytes ``head``, the start of the input ``name``,
    are recognisably no spills."""
    described = lookalike.looks_like(head)
    if described is not None:
        raise NotSpills(name, described)


def _never():
    return False


class WaitInterrupted(SpillFileError):
    """The wait for a writer of the FIFO ``path`` was interrupted."""

    def __init__(self, path):
        super().__init__(f"cannot read {path}: interrupted while waiting for a writer")
        self.path = path


def _open_fifo(path, interrupted):
    """A binary stream of the FIFO ``path``, once a writer has opened it:
    SpillFileError when none has in FIFO_WAIT_SECONDS, WaitInterrupted
    when ``interrupted()`` turns true first. The open itself waits in a
    thread of its own, where nothing can interrupt it; giving up ends it by
    opening the FIFO for writing for a moment."""
    opened = []

    def open_for_reading():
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


def _sniff(path, interrupted):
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


def _head(stream):
    """The first bytes of a binary stream, as many as tell what it holds."""
    try:
        return stream.read(lookalike.HEAD_BYTES)
    except compression.CompressedDataError:
        # Seeding reads it to where it breaks, and says so there.
        return b""


def _open_once(path, fifo, interrupted):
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


def _kind_of(head):
    """What a spill file starting with the bytes ``head`` is."""
    return ROOT_SUFFIX if head == ROOT_FILE_MAGIC else JSON_LINES_SUFFIX


def open_source(path, max_spill_size=DEFAULT_MAX_SPILL_SIZE, interrupted=_never):
    """The source of spills in ``path`` ("-": JSON lines on standard input):
    a ROOT file written by this package, or else a JSON lines file, whose
    lines above ``max_spill_size`` bytes are refused. A FIFO is waited for
    until a writer opens it, FIFO_WAIT_SECONDS at most, and while
    ``interrupted()`` is false. Raises SpillFileError when it cannot be
    read. ROOT is not loaded here."""
    if path == STANDARD_STREAM:
        stream = open(sys.stdin.fileno(), "rb", closefd=False)  # noqa: SIM115 (the source closes it)
        magic = stream.peek(len(compression.GZIP_MAGIC))[: len(compression.GZIP_MAGIC)]
        return JsonLinesSource(path, max_spill_size, stream, compression.is_compressed(magic))
    try:
        kind, compressed, stream = _sniff(path, interrupted)
    except OSError as error:
        raise describe_os_error(path, "read", error) from None
    if kind == JSON_LINES_SUFFIX:
        return JsonLinesSource(path, max_spill_size, stream, compressed)
    if stream is not None:
        stream.close()
        raise SpillFileError(f"cannot read {path}: ROOT reads a ROOT file only from a regular file, not from a pipe")
    return RootSource(path)


def open_sources(paths, max_spill_size=DEFAULT_MAX_SPILL_SIZE, interrupted=_never):
    """A SourceList of the sources in ``paths`` (see open_source), read in
    the order given. Standard input can be among them once."""
    if paths.count(STANDARD_STREAM) > 1:
        raise SpillFileError("cannot read standard input ('-') twice in one run")
    return SourceList([open_source(path, max_spill_size, interrupted) for path in paths])


class SourceList:
    """Spills of several sources, one after the other: a run over several
    input files. ``is_root`` tells whether any of them is a ROOT file (which
    ``open`` must check, loading ROOT, before it hands out chunks)."""

    def __init__(self, sources):
        self.sources = sources
        self.is_root = any(source.is_root for source in sources)

    @property
    def names(self):
        """The sources' names, in order."""
        return [source.name for source in self.sources]

    def open(self):
        """Opens every source (see their ``open``)."""
        for source in self.sources:
            source.open()

    def count(self):
        """About the number of spills of all sources (see their ``count``);
        None when one of them cannot be counted."""
        counts = [source.count() for source in self.sources]
        return None if None in counts else sum(counts)

    def chunks(self, size):
        """The chunks of each source in turn; a chunk never spans two."""
        for source in self.sources:
            yield from source.chunks(size)


class LineChunk(collections.namedtuple("LineChunk", "path lines")):
    """Spills of a JSON lines source: (line number, bytes or OversizedLine)."""

    def describe(self):
        return f"{self.path} lines {self.lines[0][0]}-{self.lines[-1][0]}"

    def __len__(self):
        return len(self.lines)


class EntryChunk(collections.namedtuple("EntryChunk", "path start stop")):
    """Spills of a ROOT source: tree entries start to stop - 1."""

    def describe(self):
        return f"{self.path} entries {self.start}-{self.stop - 1}"

    def __len__(self):
        return self.stop - self.start


class JsonLinesSource:
    """Spills of a JSON lines file (or of standard input), one per line
    that is not blank; lines above ``max_spill_size`` bytes are skipped
    unread and handed on as OversizedLine. ``stream``, when given, is the
    file already open (a pipe, say), which is read instead of ``path``;
    ``compressed``: the file is gzip-compressed, and its lines are those
    of the decompressed text."""

    is_root = False

    def __init__(self, path, max_spill_size, stream=None, compressed=False):
        self.path = path
        self.max_spill_size = max_spill_size
        self.name = STANDARD_INPUT_NAME if path == STANDARD_STREAM else path
        self.compressed = compressed
        self._given = stream

    def open(self):
        """Nothing to open: lines are read as chunks are asked for."""

    def configuration(self):
        """None: JSON lines record no configuration."""
        return None

    def count(self):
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

    def _stream(self):
        stream = self._given if self._given is not None else open(self.path, "rb")  # noqa: SIM115 (closed by chunks)
        return compression.decompressed(stream) if self.compressed else stream

    def _skip_rest(self, stream, head):
        """Reads past the rest of a refused line, keeping only its length and
        its run and spill numbers; returns the OversizedLine."""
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
        length -= head.endswith(b"\n")
        return OversizedLine(length, self.max_spill_size, numbers.run_number, numbers.spill_number)

    def chunks(self, size):
        """LineChunks of up to ``size`` spills, in file order. NotSpills
        before the first chunk of a stream whose first lines are no
        spills; SpillFileError for a read that fails (compressed data cut
        short, say), after the chunks before it."""
        try:
            yield from self._chunks(size)
        except OSError as error:
            raise describe_os_error(self.name, "read", error) from None

    def _chunks(self, size):
        lines = []
        limit = self.max_spill_size + 1
        # Only a stream is looked at here: a regular file was when it was opened.
        unchecked = self._given is not None
        with self._stream() as stream:
            number = 0
            while line := stream.readline(limit):
                number += 1
                if len(line) == limit and not line.endswith(b"\n"):
                    lines.append((number, self._skip_rest(stream, line)))
                else:
                    line = line.strip()
                    if not line:
                        continue
                    lines.append((number, line))
                if unchecked and len(lines) == min(size, lookalike.HEAD_LINES):
                    self._check_head(lines)
                    unchecked = False
                if len(lines) == size:
                    yield LineChunk(self.name, lines)
                    lines = []
        if unchecked:
            self._check_head(lines)
        if lines:
            yield LineChunk(self.name, lines)

    def _check_head(self, lines):
        if all(isinstance(line, bytes) for _, line in lines):
            _refuse_lookalike(self.name, b"\n".join(line for _, line in lines))


class RootSource:
    """Spills of a ROOT file written by this package, one per tree entry.
    ``open`` (which loads ROOT) checks the file and counts its entries."""

    is_root = True

    def __init__(self, path):
        self.path = self.name = path
        self._entries = None

    def open(self):
        """Checks that the file is a readable spill file; SpillFileError,
        naming it, if not."""
        with _open_tree(self.path) as tree:
            self._entries = tree.GetEntries()

    def count(self):
        """Number of spills in the file."""
        if self._entries is None:
            self.open()
        return self._entries

    def configuration(self):
        """The configuration the file records that its seeds were made with
        (JSON text, every default filled in), or None for a file that
        records none. SpillFileError, as ``open``, for a file that is not a
        readable spill file."""
        import ROOT

        opened = _open_tree(self.path)
        with opened:
            record = opened.file.Get(CONFIGURATION_NAME)
            return str(record.GetTitle()) if isinstance(record, ROOT.TNamed) else None

    def provenance(self):
        """The provenance the file records (JSON text), or None for a file
        that records none; SpillFileError as ``open``."""
        import ROOT

        opened = _open_tree(self.path)
        with opened:
            record = opened.file.Get(PROVENANCE_NAME)
            return str(record.GetTitle()) if isinstance(record, ROOT.TNamed) else None

    def chunks(self, size):
        """EntryChunks of up to ``size`` entries, in file order."""
        entries = self.count()
        for start in range(0, entries, size):
            yield EntryChunk(self.path, start, min(start + size, entries))


def limited(chunks, spills):
    """The chunks, cut after the first ``spills`` spills (None: all)."""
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
                else EntryChunk(chunk.path, chunk.start, chunk.start + spills)
            )
        spills -= len(chunk)
        yield chunk


def chunk_spills(chunk):
    """(origin, spill) of each spill of a chunk: JSON text as bytes or an
    OversizedLine; or ``KELM::Data`` proxies of tree entries, each valid
    only until the next one is taken, or an UnreadableEntry."""
    if isinstance(chunk, LineChunk):
        for number, line in chunk.lines:
            yield f"{chunk.path}:{number}", line
        return
    with _open_tree(chunk.path) as tree:
        for entry in range(chunk.start, chunk.stop):
            yield f"{chunk.path} entry {entry}", _read_entry(tree, entry)


def _read_entry(tree, entry):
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

    def __init__(self, path):
        self.path = path
        self.file = None

    def __enter__(self):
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
        return tree

    def __exit__(self, *exc):
        self.file.Close()
        return False


class _ErrorsSilenced:
    """Context manager: ROOT's own messages, through its error handler or
    straight to standard error (the decompression's), are dropped while it
    is active; the run reports the fault in one line of its own."""

    def __init__(self, ROOT):
        self._ROOT = ROOT
        self._level = None
        self._dropped = standard_error_dropped()

    def __enter__(self):
        self._level = self._ROOT.gErrorIgnoreLevel
        self._ROOT.gErrorIgnoreLevel = self._ROOT.kFatal
        self._dropped.__enter__()

    def __exit__(self, *exc):
        self._dropped.__exit__(*exc)
        self._ROOT.gErrorIgnoreLevel = self._level
        return False
