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

The result of a chunk is a SeededChunk: its origins, the seeded spills as
the output wants them (JSON lines as one bytes object, a SpillBatch of
native spills for a ROOT file written in this process, or nothing) and
their digest (KELM.execution.columns), all made in one pass in C++. The
seeding uses the framework globals (the configuration) of this process:
``configure`` makes them. InProcess is the executor
(KELM.execution.protocol) that seeds chunks here.
"""

import collections

from KELM import _chunks
from KELM.execution.columns import ChunkDigest
from KELM.io import formats, sources
from KELM.tool import PROGRAM

# What a SeededChunk keeps of its seeded spills: JSON lines, native spills
# (a SpillBatch, for a KELM._chunks.RunFile of this process), or nothing.
KEEP_TEXT = "text"
KEEP_SPILLS = "spills"
KEEP_NOTHING = None

# What begins the tool's note of where a spill with an error record was read.
ORIGIN_NOTE = _chunks.ORIGIN_NOTE

SeededChunk = collections.namedtuple("SeededChunk", "chunk origins spills digest")
SeededChunk.__doc__ = (
    "The seeded spills of a chunk: where each was read, the spills as one bytes object of JSON "
    "lines, a SpillBatch or None, and the ChunkDigest."
)

FailedChunk = collections.namedtuple("FailedChunk", "chunk reason")
FailedChunk.__doc__ = (
    "A chunk that could not be seeded on any try (a cluster gave up on it), and why, in one "
    "line: it comes out in its place, and its spills are missing from the output."
)


def configure(config_text):
    """Makes this process's framework globals from ``config_text``, as the
    seeding map's birth does (the first configuration stays until
    KELM.reset_configuration); ValueError for a bad configuration."""
    _chunks.configure(config_text)


def set_up_log(log_path):
    """The framework log of a seeding process: what the native side writes
    to standard output goes to the log, and the log, with every stack
    trace, to ``log_path`` when there is one (else warnings and errors to
    standard error). OSError if the log file cannot be opened."""
    import KELM

    KELM.native_output_to_log()
    if log_path:
        KELM.set_log_file(log_path)
        KELM.set_log_level("debug")


def _seed_entries(chunk, keep, non_finite):
    """The native seeding of a chunk of ROOT entries, read here."""
    import ROOT

    copies, entries = [], []
    for origin, spill in sources.chunk_spills(chunk):
        if isinstance(spill, sources.UnreadableEntry):
            entries.append((origin, spill.reason))
            continue
        # The tree's object is read over by the next entry: each is copied,
        # and the copies live until the chunk is seeded.
        copies.append(ROOT.KELM.Data(spill))
        entries.append((origin, ROOT.addressof(copies[-1])))
    return _chunks.seed_entries(entries, tool=PROGRAM, keep=keep, non_finite=non_finite)


def seed_chunk(chunk, keep, non_finite="bare"):
    """The SeededChunk of a chunk (KELM.io.sources), its spills kept as
    ``keep`` says (KEEP_*; JSON lines with non-finite numbers in the form
    ``non_finite``, one of KELM.NON_FINITE_FORMS)."""
    if isinstance(chunk, sources.LineChunk):
        seeded = _chunks.seed_lines(chunk.path, chunk.lines, tool=PROGRAM, keep=keep, non_finite=non_finite)
    else:
        seeded = _seed_entries(chunk, keep, non_finite)
    origins, spills, columns = seeded
    bare = 0
    if keep == KEEP_TEXT and non_finite == "bare":
        bare = _bare_non_finite_lines(spills)
    return SeededChunk(chunk, origins, spills, ChunkDigest(columns, bare))


def _bare_non_finite_lines(lines):
    """The number of JSON lines (bytes) that hold a non-finite number written bare."""
    if not any(word.encode() in lines for word in formats.BARE_NON_FINITE_WORDS):
        return 0
    return sum(formats.holds_bare_non_finite(line.decode()) for line in lines.splitlines())


class InProcess:
    """The executor that seeds every chunk here, one after another, keeping
    each chunk's spills as ``keep`` says (see seed_chunk); see
    KELM.execution.protocol."""

    def __init__(self, keep, non_finite="bare"):
        self._keep = keep
        self._non_finite = non_finite

    def seeded_chunks(self, chunks, stop):
        """SeededChunks of ``chunks``, until ``stop()`` is true."""
        for chunk in chunks:
            if stop():
                return
            yield seed_chunk(chunk, self._keep, self._non_finite)

    def close(self):
        """Nothing to end."""
