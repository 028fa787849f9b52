"""Seeding the spills of a chunk with a map of this process.

A spill's text is read into a native spill first and that is handed to the
map: what the map gets is the fastest form it takes, and text that cannot
be read is known as such. Every seeded spill that carries an error record
also records, under "kelm-seed", where it was read ("read from FILE:LINE");
for a line that could not be read, the run and spill numbers its text still
gives are put back. A line above the maximum spill size, a line holding a
NUL character (the map would take the text before it for all of it), and a
ROOT entry that cannot be read become spills with an error record and
nothing else.

The result of a chunk is a SeededChunk: its origins, the seeded spills as
the output wants them (JSON text, native spills, or nothing) and their
digest (KELM.execution.columns), made in one pass over the native spills.
InProcess is the executor (KELM.execution.protocol) that seeds chunks here.
"""

import collections
import json

from KELM import data_from_json, data_to_json
from KELM.execution.columns import ChunkDigest
from KELM.io import formats, sources
from KELM.tool import PROGRAM

# What a SeededChunk keeps of each seeded spill.
KEEP_TEXT = "text"
KEEP_DATA = "data"
KEEP_NOTHING = None

ORIGIN_NOTE = "read from "
# The run and spill numbers of a spill are 32-bit integers.
_INT_LIMIT = 2**31

SeededChunk = collections.namedtuple("SeededChunk", "chunk origins spills digest")
SeededChunk.__doc__ = (
    "The seeded spills of a chunk: where each was read, each as JSON text or as a native "
    "spill (or None for each), and the ChunkDigest."
)

FailedChunk = collections.namedtuple("FailedChunk", "chunk reason")
FailedChunk.__doc__ = (
    "A chunk that could not be seeded on any try (a cluster gave up on it), and why, in one "
    "line: it comes out in its place, and its spills are missing from the output."
)


def make_map(config_text):
    """A seeding map born with ``config_text``; ValueError for a bad
    configuration."""
    from KELM import MapCppTrackerPRFullSeed

    seeding_map = MapCppTrackerPRFullSeed()
    seeding_map.birth(config_text)
    return seeding_map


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


def _error_spill(run_number, spill_number, message):
    document = {
        "daq_event_type": "",
        "run_number": run_number or 0,
        "spill_number": spill_number or 0,
        "recon_events": None,
        "errors": {PROGRAM: [message]},
    }
    return data_from_json(json.dumps(document))


def _known(number):
    return number if isinstance(number, int) and -_INT_LIMIT <= number < _INT_LIMIT else None


def _with_origin(data, origin, numbers=None):
    """``data`` with the origin note in its error record and, when given,
    the run and spill numbers of ``numbers``; and whether its numbers are
    known."""
    document = json.loads(data_to_json(data))
    if document is None:
        return data, False
    errors = document.get("errors") or {}
    errors.setdefault(PROGRAM, []).append(ORIGIN_NOTE + origin)
    document["errors"] = errors
    known = True
    if numbers is not None:
        for name in ("run_number", "spill_number"):
            number = _known(numbers.get(name))
            document[name] = number if number is not None else 0
            known = known and number is not None
    return data_from_json(json.dumps(document)), known


def _unread_line(message, run_number, spill_number):
    """(the error spill of a line that is not read, with the run and spill
    numbers its text gives, None where it gives none; whether both are
    known)."""
    run, number = _known(run_number), _known(spill_number)
    return _error_spill(run, number, message), run is not None and number is not None


def _has_errors(data):
    spill = data.GetSpill()
    return bool(spill) and not spill.GetErrors().empty()


def _set_log_origin(log, origin, spill, numbers):
    """Tells the framework log ``log`` (KELM::Squeak) where the spill about
    to be seeded comes from: ``origin`` and the run and spill numbers of
    the native ``spill``, or of ``numbers`` (its text's) when it could not
    be read."""
    if numbers is None:
        spill = spill.GetSpill()
        if spill:
            log.setOrigin(origin, spill.GetRunNumber(), spill.GetSpillNumber())
            return
    else:
        run, number = _known(numbers.get("run_number")), _known(numbers.get("spill_number"))
        if run is not None and number is not None:
            log.setOrigin(origin, run, number)
            return
    log.setOrigin(origin)


def seed_spill(seeding_map, origin, spill, log):
    """(seeded native spill, whether its run and spill numbers are known)
    of one spill as a chunk hands it out (see sources.chunk_spills); the
    framework log ``log`` (KELM::Squeak) names the spill's origin in what
    is written to it while the map seeds it."""
    if isinstance(spill, sources.OversizedLine):
        message = (
            f"{origin}: a line of {spill.length} bytes, above the maximum spill size of {spill.limit} "
            "bytes (--max-spill-size): not read"
        )
        return _unread_line(message, spill.run_number, spill.spill_number)
    if isinstance(spill, sources.UnreadableEntry):
        return _error_spill(None, None, f"{origin}: {spill.reason}"), False
    numbers = None
    if isinstance(spill, bytes) and b"\0" in spill:
        # The map would read the text before the NUL as if it were all.
        numbers = sources.numbers_in_text(spill)
        message = f"{origin}: a NUL character at byte {spill.index(0) + 1} of the line: not read"
        return _unread_line(message, numbers.get("run_number"), numbers.get("spill_number"))
    if isinstance(spill, bytes):
        try:
            spill = data_from_json(spill)
        except ValueError:
            # The map records why the text is not a spill.
            numbers = sources.numbers_in_text(spill)
    _set_log_origin(log, origin, spill, numbers)
    try:
        seeded = seeding_map.process(spill)
    finally:
        log.clearOrigin()
    if numbers is not None or _has_errors(seeded):
        return _with_origin(seeded, origin, numbers)
    return seeded, True


def seed_chunk(seeding_map, chunk, keep, non_finite="bare"):
    """The SeededChunk of a chunk, its spills kept as ``keep`` says (JSON
    text with non-finite numbers in the form ``non_finite``, one of
    KELM.NON_FINITE_FORMS; its digest counts the texts that hold one
    written bare)."""
    import ROOT

    to_text = ROOT.KELM.DataToJsonText
    form = getattr(ROOT.KELM.JsonNonFinite, non_finite)
    table = ROOT.KELM.SeedTable()
    log = ROOT.KELM.Squeak
    origins, spills, known = [], [], []
    for origin, spill in sources.chunk_spills(chunk):
        seeded, numbers_known = seed_spill(seeding_map, origin, spill, log)
        table.Append(seeded)
        origins.append(origin)
        known.append(numbers_known)
        spills.append(str(to_text(seeded, form)) if keep == KEEP_TEXT else seeded if keep == KEEP_DATA else None)
    bare = 0
    if keep == KEEP_TEXT and non_finite == "bare":
        bare = sum(map(formats.holds_bare_non_finite, spills))
    return SeededChunk(chunk, origins, spills, ChunkDigest(table, known, bare))


class InProcess:
    """The executor that seeds every chunk here, one after another, with
    ``seeding_map``, keeping each seeded spill as ``keep`` says (see
    seed_chunk); see KELM.execution.protocol."""

    def __init__(self, seeding_map, keep, non_finite="bare"):
        self._map = seeding_map
        self._keep = keep
        self._non_finite = non_finite

    def seeded_chunks(self, chunks, stop):
        """SeededChunks of ``chunks``, until ``stop()`` is true."""
        for chunk in chunks:
            if stop():
                return
            yield seed_chunk(self._map, chunk, self._keep, self._non_finite)

    def close(self):
        """Nothing to end: the map is the caller's."""
