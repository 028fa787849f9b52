"""The progress bar of a command on standard error: whether the options
(-q, --progress) ask for one, how long it waits before it shows, and the
bar itself."""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from typing import TextIO


def progress_wanted(args: argparse.Namespace) -> bool:
    """Whether the options of add_progress_options ask for a progress bar:
    never when quiet; by default when standard error is a terminal."""
    return not args.quiet and (sys.stderr.isatty() if args.progress is None else args.progress)


def progress_delay(args: argparse.Namespace) -> float:
    """Seconds the progress bar waits before it shows: a bar asked for
    shows at once, the default one only on runs that take a while."""
    return 1.0 if args.progress is None else 0.0


def _duration(time_left: float) -> str:
    seconds = math.ceil(time_left)
    minutes, seconds = divmod(seconds, 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours}:{minutes:02d}:{seconds:02d}" if hours else f"{minutes}:{seconds:02d}"


class ProgressBar:
    """A one-line progress bar on a terminal stream: spills done (of
    ``total``, when known), rate and time left. Redrawn at most ten times a
    second, shown only once the run has taken longer than ``delay`` seconds
    (0 shows it at once). ``enabled`` False draws nothing at all. Lines
    written through ``message`` go above it, never into it."""

    WIDTH = 30
    REDRAW_SECONDS = 0.1

    def __init__(self, stream: TextIO, total: int | None, delay: float = 1.0, enabled: bool = True) -> None:
        self.stream = stream
        self.total = total
        self.delay = delay
        self.enabled = enabled
        self.start = time.monotonic()
        self.last_draw: float | None = None
        self.drawn_width = 0

    def text(self, done: int, elapsed: float) -> str:
        """The bar for ``done`` spills after ``elapsed`` seconds."""
        rate = done / elapsed if elapsed > 0 else 0.0
        if not self.total:
            return f"{done} spills  {rate:.0f}/s"
        fraction = min(done / self.total, 1.0)
        filled = int(self.WIDTH * fraction)
        left = f"ETA {_duration((self.total - done) / rate)}" if rate > 0 and done < self.total else "ETA --:--"
        return (
            f"[{'#' * filled}{'.' * (self.WIDTH - filled)}] {done}/{self.total} spills "
            f"{fraction:4.0%}  {rate:.0f}/s  {left}"
        )

    def update(self, done: int) -> None:
        """Redraws the bar for ``done`` spills, when it is due."""
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.start < self.delay or (self.last_draw is not None and now - self.last_draw < self.REDRAW_SECONDS):
            return
        self.last_draw = now
        text = self.text(done, now - self.start)
        self.stream.write("\r" + text.ljust(self.drawn_width))
        self.drawn_width = len(text)
        self.stream.flush()

    def clear(self) -> None:
        """Removes the bar from its line, if it is drawn."""
        if self.drawn_width:
            self.stream.write("\r" + " " * self.drawn_width + "\r")
            self.stream.flush()
            self.drawn_width = 0

    def message(self, line: str) -> None:
        """Writes ``line`` on the stream, above the bar."""
        self.clear()
        print(line, file=self.stream)
        self.stream.flush()
        self.last_draw = None

    def finish(self) -> None:
        """Clears the bar for good."""
        self.clear()
        self.enabled = False


def same_terminal(first: TextIO, second: TextIO) -> bool:
    """True when both streams are the same terminal."""
    try:
        return (
            first.isatty() and second.isatty() and os.fstat(first.fileno()).st_rdev == os.fstat(second.fileno()).st_rdev
        )
    except (OSError, ValueError):
        return False
