"""Where the seeded chunks of a run go: the output file (written spill by
spill, or assembled from the parts the workers wrote), the console (the
listing, the error lines, the progress bar), the plot, the log file and the
summary.

Every sink takes each seeded chunk with ``consume(seeded)`` (a
KELM.execution.seeding.SeededChunk) and is then finished once with
``finish(partial)``: as complete, or as what a run cut short keeps. A sink
that cannot go on raises RunFailed (KELM.tool). The output sinks
also give the name of what they wrote, the spills ``written``, and
``abandon`` what a failed run leaves.
"""

from __future__ import annotations

import contextlib
import errno
import os
import queue
import sys
import threading
from collections.abc import Callable, Sequence
from typing import IO, TYPE_CHECKING, Any, BinaryIO, cast

from KELM.io import formats, outputs, parts, writers
from KELM.rootfile import DEFAULT_COMPRESSION_SETTING
from KELM.tool import PROGRAM, RunFailed

if TYPE_CHECKING:
    from KELM.execution.columns import ChunkDigest, SpillDigest
    from KELM.execution.seeding import FailedChunk, SeededChunk
    from KELM.execution.tally import ErrorSpill
    from KELM.io.outputs import OutputFile
    from KELM.io.sources import EntryChunk, LineChunk, Place
    from KELM.run.progress import ProgressBar

    # A piece of work of KELM.io.sources.
    Piece = Place | LineChunk | EntryChunk

# How often the wait for a merge looks up from it (for a signal).
MERGE_WAIT_SECONDS = 0.1


class SpillFileSink:
    """The seeded spills' way out: a JSON lines or ROOT writer on the
    temporary file of an OutputFile, or JSON lines on standard output. A
    chunk's spills come as JSON lines (bytes, or a KELM._chunks.TextBuffer
    for a JSON lines output) or, for a ROOT
    file, as the native spills seeded in this process (a SpillBatch); JSON
    lines seeded elsewhere are read into spills for a ROOT file. ``trees``:
    the trees of a ROOT output (KELM.rootfile.TREES); ``compression``: its
    ROOT compression setting (KELM.rootfile.compression_setting). ``provenance`` (JSON
    text), when given, goes with an output file: into a ROOT file, or
    beside JSON lines in a file of its own that takes its name with the
    output's."""

    def __init__(
        self,
        path: str,
        kind: str,
        trees: str = "all",
        provenance: str | None = None,
        compression: int = DEFAULT_COMPRESSION_SETTING,
    ) -> None:
        self.path = path
        self.root = kind == formats.ROOT_SUFFIX
        self.file: OutputFile | None = None
        self.sidecar: OutputFile | None = None
        self.provenance = provenance
        # A JSON lines writer, or a KELM._chunks.RunFile for a ROOT file.
        self.writer: Any
        try:
            self.file, self.sidecar = _output_files(path, provenance, self.root)
            # (A ROOT output is a file: standard output takes JSON lines only.)
            if self.file is None:
                self.writer = writers.JsonLinesWriter(open(sys.stdout.fileno(), "wb", closefd=False))  # noqa: SIM115 (the writer closes it)
            elif self.root:
                import KELM
                from KELM import _chunks

                self.writer = _chunks.RunFile(self.file.temporary, KELM.configuration() or "{}", trees, compression)
                # Written into the open file: never opened again to add it.
                if provenance is not None:
                    self.writer.record_provenance(provenance)
            else:
                self.writer = writers.JsonLinesWriter(writers.json_lines_stream(self.file))
        except OSError as error:
            _discard(self.file, self.sidecar)
            raise self._failure(error) from None
        self.written = 0

    @property
    def name(self) -> str:
        return "standard output" if self.file is None else self.path

    def _failure(self, error: OSError) -> RunFailed:
        return _write_failure(self.name, self.file, error)

    def consume(self, seeded: SeededChunk) -> None:
        """Writes the chunk's spills, in order."""
        try:
            if not self.root:
                self.writer.write_lines(seeded.spills)
            elif isinstance(seeded.spills, bytes):
                self.writer.write_json_lines(seeded.spills)
            else:
                self.writer.write(seeded.spills)
        except OSError as error:
            raise self._failure(error) from None
        self.written += len(seeded.digest)

    def finish(self, partial: bool, lost: Sequence[FailedChunk] = ()) -> str:
        """Closes the file, records its provenance and gives both their
        names (``partial``: the partial names); returns the output's name.
        RunFailed if it cannot be finished. (The chunks ``lost`` are not
        written: none of them is in the file.)"""
        return _finish_output(self, self.writer.close, self.root, partial, recorded=self.root)

    def abandon(self) -> None:
        """Drops the file of a failed run."""
        with contextlib.suppress(OSError):
            self.writer.close()
        _discard(self.file, self.sidecar)


