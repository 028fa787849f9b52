"""Where the seeded chunks of a run go: the output file, the console (the
listing, the error lines, the progress bar), the plot, the log file and the
summary.

Every sink takes each seeded chunk with ``consume(seeded)`` (a
KELM.execution.seeding.SeededChunk) and is then finished once with
``finish(partial)``: as complete, or as what a run cut short keeps. A sink
that cannot go on raises RunFailed (KELM.cli.shared).
"""

import contextlib
import errno
import os
import sys

from KELM.cli.shared import RunFailed
from KELM.io import formats, outputs, writers
from KELM.tool import PROGRAM


class SpillFileSink:
    """The seeded spills' way out: a JSON lines or ROOT writer on the
    temporary file of an OutputFile, or JSON lines on standard output. A
    chunk's spills come as one bytes object of JSON lines or, for a ROOT
    file, as the native spills seeded in this process (a SpillBatch); JSON
    lines seeded elsewhere are read into spills for a ROOT file. ``trees``:
    the trees of a ROOT output (KELM.rootfile.TREES). ``provenance`` (JSON
    text), when given, goes with an output file: into a ROOT file, or
    beside JSON lines in a file of its own that takes its name with the
    output's."""

    def __init__(self, path, kind, trees="all", provenance=None):
        self.path = path
        self.root = kind == formats.ROOT_SUFFIX
        self.file = None
        self.sidecar = None
        self.provenance = provenance
        try:
            if path != formats.STANDARD_STREAM:
                self.file = outputs.OutputFile(path)
                if provenance is not None and not self.root:
                    from KELM.io.provenance import sidecar_path

                    self.sidecar = outputs.OutputFile(sidecar_path(path))
            if self.root:
                import KELM
                from KELM import _chunks

                self.writer = _chunks.RunFile(self.file.temporary, KELM.configuration() or "{}", trees)
            elif self.file is None:
                self.writer = writers.JsonLinesWriter(open(sys.stdout.fileno(), "wb", closefd=False))  # noqa: SIM115 (the writer closes it)
            else:
                self.writer = writers.JsonLinesWriter(writers.json_lines_stream(self.file))
        except OSError as error:
            self._discard()
            raise self._failure(error, keep=False) from None
        self.written = 0

    @property
    def name(self):
        return "standard output" if self.file is None else self.path

    def _failure(self, error, keep):
        cause = error.strerror or str(error)
        if self.file is not None:
            cause = self.file.in_target_words(cause).replace(f"cannot write {self.path}: ", "")
            if outputs.file_system_full(self.path):
                # ROOT's text says only how many bytes it could not write.
                cause = os.strerror(errno.ENOSPC)
        return RunFailed(f"cannot write {self.name}: {cause}", keep)

    def consume(self, seeded):
        """Writes the chunk's spills, in order."""
        try:
            if not self.root:
                self.writer.write_lines(seeded.spills)
            elif isinstance(seeded.spills, bytes):
                self.writer.write_json_lines(seeded.spills)
            else:
                self.writer.write(seeded.spills)
        except OSError as error:
            raise self._failure(error, keep=False) from None
        self.written += len(seeded.origins)

    def _write_provenance(self):
        if self.provenance is None or self.file is None:
            return
        if self.root:
            from KELM import _chunks

            # Gone (its folder removed, say): told as the system tells it.
            os.stat(self.file.temporary)
            _chunks.record_provenance(self.file.temporary, self.provenance)
            return
        with self.sidecar.open() as stream:
            stream.write(self.provenance.encode())

    def finish(self, partial):
        """Closes the file, records its provenance and gives both their
        names (``partial``: the partial names); returns the output's name.
        RunFailed if it cannot be finished."""
        try:
            self.writer.close()
            self._write_provenance()
        except OSError as error:
            self.abandon()
            raise self._failure(error, keep=False) from None
        if self.file is None:
            return self.name
        if partial:
            if self.sidecar is not None:
                self.sidecar.keep_partial()
            return self.file.keep_partial()
        try:
            committed = self.file.commit()
            if self.sidecar is not None:
                self.sidecar.commit()
            return committed
        except outputs.OutputChanged as error:
            # The output is kept under its partial name: its provenance beside it.
            if self.sidecar is not None:
                self.sidecar.keep_partial()
            raise RunFailed(str(error), keep=False) from None
        except OSError as error:
            # Its folder was removed, say: the file went with it.
            self._discard()
            raise self._failure(error, keep=False) from None

    def abandon(self):
        """Drops the file of a failed run."""
        with contextlib.suppress(OSError):
            self.writer.close()
        self._discard()

    def _discard(self):
        for output in (self.file, self.sidecar):
            if output is not None:
                output.discard()


