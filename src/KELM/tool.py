"""The tool's name, its exit codes and the two failures that end a command
with one of them (CommandError, RunFailed), which its commands, runs,
workers and error records share.

Exit codes:
    0    every spill seeded (or the command did all it was asked)
    1    a run that could not finish (an I/O error, a worker that died)
    2    a usage or input-file error: nothing was done
    3    some spills carry error records; all were still written
    130  interrupted (SIGINT); 143 terminated (SIGTERM)
"""

import contextlib
import os
import sys

PROGRAM = "kelm-seed"

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_SPILL_ERRORS = 3
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 143


class CommandError(Exception):
    """A failure that ends a command with a one-line message and exit code 2."""


class RunFailed(Exception):
    """A run that cannot go on: one line, exit code 1. ``keep`` tells
    whether what was written so far is kept as partial output."""

    def __init__(self, message, keep):
        super().__init__(message)
        self.keep = keep


def first_line(error: BaseException) -> str:
    """The first line of an exception's text, or its type's name."""
    lines = str(error).strip().splitlines()
    return lines[0] if lines else type(error).__name__


def plural(count: int, word: str) -> str:
    """``count`` and ``word``, with an s unless the count is one."""
    return f"{count} {word}" + ("" if count == 1 else "s")


@contextlib.contextmanager
def standard_error_dropped():
    """Context manager: what is written to the process's standard error
    (descriptor 2, as native libraries write their own messages) is dropped
    while it is active; the tool reports the fault in one line of its own."""
    sys.stderr.flush()
    saved = os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    os.close(null)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