def _write_failure(name: str, file: OutputFile | None, error: OSError) -> RunFailed:
    """The RunFailed of the OSError ``error`` while the output ``name`` was
    written on the OutputFile ``file`` (None: on standard output)."""
    cause = error.strerror or str(error) if file is None else outputs.failure_cause(error, file)
    return RunFailed(f"cannot write {name}: {cause}", keep=False)


def _output_files(path: str, provenance: str | None, root: bool) -> tuple[OutputFile | None, OutputFile | None]:
    """(the OutputFile of the output ``path``, the OutputFile of the
    provenance file beside it): (None, None) for standard output; no
    provenance file for a ROOT file, which holds its provenance, or without
    ``provenance``. OSError when one cannot be made."""
    if path == formats.STANDARD_STREAM:
        return None, None
    file = outputs.OutputFile(path)
    if provenance is None or root:
        return file, None
    from KELM.io.provenance import sidecar_path

    try:
        return file, outputs.OutputFile(sidecar_path(path))
    except OSError:
        file.discard()
        raise


def _discard(*files: OutputFile | None) -> None:
    """Discards the OutputFiles ``files`` (None: none)."""
    for file in files:
        if file is not None:
            file.discard()


def _record_provenance(provenance: str | None, root: bool, file: OutputFile, sidecar: OutputFile | None) -> None:
    """Records ``provenance`` (JSON text, or None) of the output written on
    the OutputFile ``file``: into the closed ROOT file, or into the
    OutputFile ``sidecar`` beside JSON lines. OSError on failure."""
    if provenance is None:
        return
    if root:
        from KELM import _chunks

        # Gone (its folder removed, say): told as the system tells it.
        os.stat(file.temporary)
        _chunks.record_provenance(file.temporary, provenance)
        return
    # Made beside JSON lines whenever there is provenance (_output_files).
    with cast("OutputFile", sidecar).open() as stream:
        stream.write(provenance.encode())


def _finish_output(
    sink: SpillFileSink | PartsSink, close: Callable[[], None], root: bool, partial: bool, recorded: bool = False
) -> str:
    """Finishes the output of ``sink`` (a SpillFileSink or PartsSink that
    does not keep its parts): ``close()`` ends its file, whose provenance
    is then recorded (``root``: into the ROOT file; ``recorded``: the file
    holds it already), and both get their names (``partial``: the partial
    names); returns the output's name. RunFailed, the output abandoned, if
    it cannot be finished."""
    try:
        close()
        if sink.file is not None and not recorded:
            _record_provenance(sink.provenance, root, sink.file, sink.sidecar)
    except OSError as error:
        sink.abandon()
        raise sink._failure(error) from None
    if sink.file is None:
        return sink.name
    return _named(sink.file, sink.sidecar, partial, sink._failure)


def _named(file: OutputFile, sidecar: OutputFile | None, partial: bool, failure: Callable[[OSError], RunFailed]) -> str:
    """Gives the finished OutputFile ``file`` and the OutputFile of its
    provenance ``sidecar`` (or None) their names (``partial``: the partial
    names) and returns the output's; RunFailed if it cannot (``failure``
    makes it of an OSError)."""
    if partial:
        if sidecar is not None:
            sidecar.keep_partial()
        return file.keep_partial()
    try:
        committed = file.commit()
        if sidecar is not None:
            sidecar.commit()
        return committed
    except outputs.OutputChanged as error:
        # The output is kept under its partial name: its provenance beside it.
        if sidecar is not None:
            sidecar.keep_partial()
        raise RunFailed(str(error), keep=False) from None
    except OSError as error:
        # Its folder was removed, say: the file went with it.
        _discard(file, sidecar)
        raise failure(error) from None


