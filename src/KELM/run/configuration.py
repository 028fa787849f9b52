"""The configuration of a run and the small JSON files a command reads: the
--config file (or the JSON object itself) and a Dask scheduler file, read
without loading ROOT; ``configure`` makes the framework globals of this
process from a configuration, as the seeding map's birth does."""

from __future__ import annotations

import json
import os
import stat
from typing import Any

from KELM.tool import CommandError, first_line

# How the framework's messages of a bad configuration begin, which the line
# of a command says in its own words.
FRAMEWORK_PREFIX = "Bad configuration: "
# A configuration is a few trackers, a scheduler file a few lines: a file
# longer than this is neither, and is not read to its end (it may have
# none, as /dev/zero).
MAX_CONFIGURATION_SIZE = 1 << 20


# A --config value that starts so is the configuration itself, not a file.
INLINE_CONFIGURATION_START = "{"
# How a message names a configuration given inline.
INLINE_CONFIGURATION_NAME = "(--config text)"


def configuration_name(path: str | None) -> str | None:
    """How a message names the configuration of --config ``path``: the
    file, or INLINE_CONFIGURATION_NAME for JSON text given inline; None
    for the defaults."""
    if path is not None and path.startswith(INLINE_CONFIGURATION_START):
        return INLINE_CONFIGURATION_NAME
    return path


def read_small_file(path: str, what: str, devices: bool = False) -> str:
    """The text of the small file ``path`` (``what`` names it in messages,
    such as "the configuration"): CommandError for one that cannot be read,
    is longer than MAX_CONFIGURATION_SIZE or is no regular file (nor, with
    ``devices``, a character device). Nothing is waited for: a FIFO is
    refused before a writer opens it, and a device gives what it holds at
    once (/dev/zero more than the limit, a terminal what was typed)."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        mode = os.fstat(descriptor).st_mode
        if not (stat.S_ISREG(mode) or (devices and stat.S_ISCHR(mode))):
            os.close(descriptor)
            raise CommandError(f"cannot read {what} {path}: not a regular file")
        with open(descriptor, encoding="utf-8") as stream:
            text = stream.read(MAX_CONFIGURATION_SIZE + 1)
    except (OSError, UnicodeDecodeError) as error:
        raise CommandError(f"cannot read {what} {path}: {getattr(error, 'strerror', None) or error}") from None
    if len(text) > MAX_CONFIGURATION_SIZE:
        kind = what.removeprefix("the ")
        raise CommandError(
            f"cannot read {what} {path}: longer than {MAX_CONFIGURATION_SIZE >> 20} MiB, which no {kind} is"
        )
    return text


def parse_json_text(text: str, where: str, kind: str) -> Any:
    """The JSON document ``text`` of ``where`` (such as "configuration
    c.json"), a ``kind`` such as "a configuration": CommandError "bad
    WHERE: ..." for text that is not JSON or is nested too deep for it."""
    try:
        return json.loads(text)
    except ValueError as error:
        raise CommandError(f"bad {where}: not JSON ({error})") from None
    except RecursionError:
        raise CommandError(f"bad {where}: nested too deep to be {kind}") from None


def read_configuration(path: str | None) -> tuple[str, dict[str, Any]]:
    """(text, parsed object) of the configuration in ``path`` (a file, or
    the JSON object itself when it starts with "{"), or of the empty
    configuration (the defaults) for None; CommandError for a file that
    cannot be read or text that is not a JSON object. ROOT is not
    loaded."""
    if path is None:
        text = "{}"
    elif path.startswith(INLINE_CONFIGURATION_START):
        text = path
    else:
        text = read_small_file(path, "the configuration", devices=True)
    name = configuration_name(path)
    config = parse_json_text(text, f"configuration {name}", "a configuration")
    if not isinstance(config, dict):
        raise CommandError(f"bad configuration {name}: not a JSON object")
    return text, config


def read_scheduler_file(path: str) -> Any:
    """The parsed scheduler file ``path`` of ``--dask FILE.json``, read as a
    configuration is, from a regular file only (no device either);
    CommandError when it cannot be."""
    text = read_small_file(path, "the scheduler file")
    return parse_json_text(text, f"scheduler file {path}", "a scheduler file")


def configure(text: str, path: str | None) -> None:
    """Makes this process's framework globals from the configuration
    ``text`` read from ``path``, as the seeding map's birth does, which
    checks it: a bad configuration is a CommandError, one line naming the
    file and the offending key."""
    import KELM
    from KELM.execution import seeding

    try:
        # The same check as birth's, whose message tells no place in our code.
        KELM.resolved_configuration(text)
        seeding.configure(text)
    except ValueError as error:
        message = first_line(error).removeprefix(FRAMEWORK_PREFIX)
        raise CommandError(f"bad configuration {configuration_name(path) or '(defaults)'}: {message}") from None


def load_configuration(path: str | None) -> tuple[str, dict[str, Any]]:
    """(text, parsed object) of the configuration in ``path``, with the
    framework globals made from it (see read_configuration and
    configure)."""
    text, config = read_configuration(path)
    configure(text, path)
    return text, config