def error_line(origin, spill):
    """The one line of standard error for a seeded spill (a SpillDigest)
    that carries an error record: where it was read, its run and spill,
    and the messages (without the note of where it was read, and without
    repeating the place in this program's own messages)."""
    from KELM.cli.report import numbers_text
    from KELM.execution.seeding import ORIGIN_NOTE

    own = f"{PROGRAM}: "
    messages = "; ".join(
        message.replace(f"{own}{origin}: ", own)
        for message in spill.errors
        if not message.startswith(own + ORIGIN_NOTE)
    )
    return f"{PROGRAM}: {origin}: {numbers_text(spill)}: {messages}"


class ConsoleSink:
    """What a person sees while the run goes on, spill by spill: one line on
    standard error (above the progress bar) for each spill that carries an
    error record, unless ``quiet``; the listing of its seeds on ``listing``
    (a stream, or None); the progress bar ``bar`` (a report.ProgressBar)."""

    def __init__(self, bar, listing, quiet):
        self.bar = bar
        self.listing = listing
        self.quiet = quiet
        self.spills = 0

    def consume(self, seeded):
        """Tells of the chunk's spills."""
        digest = seeded.digest
        for number, origin in enumerate(seeded.origins):
            self.spills += 1
            if digest.errors[number] and not self.quiet:
                self.bar.message(error_line(origin, digest.spill(number)))
            if self.listing is not None:
                self._list(digest.spill(number))
            self.bar.update(self.spills)

    def _list(self, spill):
        from KELM.cli import report

        try:
            self.listing.write("\n".join(report.spill_listing(self.spills, spill)) + "\n")
        except BrokenPipeError:
            raise
        except OSError as error:
            raise RunFailed(
                f"cannot write the listing to standard output: {error.strerror or error}", keep=False
            ) from None

    def finish(self, partial):
        """Takes the progress bar away."""
        self.bar.finish()


class PlotSink:
    """The page of seed histograms of KELM.cli.seedplot, drawn to ``path``
    once the run is complete (a run cut short draws none), with the
    ``provenance`` line at its foot."""

    def __init__(self, path, provenance):
        from KELM.cli import seedplot

        self.path = path
        self.provenance = provenance
        self.columns = seedplot.SeedColumns()

    def consume(self, seeded):
        """Gathers the chunk's seeds."""
        self.columns.add(seeded.digest)

    def finish(self, partial):
        """Draws the page unless ``partial``; returns its path, or None.
        RunFailed, leaving no file, if it cannot be written."""
        from KELM.cli import seedplot

        if partial:
            return None
        try:
            seedplot.plot_seeds(self.columns, self.path, provenance=self.provenance)
        except OSError as error:
            raise RunFailed(str(error), keep=False) from None
        return self.path


class LogSink:
    """The framework log of ``--log FILE``: written out after every chunk
    and at the end, so that a log that cannot be written (a full disk)
    stops the run with one line instead of losing the rest unsaid."""

    def __init__(self, path):
        self.path = path

    def consume(self, seeded):
        """Writes out what the log holds; RunFailed, keeping the output, if it cannot."""
        self._flush()

    def finish(self, partial):
        """Writes out what the log holds; RunFailed, keeping the output, if it cannot."""
        self._flush()

    def _flush(self):
        import KELM

        try:
            KELM.flush_log()
        except OSError as error:
            cause = os.strerror(errno.ENOSPC) if outputs.file_system_full(self.path) else error.strerror
            raise RunFailed(f"cannot write the log {self.path}: {cause}", keep=True) from None


class SummarySink:
    """The counts of the run (a report.Summary), printed to ``stream`` with
    the geometry the run seeded with and its rate over ``seconds``;
    ``json_output``: the run writes JSON lines (see report.Summary.lines)."""

    def __init__(self, stream, json_output=False):
        from KELM.cli import report

        self.stream = stream
        self.json_output = json_output
        self.summary = report.Summary()

    def consume(self, seeded):
        """Counts the chunk's spills."""
        self.summary.add(seeded.digest)

    def finish(self, partial, seconds=0.0):
        """Prints the summary."""
        import KELM
        from KELM.cli import report

        geometry = report.geometry_lines(KELM.configuration() or "{}")
        print("\n".join(self.summary.lines(seconds, geometry, self.json_output)), file=self.stream)