class PartsSink:
    """The output of a run whose workers wrote its parts (``folder``, a
    KELM.io.parts.PartsFolder), on the temporary file of an OutputFile for
    the output ``path`` of ``kind`` (or on standard output): JSON lines
    parts (gzip-compressed ones for a .jsonl.gz output, whose members
    follow one another) are placed at their offsets in the output, by the
    workers where the executor can (a KELM.io.parts.Assembly), as the chunks
    come in input order (onto standard output, appended here), and removed;
    ROOT parts are merged (KELM._chunks.RunFileMerger: their baskets copied
    as they are; no Python bridge of ROOT) in that order as they come, in a
    thread of their own, and removed, into a file of the ``trees`` of
    KELM.rootfile.TREES that records the configuration in use; by a worker
    where the executor has them merged there (the folder's ``merger``).
    ``provenance`` (JSON text), when given, goes into the ROOT file or
    beside the JSON lines, as SpillFileSink does. With ``keep``, the parts
    stay, and finishing makes the dataset OUT.parts of them, whose manifest
    holds the provenance. A signal that comes during the merge (``stop()``
    turns true) breaks it off: the output is not written."""

    def __init__(
        self,
        path: str,
        kind: str,
        folder: parts.PartsFolder,
        keep: bool,
        trees: str = "all",
        provenance: str | None = None,
        compression: int = DEFAULT_COMPRESSION_SETTING,
        stop: Callable[[], bool] = lambda: False,
    ) -> None:
        self.path = path
        self.stop = stop
        self.kind = kind
        self.folder = folder
        self.keep = keep
        self.trees = trees
        self.compression = compression
        self.provenance = provenance
        self.file: OutputFile | None = None
        self.sidecar: OutputFile | None = None
        self.merger: parts.Merge | None = None
        self.stream: IO[bytes] | None = None
        self.assembly: parts.Assembly | None = None
        self.kept: list[dict[str, Any]] = []
        self.written = 0
        if not keep:
            try:
                self.file, self.sidecar = _output_files(path, provenance, kind == formats.ROOT_SUFFIX)
                self._open()
            except OSError as error:
                _discard(self.file, self.sidecar)
                raise self._failure(error) from None

    def _open(self) -> None:
        # (A ROOT output is a file: standard output takes JSON lines only.)
        if self.file is None:
            self.stream = open(sys.stdout.fileno(), "wb", closefd=False)  # noqa: SIM115 (closed by finish)
        elif self.kind == formats.ROOT_SUFFIX:
            import KELM
            from KELM import _chunks

            configuration = KELM.configuration() or "{}"
            temporary = self.file.temporary

            def merge_here() -> _Merge:
                return _Merge(_chunks.RunFileMerger(temporary, configuration, self.trees, self.compression))

            merger = self.folder.merger
            self.merger = merge_here() if merger is None else merger(temporary, configuration, merge_here)
        else:
            self.file.open().close()
            self.assembly = self.folder.assemble_into(self.file.temporary)

    @property
    def name(self) -> str:
        if self.keep:
            return parts.dataset_path(self.path)
        return "standard output" if self.path == formats.STANDARD_STREAM else self.path

    def _failure(self, error: OSError) -> RunFailed:
        return _write_failure(self.name, self.file, error)

    def consume(self, seeded: SeededChunk) -> None:
        """Appends the chunk's part (or notes it in the manifest)."""
        spills = len(seeded.digest)
        # The chunks of a run built from parts come each in its part file.
        part = cast("str", seeded.part)
        if self.keep:
            chunk = cast("Piece", seeded.chunk)
            self.kept.append({"file": os.path.basename(part), "spills": spills, "read from": chunk.describe()})
        else:
            try:
                if self.merger is not None:
                    self.merger.append(part)
                elif self.assembly is not None:
                    self.assembly.add(part)
                else:
                    # Opened by _open when neither of the others is.
                    parts.append_file(part, cast("BinaryIO", self.stream))
                    os.remove(part)
            except OSError as error:
                raise self._failure(error) from None
        self.written += spills

    def finish(self, partial: bool, lost: Sequence[FailedChunk] = ()) -> str:
        """Gives the output and its provenance their names (``partial``: the
        partial names), or keeps the parts as the dataset OUT.parts, whose
        manifest names the chunks ``lost``; returns the name. RunFailed if
        it cannot be done."""
        if not self.keep:
            return _finish_output(self, self._close, self.merger is not None, partial)
        import KELM

        try:
            missing = [{"read from": failed.chunk.describe(), "reason": failed.reason} for failed in lost]
            # The run set the configuration up before it seeded a chunk.
            configuration = cast("str", KELM.configuration())
            manifest = parts.manifest(self.kind, configuration, self.kept, missing, not partial, self.provenance)
            return self.folder.keep(manifest, partial)
        except OSError as error:
            self.abandon()
            raise self._failure(error) from None

    def _close(self) -> None:
        if self.merger is not None:
            self.merger.finish(self.stop)
            if self.merger.spills != self.written:
                raise OSError(f"its parts hold {self.merger.spills} spills, not the {self.written} seeded")
        if self.assembly is not None:
            self.assembly.finish()
        if self.stream is not None:
            self.stream.close()

    def abandon(self) -> None:
        """Drops the output of a failed run (the parts go with their folder)."""
        # Not placed or merged any further: the file goes.
        self.assembly = None
        if self.merger is not None:
            self.merger.abandon()
            self.merger = None
        with contextlib.suppress(OSError):
            self._close()
        _discard(self.file, self.sidecar)


