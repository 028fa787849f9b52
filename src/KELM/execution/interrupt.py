"""Stopping a run at a spill boundary on SIGINT or SIGTERM.

While a StopRequest is active, the first SIGINT or SIGTERM is only noted:
the run asks ``requested`` between spills, finishes its output as partial
and exits with the signal's exit code. A second signal of either kind ends
the process at once, with that code, for a run that does not get to a
spill boundary (a stuck read of standard input, say): it removes the
temporary files of the outputs not yet finished, and says so in one line.
"""

from __future__ import annotations

import os
import signal
from types import FrameType, TracebackType
from typing import Literal, NoReturn, cast

from KELM.io import outputs
from KELM.tool import EXIT_INTERRUPTED, EXIT_TERMINATED, PROGRAM

EXIT_CODES: dict[int, int] = {signal.SIGINT: EXIT_INTERRUPTED, signal.SIGTERM: EXIT_TERMINATED}


class StopRequest:
    """Context manager: catches SIGINT and SIGTERM while active."""

    def __init__(self) -> None:
        self.signal: int | None = None
        self._previous: dict[int, signal._HANDLER] = {}

    def __enter__(self) -> StopRequest:
        for signum in EXIT_CODES:
            self._previous[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(
        self, error_type: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> Literal[False]:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        return False

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        if self.signal is not None:
            _stop_at_once(signum)
        self.signal = signum

    @property
    def requested(self) -> bool:
        """True once a signal has asked the run to stop."""
        return self.signal is not None

    @property
    def exit_code(self) -> int:
        """130 for SIGINT, 143 for SIGTERM (once a signal has come)."""
        return EXIT_CODES[cast(int, self.signal)]

    @property
    def name(self) -> str:
        """The signal's name, such as "SIGINT" (once a signal has come)."""
        return signal.Signals(cast(int, self.signal)).name


def _stop_at_once(signum: int) -> NoReturn:
    """Ends the process with the exit code of ``signum``, its unfinished
    outputs removed. The line goes straight to the descriptor: the signal
    may have come in the middle of a write to sys.stderr."""
    removed = outputs.discard_unfinished()
    line = f"{PROGRAM}: second signal ({signal.Signals(signum).name}): stopped at once"
    if removed:
        line += f"; not written: {', '.join(removed)}"
    os.write(2, (line + "\n").encode(errors="replace"))
    os._exit(EXIT_CODES[signum])
