"""Seeding the spills of a chunk in this process, natively: one call of
KELM._chunks per chunk, with Python's interpreter lock released meanwhile.

Each spill is seeded as the map's ``process`` would seed it, with its error
records made the same way. What the map cannot know is recorded under the
tool's name ("kelm-seed"): every seeded spill that carries an error record
also records where it was read ("read from FILE:LINE"); a line that is not
a spill is handed on as its text and gets back the run and spill numbers
its text still gives; a line above the maximum spill size, a line holding a
NUL character (the map would take the text before it for all of it), and a
ROOT entry that cannot be read become spills with an error record and
nothing else. While a spill is seeded, the framework log names its origin.

A chunk is seeded in one of two ways, each in one pass in C++.
``seed_chunk`` keeps the seeded spills as the output wants them (JSON lines
as one bytes object or TextBuffer, a SpillBatch of native spills for a ROOT file written
in this process, or nothing) in its SeededChunk, for the process that
writes the output. ``seed_into_part`` writes them into a part file of their
own (KELM.io.parts), for a worker of a run built from parts, and gives back
only their digest (KELM.execution.columns); a place of a JSON lines file is
read, seeded and written there by one native call. The seeding uses the
framework globals (the configuration) of this process: ``configure`` makes
them. InProcess is the executor (KELM.execution.protocol) that seeds chunks
here.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from typing import Any, NamedTuple, cast

from KELM import _chunks
from KELM.execution.columns import ChunkDigest
from KELM.execution.protocol import PartNotWritten
from KELM.execution.tally import ChunkTally
from KELM.io import compression, formats, parts, sources
from KELM.tool import PROGRAM

# What a SeededChunk keeps of its seeded spills: JSON lines (bytes, or a
# KELM._chunks.TextBuffer for the process that writes them: not copied, its
# memory serving a later chunk once released), native spills (a SpillBatch,
# for a KELM._chunks.RunFile of this process), or nothing.
KEEP_TEXT = "text"
KEEP_TEXT_BUFFER = "buffer"
KEEP_SPILLS = "spills"
KEEP_NOTHING = None
Keep = str | None

# A piece of work of KELM.io.sources.
Piece = sources.Place | sources.LineChunk | sources.EntryChunk
# What the native seeding gives: (origins, kept spills, digest columns,
# bare non-finite lines).
NativeSeeded = tuple[list[str] | None, Any, dict[str, Any], int]

# What begins the tool's note of where a spill with an error record was read.
ORIGIN_NOTE = _chunks.ORIGIN_NOTE


class SeededChunk(NamedTuple):
    """The seeded spills of a chunk: JSON lines (one bytes object or
    TextBuffer), a SpillBatch or None (None when they are in a part file), their
    ChunkDigest (or, from a worker told to tally, their ChunkTally), and
    the path of the part file that holds them (or None)."""

    chunk: Piece | None
    spills: Any
    digest: ChunkDigest | ChunkTally
    part: str | None


class FailedChunk(NamedTuple):
    """A chunk that could not be seeded on any try (a cluster gave up on
    it), and why, in one line: it comes out in its place, and its spills
    are missing from the output."""

    chunk: Piece
    reason: str


def configure(config_text: str) -> None:
    """Makes this process's framework globals from ``config_text``, as the
    seeding map's birth does (the first configuration stays until
    KELM.reset_configuration); ValueError for a bad configuration."""
    _chunks.configure(config_text)


def set_up_log(log_path: str | None) -> None:
    """The framework log of a seeding process: what the native side writes
    to standard output goes to the log, and the log, with every stack
    trace, to ``log_path`` when there is one (else warnings and errors to
    standard error). OSError if the log file cannot be opened."""
    import KELM

    KELM.native_output_to_log()
    if log_path:
        KELM.set_log_file(log_path)
        KELM.set_log_level("debug")


def _seed_entries(chunk: sources.EntryChunk, keep: Keep, non_finite: str) -> NativeSeeded:
    """The native seeding of a chunk of ROOT entries, read here from a file
    that is still the one whose entries were counted, before and after."""
    import ROOT

    sources.check_place_unchanged(chunk)
    copies: list[Any] = []
    entries: list[tuple[str, Any]] = []
    for origin, spill in sources.chunk_spills(chunk):
        if isinstance(spill, sources.UnreadableEntry):
            entries.append((origin, spill.reason))
            continue
        # The tree's object is read over by the next entry: each is copied,
        # and the copies live until the chunk is seeded.
        copies.append(ROOT.KELM.Data(spill))
        entries.append((origin, ROOT.addressof(copies[-1])))
    sources.check_place_unchanged(chunk)
    return cast(NativeSeeded, _chunks.seed_entries(entries, tool=PROGRAM, keep=keep, non_finite=non_finite))


def _native_seed(chunk: Piece, keep: Keep, non_finite: str, into: dict[str, Any] | None = None) -> NativeSeeded:
    """(origins, kept spills, digest columns, bare non-finite lines) of a
    chunk seeded by KELM._chunks; a place is written into the part file
    that ``into`` (the part keywords of seed_file) names, when given. The
    last counts the spills written as JSON lines (kept, or into the part)
    that hold a number written as a bare NaN, Infinity or -Infinity."""
    if isinstance(chunk, sources.Place):
        seeded = _chunks.seed_file(
            chunk.path,
            chunk.start,
            chunk.stop,
            chunk.first_line,
            chunk.max_spill_size,
            tool=PROGRAM,
            keep=keep,
            non_finite=non_finite,
            source=chunk.name,
            **(into or {}),
        )
        # Read from a file that is still the one the place was cut from.
        sources.check_place_unchanged(chunk)
        return cast(NativeSeeded, seeded)
    if isinstance(chunk, sources.LineChunk):
        return cast(
            NativeSeeded, _chunks.seed_lines(chunk.path, chunk.lines, tool=PROGRAM, keep=keep, non_finite=non_finite)
        )
    return _seed_entries(chunk, keep, non_finite)


def seed_chunk(chunk: Piece, keep: Keep, non_finite: str = "bare") -> SeededChunk:
    """The SeededChunk of a chunk (KELM.io.sources), its spills kept as
    ``keep`` says (KEEP_*; JSON lines with non-finite numbers in the form
    ``non_finite``, one of KELM.NON_FINITE_FORMS)."""
    origins, spills, columns, bare = _native_seed(chunk, keep, non_finite)
    return SeededChunk(chunk, spills, ChunkDigest(columns, origins, bare), None)


def seed_into_part(chunk: Piece, part: parts.PartTarget | None, non_finite: str = "bare") -> ChunkDigest:
    """Seeds ``chunk`` into the part file of ``part`` (a
    KELM.io.parts.PartTarget; None: into no file) and returns the chunk's
    ChunkDigest: what a worker of a run built from parts does with each
    piece of work. The part is written beside its name and renamed into
    place once complete, so that a piece seeded again replaces it whole.
    A part named .jsonl.gz is written gzip-compressed. PartNotWritten,
    naming the cause, when it cannot be written."""
    if part is None:
        # Seeded here: its digest itself.
        return cast(ChunkDigest, seed_chunk(chunk, KEEP_NOTHING, non_finite).digest)
    root = part.kind == formats.ROOT_SUFFIX
    # A compressed part is compressed from the seeded text, never read back.
    compressed = formats.is_compressed_output(part.path)
    try:
        with parts.PartWriter(part) as path:
            if isinstance(chunk, sources.Place) and not compressed:
                into: dict[str, Any] = {"part": path}
                if root:
                    into.update(configuration=_chunks.configuration(), trees=part.trees, compression=part.compression)
                origins, _, columns, bare = _native_seed(chunk, KEEP_NOTHING, non_finite, into)
            else:
                origins, written, columns, bare = _native_seed(chunk, KEEP_SPILLS if root else KEEP_TEXT, non_finite)
                _write_part(path, part, compression.compress(written) if compressed else written)
    except OSError as error:
        raise PartNotWritten(str(error)) from None
    return ChunkDigest(columns, origins, bare)


def _write_part(path: str, part: parts.PartTarget, spills: Any) -> None:
    """Writes seeded ``spills`` (JSON lines, or a SpillBatch for a ROOT
    file of the trees the PartTarget ``part`` says, recording the
    configuration in use) into the new file ``path``."""
    if part.kind == formats.ROOT_SUFFIX:
        run_file = _chunks.RunFile(path, _chunks.configuration(), part.trees, part.compression)
        run_file.write(spills)
        run_file.close()
    else:
        with open(path, "xb") as stream:
            stream.write(spills)


def part_target(parts: parts.PartsFolder | None, index: int) -> parts.PartTarget | None:
    """The PartTarget of the run's index-th piece of work in ``parts`` (a
    KELM.io.parts.PartsFolder), or None without parts."""
    return parts.part(index) if parts is not None else None


def assembly_of(folder: parts.PartsFolder | None) -> parts.Assembly:
    """The Assembly of ``folder``, a PartsFolder being assembled into its
    output, which has the workers place the parts."""
    return cast(parts.Assembly, cast(parts.PartsFolder, folder).assembly)


def seeded_in_part(chunk: Piece, digest: ChunkDigest | ChunkTally, part: parts.PartTarget | None) -> SeededChunk:
    """The SeededChunk of ``chunk`` seeded into ``part`` (a PartTarget, or
    None), whose ChunkDigest (or ChunkTally) is ``digest``."""
    return SeededChunk(chunk, None, digest, part.path if part is not None else None)


class InProcess:
    """The executor that seeds every chunk here, one after another, keeping
    each chunk's spills as ``keep`` says (see seed_chunk), or, given
    ``parts`` (a KELM.io.parts.PartsFolder), writing each into its part;
    see KELM.execution.protocol."""

    def __init__(self, keep: Keep, non_finite: str = "bare", parts: parts.PartsFolder | None = None) -> None:
        self._keep = keep
        self._non_finite = non_finite
        self._parts = parts

    def seeded_chunks(self, chunks: Iterable[Piece], stop: Callable[[], bool]) -> Iterator[SeededChunk]:
        """SeededChunks of ``chunks``, until ``stop()`` is true."""
        for index, chunk in enumerate(chunks):
            if stop():
                return
            if self._parts is None:
                yield seed_chunk(chunk, self._keep, self._non_finite)
            else:
                part = part_target(self._parts, index)
                yield seeded_in_part(chunk, seed_into_part(chunk, part, self._non_finite), part)

    def close(self) -> None:
        """Nothing to end."""
