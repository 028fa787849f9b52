"""The truth file of a generated run: the true helix or line of every track
that ``kelm-seed generate`` made, and its true seed state at the seed plane.

JSON lines (docs/truth-format.md): a header line, then one line per track,
in the order of the spills, events and track lists. A track is named as a
seed names its track: run, spill, reconstructed event, track list
("helical_tracks" or "straight_tracks") and position in that list. A
gzip-compressed truth file is read as gzip-compressed spills are, known by
its first bytes.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
from collections.abc import Generator
from typing import TYPE_CHECKING, Any, cast

from KELM.io import compression, lookalike
from KELM.io.formats import ROOT_FILE_MAGIC, spill_file_base
from KELM.io.provenance import generated_run
from KELM.seeds import TrackList

if TYPE_CHECKING:
    import io

FORMAT = "kelm-seed truth"
VERSION = 1
SUFFIX = ".truth.jsonl"

# The words of the track lists: the names of TrackList.
HELICAL_LIST = TrackList.helical_tracks.name
STRAIGHT_LIST = TrackList.straight_tracks.name
# The number of state entries, by track list: (x, px, y, py, q/pz) and
# (x, dx/dz, y, dy/dz).
STATE_SIZES = {HELICAL_LIST: 5, STRAIGHT_LIST: 4}

# The members that name a track, in the order they are written.
KEY_MEMBERS = ("run_number", "spill_number", "event", "track_list", "track_index")


class TruthFileError(Exception):
    """A truth file that cannot be read or written; the message is one line
    naming the file (and the line)."""


def truth_path(spills_path: str | os.PathLike[str]) -> str:
    """The truth file written beside the spill file ``spills_path``:
    ``run7.jsonl``, ``run7.jsonl.gz`` and ``run7.root`` give
    ``run7.truth.jsonl``."""
    return spill_file_base(os.fspath(spills_path)) + SUFFIX


def header(run_number: int, spills: int, seed: int, trackers: list[dict[str, Any]]) -> dict[str, Any]:
    """The header line of a run of ``spills`` spills generated with
    ``seed``; ``trackers`` is the resolved configuration's tracker list.
    Past the format, the members are those that name the run in the
    provenance of its spills (KELM.io.provenance.generated_run)."""
    return {"format": FORMAT, "version": VERSION, **generated_run(run_number, spills, seed, trackers)}


def record_line(record: dict[str, Any]) -> str:
    """The line of a truth record (or header) as a truth file holds it."""
    return json.dumps(record, separators=(",", ":"), allow_nan=False) + "\n"


def track_key(record: dict[str, Any]) -> tuple[Any, ...]:
    """(run, spill, event, track list, position in the list) of a track record."""
    return tuple(record[member] for member in KEY_MEMBERS)


class TruthWriter:
    """Writes a truth file: the header, then track records (dicts), each on
    a line of its own."""

    def __init__(self, path: str, header_record: dict[str, Any]) -> None:
        self.path = path
        try:
            self._stream = open(path, "w", encoding="utf-8", newline="\n")  # noqa: SIM115 (closed by close())
        except OSError as error:
            raise TruthFileError(f"cannot write {path}: {error.strerror or error}") from None
        self.tracks = 0
        self._write(header_record)

    def _write(self, record: dict[str, Any]) -> None:
        self._write_text(record_line(record))

    def _write_text(self, text: str) -> None:
        try:
            self._stream.write(text)
        except OSError as error:
            # The file is left as it is, but not open: the caller has only
            # the error to handle.
            with contextlib.suppress(OSError):
                self._stream.close()
            raise TruthFileError(f"cannot write {self.path}: {error.strerror or error}") from None

    def write(self, record: dict[str, Any]) -> None:
        """Appends one track record."""
        self._write(record)
        self.tracks += 1

    def write_lines(self, lines: str, tracks: int) -> None:
        """Appends ``tracks`` track records given as their lines (record_line)."""
        self._write_text(lines)
        self.tracks += tracks

    def close(self) -> None:
        """Flushes and closes the file; TruthFileError if that fails."""
        try:
            self._stream.close()
        except OSError as error:
            raise TruthFileError(f"cannot write {self.path}: {error.strerror or error}") from None


def _is_integer(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value: object) -> bool:
    """True for a finite number that a double holds (an integer beyond a
    double's range is none)."""
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:
        return False


def _check_header(record: Any) -> str | None:
    if not isinstance(record, dict) or record.get("format") != FORMAT:
        return f'not a truth file (its first line has no "format": "{FORMAT}")'
    if record.get("version") != VERSION:
        return f"truth file version {record.get('version')!r}; this reader knows version {VERSION}"
    return None


def _check_track(record: Any) -> str | None:
    """The problem with a track record, or None."""
    if not isinstance(record, dict):
        return "expected an object"
    for member in KEY_MEMBERS:
        if member not in record:
            return f"{member}: missing"
    if not isinstance(record["track_list"], str) or record["track_list"] not in STATE_SIZES:
        return f'track_list: expected "{HELICAL_LIST}" or "{STRAIGHT_LIST}"'
    for member in ("run_number", "spill_number", "event", "track_index", "tracker_number"):
        if not _is_integer(record.get(member)):
            return f"{member}: expected an integer"
    if record["event"] < 0 or record["track_index"] < 0:
        return "event and track_index must be at least 0"
    size = STATE_SIZES[record["track_list"]]
    state = record.get("state")
    if not isinstance(state, list) or len(state) != size or not all(map(_is_number, state)):
        return f"state: expected {size} finite numbers"
    return None


def _open_binary(path: str) -> io.BufferedReader:
    """A binary stream of the lines of the truth file ``path``, decompressed
    when it is gzip-compressed. TruthFileError for a file that cannot be
    opened or that is a ROOT file."""
    try:
        stream = open(path, "rb")  # noqa: SIM115 (the caller closes it)
        magic = stream.peek(len(ROOT_FILE_MAGIC))[: len(ROOT_FILE_MAGIC)]
    except OSError as error:
        raise TruthFileError(f"cannot read {path}: {error.strerror or error}") from None
    if magic == ROOT_FILE_MAGIC:
        stream.close()
        raise TruthFileError(
            f"cannot read {path}: not a truth file: a ROOT file (a truth file is JSON lines, *{SUFFIX})"
        )
    return compression.decompressed(stream) if compression.is_compressed(magic) else stream


def numbered_lines(path: str) -> Generator[tuple[int, bytes], None, None]:
    """(line number, line without its newline) of each line of the truth file
    ``path`` that is not blank, decompressed if it is gzip-compressed.
    TruthFileError for a file that cannot be read."""
    stream = _open_binary(path)
    try:
        with stream:
            for number, line in enumerate(stream, 1):
                line = line.strip()
                if line:
                    yield number, line
    except OSError as error:
        raise TruthFileError(f"cannot read {path}: {error.strerror or error}") from None


def parse_line(path: str, number: int, line: bytes) -> Any:
    """The JSON value of line ``number`` of the truth file ``path``;
    TruthFileError, naming the line, for one that is no UTF-8 JSON."""
    try:
        return json.loads(line.decode("utf-8"))
    except UnicodeDecodeError:
        raise TruthFileError(f"{path}:{number}: not a truth file: not UTF-8 text (binary data?)") from None
    except ValueError as error:
        raise TruthFileError(f"{path}:{number}: not JSON ({error})") from None
    except RecursionError:
        raise TruthFileError(f"{path}:{number}: not JSON (nested too deeply)") from None


def check_header(path: str, number: int, line: bytes) -> dict[str, Any]:
    """The header record of the first line of a truth file; TruthFileError,
    saying what the line looks like instead, when it is no header."""
    if lookalike.looks_like_spill(line):
        raise TruthFileError(f"{path}:{number}: not a truth file: its first line is a spill, not a truth header")
    record = parse_line(path, number, line)
    problem = _check_header(record)
    if problem:
        raise TruthFileError(f"{path}:{number}: {problem}")
    return cast("dict[str, Any]", record)


def read_header(path: str) -> dict[str, Any]:
    """The header of the truth file ``path``; TruthFileError as read_truth."""
    for number, line in numbered_lines(path):
        return check_header(path, number, line)
    raise TruthFileError(f"{path}: empty, not a truth file")


def is_truth_file(path: str) -> bool:
    """True when ``path`` starts with the header of a truth file."""
    try:
        read_header(path)
    except TruthFileError:
        return False
    return True


def check_track(path: str, number: int, record: Any) -> None:
    """TruthFileError, naming the line, for a malformed track record."""
    problem = _check_track(record)
    if problem:
        raise TruthFileError(f"{path}:{number}: {problem}")


def read_truth(path: str) -> tuple[dict[str, Any], list[dict[str, Any]]]:
    """(header, track records) of the truth file ``path`` (plain or
    gzip-compressed JSON lines). TruthFileError, naming the line, for a
    file that is not one, a malformed record, or a track given twice."""
    header_record: dict[str, Any] | None = None
    records: list[dict[str, Any]] = []
    first_line: dict[tuple[Any, ...], int] = {}
    for number, line in numbered_lines(path):
        if header_record is None:
            header_record = check_header(path, number, line)
            continue
        record = parse_line(path, number, line)
        check_track(path, number, record)
        key = track_key(record)
        if key in first_line:
            raise TruthFileError(f"{path}:{number}: the track of line {first_line[key]} again")
        first_line[key] = number
        records.append(record)
    if header_record is None:
        raise TruthFileError(f"{path}: empty, not a truth file")
    return header_record, records