class _Merge:
    """The parts of a ROOT output copied into the RunFileMerger ``merger``
    as they come, in a thread of their own (so that the merge goes on while
    later parts are seeded, and this thread stays free for signals), each
    part removed once copied. ``append`` each part in input order, then
    ``finish`` or ``abandon``."""

    def __init__(self, merger: Any) -> None:
        self.merger = merger
        self._parts: queue.Queue[str | None] = queue.Queue()
        self._failure: OSError | None = None
        self._thread = threading.Thread(target=self._copy, name="merge", daemon=True)
        self._thread.start()

    def _copy(self) -> None:
        while (part := self._parts.get()) is not None:
            if self._failure is not None:
                continue
            try:
                self.merger.append(part)
                os.remove(part)
            except OSError as error:
                self._failure = error
        if self._failure is None:
            try:
                self.merger.close()
            except OSError as error:
                self._failure = error

    @property
    def spills(self) -> int:
        """The spills merged, once finished."""
        return int(self.merger.spills)

    def append(self, part: str) -> None:
        """Copies the part file ``part`` after those before. OSError when an
        earlier part could not be copied."""
        if self._failure is not None:
            raise self._failure
        self._parts.put(part)

    def finish(self, stop: Callable[[], bool]) -> None:
        """Waits for the parts to be copied and the file to be closed; a
        signal that comes meanwhile (``stop()`` turns true) breaks the merge
        off. OSError on failure."""
        stopped_before = stop()
        self._parts.put(None)
        stopping = False
        while self._thread.is_alive():
            self._thread.join(MERGE_WAIT_SECONDS)
            if not stopping and not stopped_before and stop():
                stopping = True
                self.merger.stop()
        if stopping:
            raise OSError("stopped by a signal during the merge")
        if self._failure is not None:
            raise self._failure

    def abandon(self) -> None:
        """Breaks the merge off and waits for its thread to end."""
        self.merger.stop()
        self._parts.put(None)
        self._thread.join()


