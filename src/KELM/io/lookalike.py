"""What an input that holds no spill looks like, told from its first lines.

A JSON lines file of spills may have broken lines: those become spills with
error records, and the run goes on. But when none of the first lines is
even the wreck of a spill, and they are recognisably something else (the
truth file of a generated run, CSV or other plain text, binary data, one
JSON document over many lines), seeding would only turn every line into an
error record: the input is refused instead, with one line naming what it
looks like.
"""

import json
import re

# The first lines looked at, and how much of a file at most.
HEAD_LINES = 10
HEAD_BYTES = 64 << 10
# Members that only a spill document holds: a line that names one is taken
# for a spill, however broken.
_SPILL_MEMBER = re.compile(rb'"(?:daq_event_type|recon_events)"\s*:')
_TRUTH_FORMAT = "kelm-seed truth"
# Bytes no text file holds.
_CONTROL = re.compile(rb"[\x00-\x08\x0e-\x1a\x1c-\x1f]")


def head_lines(head: bytes) -> list[bytes]:
    """The first non-blank lines of the bytes ``head`` (up to HEAD_LINES),
    stripped; the last may be cut short."""
    lines = [line.strip() for line in head.split(b"\n")]
    return [line for line in lines if line][:HEAD_LINES]


def looks_like_spill(line: bytes) -> bool:
    """True when the bytes ``line`` name a member only a spill holds."""
    return _SPILL_MEMBER.search(line) is not None


def _is_truth_header(line: bytes) -> bool:
    try:
        record = json.loads(line)
    except ValueError:
        return False
    return isinstance(record, dict) and record.get("format") == _TRUTH_FORMAT


def _is_csv(lines: list[bytes]) -> bool:
    commas = [line.count(b",") for line in lines]
    return len(lines) > 1 and commas[0] > 0 and len(set(commas[:-1] or commas)) == 1


def looks_like(head: bytes) -> str | None:
    """What the file starting with the bytes ``head`` looks like when none of
    its first lines is a spill, e.g. "CSV text, not JSON lines";
    None when it may hold spills (an empty file too)."""
    lines = head_lines(head)
    if not lines:
        return None
    if lines[0] in (b"{", b"["):
        # No spill of JSON lines is a lone bracket: spills written with
        # indentation, say.
        return "one JSON document over several lines, not JSON lines (one spill per line)"
    if any(map(looks_like_spill, lines)):
        return None
    if _is_truth_header(lines[0]):
        return "the truth file of a generated run (kelm-seed generate), not spills"
    if _CONTROL.search(head):
        return "binary data, not JSON lines"
    try:
        head.decode("utf-8")
    except UnicodeDecodeError as error:
        # Only a character cut at the end of the head may be incomplete.
        if error.start < len(head) - 3:
            return "binary data, not JSON lines"
    if any(line[:1] in (b"{", b"[") for line in lines):
        # JSON values that are not spills, or spills broken past knowing:
        # each is told of with an error record.
        return None
    if _is_csv(lines):
        return "CSV text, not JSON lines"
    return "plain text, not JSON lines"