def error_line(origin: str, spill: SpillDigest | ErrorSpill) -> str:
    """The one line of standard error for a seeded spill (a SpillDigest or
    an ErrorSpill)
    that carries an error record: where it was read, its run and spill,
    and the messages (without the note of where it was read, and without
    repeating the place in this program's own messages)."""
    from KELM.execution.seeding import ORIGIN_NOTE
    from KELM.run.report import numbers_text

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
    (a stream, or None); the progress bar ``bar`` (a KELM.run.progress.ProgressBar)."""

    def __init__(self, bar: ProgressBar, listing: IO[str] | None, quiet: bool) -> None:
        self.bar = bar
        self.listing = listing
        self.quiet = quiet
        self.spills = 0

    def consume(self, seeded: SeededChunk) -> None:
        """Tells of the chunk's spills."""
        digest = seeded.digest
        if self.listing is None:
            # Only the spills with error records are told of one by one.
            if not self.quiet:
                for number in sorted(digest.origins):
                    self.bar.message(error_line(digest.origins[number], digest.spill(number)))
            self.spills += len(digest)
            self.bar.update(self.spills)
            return
        # A run that lists its seeds takes whole digests (no ChunkTally).
        digest = cast("ChunkDigest", digest)
        for number in range(len(digest)):
            self.spills += 1
            if number in digest.origins and not self.quiet:
                self.bar.message(error_line(digest.origins[number], digest.spill(number)))
            if self.listing is not None:
                self._list(digest.spill(number))
            self.bar.update(self.spills)

    def _list(self, spill: SpillDigest) -> None:
        from KELM.run import report

        try:
            cast("IO[str]", self.listing).write("\n".join(report.spill_listing(self.spills, spill)) + "\n")
        except BrokenPipeError:
            raise
        except OSError as error:
            raise RunFailed(
                f"cannot write the listing to standard output: {error.strerror or error}", keep=False
            ) from None

    def finish(self, partial: bool) -> None:
        """Takes the progress bar away."""
        self.bar.finish()


class PlotSink:
    """The page of seed histograms of KELM.run.seedplot, drawn to ``path``
    once the run is complete (a run cut short draws none), with the
    ``provenance`` line at its foot."""

    def __init__(self, path: str, provenance: dict[str, Any] | None) -> None:
        from KELM.run import seedplot

        self.path = path
        self.provenance = provenance
        self.columns = seedplot.SeedColumns()

    def consume(self, seeded: SeededChunk) -> None:
        """Gathers the chunk's seeds."""
        # A run that plots takes whole digests (no ChunkTally).
        self.columns.add(cast("ChunkDigest", seeded.digest))

    def finish(self, partial: bool) -> str | None:
        """Draws the page unless ``partial``; returns its path, or None.
        RunFailed, leaving no file, if it cannot be written."""
        from KELM.run import seedplot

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

    def __init__(self, path: str) -> None:
        self.path = path

    def consume(self, seeded: SeededChunk) -> None:
        """Writes out what the log holds; RunFailed, keeping the output, if it cannot."""
        self._flush()

    def finish(self, partial: bool) -> None:
        """Writes out what the log holds; RunFailed, keeping the output, if it cannot."""
        self._flush()

    def _flush(self) -> None:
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

    def __init__(self, stream: IO[str], json_output: bool = False) -> None:
        from KELM.run import report

        self.stream = stream
        self.json_output = json_output
        self.summary = report.Summary()

    def consume(self, seeded: SeededChunk) -> None:
        """Counts the chunk's spills (or adds their counts, made where they
        were seeded)."""
        from KELM.execution.tally import ChunkTally

        if isinstance(seeded.digest, ChunkTally):
            self.summary.merge(seeded.digest.summary)
        else:
            self.summary.add(seeded.digest)

    def finish(self, partial: bool, seconds: float = 0.0) -> None:
        """Prints the summary."""
        import KELM
        from KELM.run import report

        geometry = report.geometry_lines(KELM.configuration() or "{}")
        print("\n".join(self.summary.lines(seconds, geometry, self.json_output)), file=self.stream)
