"""One seeding run of kelm-seed, built from parts: everything that can be
checked is checked before the native side is loaded; an executor
(KELM.execution) seeds the pieces of work of the sources; every seeded
piece goes to the sinks (KELM.run.sinks); and the run ends as complete,
partial (stopped by a signal, or with pieces that failed on every try) or
failed, with the exit code that says which.

With workers (--jobs N, --dask) the output is built from parts: each
worker reads its pieces itself (a place of a JSON lines file, a range of
ROOT entries; lines of standard input, or of a run cut by -n, travel as
they are), writes the seeded spills into a part file of its own
(KELM.io.parts) and sends back their digest; the output sink assembles the
parts in input order, or keeps them (--keep-parts). --dask-ship instead
sends every spill's text to the workers and back, for workers that share
no storage with this process.
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import sys
import time
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple, TypedDict, cast

from KELM._version import __version__
from KELM.io import formats, outputs, parts, sources
from KELM.rootfile import DEFAULT_COMPRESSION, compression_setting
from KELM.run import checks, progress
from KELM.run.configuration import read_configuration, read_scheduler_file
from KELM.tool import EXIT_FAILED, EXIT_OK, EXIT_SPILL_ERRORS, PROGRAM, CommandError, RunFailed, plural

if TYPE_CHECKING:
    from KELM.execution.daskpool import DaskPool
    from KELM.execution.interrupt import StopRequest
    from KELM.execution.protocol import Executor
    from KELM.execution.seeding import FailedChunk, SeededChunk
    from KELM.run.sinks import ConsoleSink, LogSink, PartsSink, Piece, PlotSink, SpillFileSink, SummarySink

    # What an executor gives for each piece of work, in input order.
    Result = SeededChunk | FailedChunk

SAMPLE_FILE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sample_spills.jsonl")

# Spills per chunk of a run in this process, where its inputs are read as
# lines here (standard input, compressed files, -n): how often it looks for
# a stop request. A regular JSON lines file is seeded by places of
# IN_PROCESS_PLACE_BYTES instead, each in one native call that reads it:
# measured on 20,000 generated spills, whole runs took 0.80 of the time of
# chunks of lines (the per-chunk work in Python is the difference), and a
# stop still comes within a tenth of a second.
CHUNK_SIZE = 50
IN_PROCESS_PLACE_BYTES = 1 << 20
# Spills per chunk that travels to a worker (lines read here, ROOT entries):
# each chunk is a task, whose trip through the Dask scheduler costs about as
# much as seeding a hundred spills. Measured with four local workers, 250
# spills a chunk gave 10,600 spills per second and 500 gave 13,000.
WORKER_CHUNK_SIZE = 500
# The places of JSON lines files that workers read themselves: about this
# many per worker (so that the workers finish together, and a stop loses
# little), of at least MIN_PLACE_BYTES (a task costs the scheduler about a
# millisecond) and at most MAX_PLACE_BYTES.
PLACES_PER_WORKER = 8
MIN_PLACE_BYTES = 1 << 20
MAX_PLACE_BYTES = 64 << 20
# The first piece of a run with forked workers is seeded here before they
# are forked (see KELM.execution.forkpool), this share of a piece's size:
# the workers wait for it.
FIRST_PIECE_SHARE = 0.1
# Below this many spills, workers save nothing: the seeding itself is then
# a fraction of the run's start-up, and forking and ending them costs more.
# Measured on 15 cores (workers writing their own parts), whole runs of
# --jobs 8 took 1.17 times as long as --jobs 1 on 30 spills, 1.22 on 500,
# 1.12 on 1,000, 0.80 on 2,000 and 0.32 on 20,000.
MIN_SPILLS_FOR_WORKERS = 2000


def usable_cores() -> int:
    """The cores this process may run on: its CPU affinity, which a batch
    system may narrow to a slot's share of the machine."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def _read_ahead(chunks: Iterator[Piece], spills: int) -> tuple[int, Iterator[Piece]]:
    """(spills found, up to ``spills``; the same chunks, from the start)."""
    ahead: list[Piece] = []
    found = 0
    for chunk in chunks:
        ahead.append(chunk)
        found += len(chunk)
        if found >= spills:
            break
    return found, itertools.chain(ahead, chunks)


def _started(results: Iterator[Result]) -> Iterator[Result]:
    """``results`` with its first item taken now: the fork pool forks its
    workers when its first chunk is asked for, which must come before any
    output file is open. An executor's failure on that chunk comes out
    where the chunk would have."""
    from KELM.execution.protocol import ExecutorFailed

    try:
        first = next(results)
    except StopIteration:
        return iter(())
    except (ExecutorFailed, sources.InputChanged) as error:
        failure = error

        def failed() -> Iterator[Result]:
            raise failure
            yield

        return failed()
    return itertools.chain([first], results)


class BrokenInput:
    """Where the pieces of work of a run end when an input breaks off
    (compressed data cut short): the failure is held back until the pieces
    handed out before it are seeded, as many as without workers."""

    def __init__(self) -> None:
        self.error: formats.SpillFileError | None = None

    def watch(self, pieces: Iterable[Piece]) -> Iterator[Piece]:
        """``pieces``, up to a SpillFileError; one that comes before the
        first piece is raised at once (nothing can be kept), a later one
        kept in ``error``."""
        handed = False
        try:
            for piece in pieces:
                handed = True
                yield piece
        except formats.SpillFileError as error:
            if not handed:
                raise
            self.error = error


class Sinks(NamedTuple):
    """The sinks of a run (output, plot and log may be None), in the order they take a chunk."""

    output: SpillFileSink | PartsSink | None
    console: ConsoleSink
    plot: PlotSink | None
    log: LogSink | None
    summary: SummarySink


class RootLayout(TypedDict):
    """What a ROOT output (and each ROOT part) holds (KELM.rootfile.TREES),
    and its compression setting (KELM.rootfile.compression_setting)."""

    trees: str
    compression: int


def executor_text(executor: Executor | None, jobs: int) -> str:
    """Where a run seeded its pieces, as the summary says it: "one
    process", "4 workers (--jobs 4)" (``jobs``, the workers it forked), or
    "Dask at ADDRESS with 8 workers (8 threads)" (ADDRESS as given:
    local:N for a LocalCluster started for the run; the workers as the
    cluster had them when the seeding started), for an executor of
    KELM.execution."""
    from KELM.execution import seeding

    # Only a run that forks workers or uses Dask loads the pools' modules.
    if executor is None or isinstance(executor, seeding.InProcess):
        return "one process"
    from KELM.execution import daskpool, forkpool

    if isinstance(executor, forkpool.ForkPool):
        return f"{plural(jobs, 'worker')} (--jobs {jobs})"
    if isinstance(executor, daskpool.DaskPool):
        # As the scheduler told them when the seeding started: asking again
        # would wait on a scheduler that may no longer answer.
        workers, threads = executor.workers, executor.threads
        return f"Dask at {executor.address.text} with {plural(workers, 'worker')} ({plural(threads, 'thread')})"
    return "one process"


class SeedingRun:
    """One run of the command (``args`` as KELM.cli.seed's parser gives
    them; ``stop`` a KELM.execution.interrupt.StopRequest). ``run`` returns
    the exit code."""

    def __init__(self, args: argparse.Namespace, stop: StopRequest) -> None:
        self.args = args
        self.stop = stop
        self.config_text, _ = read_configuration(args.config)
        self.input_paths = args.inputs or [SAMPLE_FILE]
        self.source = sources.open_sources(self.input_paths, args.max_spill_size, lambda: stop.requested)
        self.kind = formats.output_kind(args.output) if args.output else None
        for given, option in ((args.trees, "--trees"), (args.root_compression, "--root-compression")):
            if given and self.kind != formats.ROOT_SUFFIX:
                raise CommandError(f"{option} applies to a ROOT output (-o FILE.root)")
        self.root_layout: RootLayout = {
            "trees": args.trees or "all",
            "compression": compression_setting(args.root_compression or DEFAULT_COMPRESSION),
        }
        if args.output and args.output != formats.STANDARD_STREAM:
            checks.check_target(args.output, self.input_paths, "")
            if self.kind == formats.JSON_LINES_SUFFIX:
                checks.check_sidecar(args.output, self.input_paths)
        if args.plot:
            checks.check_target(args.plot, self.input_paths, "")
            checks.check_plot_path(args.plot)
        if args.log:
            checks.check_target(args.log, self.input_paths, "the log ")
        if args.dask:
            checks.check_dask_installed()
        if args.dask_ship and not args.dask:
            raise CommandError("--dask-ship goes with --dask")
        if args.dask_ship:
            checks.check_shipped_input(self.source)
        if args.keep_parts:
            checks.check_keep_parts(args)
        self.summary_stream = sys.stderr if args.output == formats.STANDARD_STREAM else sys.stdout
        self.executor: Executor | None = None
        # What the seeded chunks keep of their spills (KELM.execution.seeding's KEEP_*).
        self.keep: str | None = None
        self.parts: parts.PartsFolder | None = None
        self.bar: progress.ProgressBar | None = None
        self.input_provenance: list[tuple[str, dict[str, Any] | None]] = []
        self.broken = BrokenInput()

    def run(self) -> int:
        self._remove_leftovers()
        try:
            chunks = self._prepare()
            return self._seed(chunks)
        finally:
            self._close_executor()
            if self.parts is not None:
                self.parts.discard()

    def _targets(self) -> list[str]:
        """The files this run writes through temporary files: the output
        (and the provenance beside JSON lines) and the plot."""
        from KELM.io import provenance

        targets: list[str] = []
        if self.kind and self.args.output != formats.STANDARD_STREAM:
            targets.append(self.args.output)
            if self.kind == formats.JSON_LINES_SUFFIX:
                targets.append(provenance.sidecar_path(self.args.output))
        if self.args.plot:
            targets.append(self.args.plot)
        return targets

    def _remove_leftovers(self) -> None:
        """Removes the temporary files and parts folders of this run's
        outputs that earlier runs, killed at once, left, and says so."""
        removed = [path for target in self._targets() for path in outputs.remove_leftovers(target)]
        if self.kind:
            removed += parts.remove_leftovers(self.args.output)
        if removed:
            self.note(
                f"{PROGRAM}: removed the temporary files that runs no longer alive left: "
                + ", ".join(os.path.basename(path) for path in removed)
            )

    def _remove_replaced_partials(self, written: str | None) -> None:
        """Removes the partial files of an earlier run that the complete
        output ``written`` (and its provenance) replace, and says so."""
        if written != self.args.output or self.args.keep_parts:
            return
        removed = list(filter(None, map(outputs.remove_replaced_partial, self._targets())))
        if removed:
            self.note(f"{PROGRAM}: removed {' and '.join(removed)}, which the complete {written} replaces")

    def _close_executor(self) -> None:
        # Before the output is finished: no worker of this run then writes
        # a part still.
        if self.executor is not None:
            self.executor.close()
            self.executor = None

    def _seed(self, chunks: Iterator[Piece] | None) -> int:
        """Seeds ``chunks`` into the sinks; returns the exit code."""
        from KELM.execution.protocol import ExecutorFailed, PartNotWritten
        from KELM.execution.seeding import FailedChunk
        from KELM.run.sinks import SummarySink

        if self.stop.requested:
            # Stopped while loading: nothing seeded, nothing written.
            return self._cut_short(SummarySink(self.summary_stream), 0.0, None, [])
        start = time.monotonic()
        # Both made by _prepare unless it was stopped.
        executor, pieces = cast("Executor", self.executor), cast("Iterator[Piece]", chunks)
        results = _started(executor.seeded_chunks(pieces, lambda: self.stop.requested))
        sinks = self._sinks()
        lost: list[FailedChunk] = []
        failure: RunFailed | None = None
        try:
            for seeded in results:
                if isinstance(seeded, FailedChunk):
                    lost.append(seeded)
                    continue
                for sink in filter(None, sinks):
                    sink.consume(seeded)
        except RunFailed as error:
            failure = error
        except PartNotWritten as error:
            # Parts are written for an output only.
            failure = RunFailed(f"cannot write {cast('PartsSink', sinks.output).name}: {error}", keep=False)
        except ExecutorFailed as error:
            failure = RunFailed(str(error), keep=True)
        except formats.SpillFileError as error:
            # An input that breaks off (compressed data cut short): what was
            # read before it is kept.
            failure = RunFailed(str(error), keep=True)
        if failure is None and self.broken.error is not None:
            failure = RunFailed(str(self.broken.error), keep=True)
        changed = self.source.changed()
        if changed is not None and (failure is None or failure.keep):
            # What went wrong after it (a worker's read) is the change.
            failure = RunFailed(str(changed), keep=True)
        return self._end(sinks, lost, failure, time.monotonic() - start)

    def _end(self, sinks: Sinks, lost: list[FailedChunk], failure: RunFailed | None, seconds: float) -> int:
        """Finishes the sinks as the run came out; returns the exit code."""
        self._close_executor()
        # A signal that came before the outputs are finished stops the run,
        # even one that came during its last chunk.
        partial = self.stop.requested or bool(lost)
        sinks.console.finish(partial)
        if failure is None and sinks.log is not None:
            try:
                sinks.log.finish(partial)
            except RunFailed as error:
                failure = error
        if failure is not None:
            return self._fail(failure, sinks.output, lost)
        try:
            written = sinks.output.finish(partial, lost) if sinks.output else None
        except RunFailed as error:
            return self._fail(error, None)
        for failed in lost:
            print(f"{PROGRAM}: {failed.chunk.describe()} not seeded: {failed.reason}", file=sys.stderr)
        if partial:
            return self._cut_short(sinks.summary, seconds, written, lost)
        plotted = sinks.plot.finish(partial) if sinks.plot else None
        self._remove_replaced_partials(written)
        if written and not self.args.quiet:
            print(f"wrote {plural(sinks.summary.summary.spills, 'spill')} to {written}", file=self.summary_stream)
        if plotted and not self.args.quiet:
            print(f"plotted the seeds to {plotted}", file=self.summary_stream)
        sinks.summary.finish(partial, seconds)
        return EXIT_SPILL_ERRORS if sinks.summary.summary.error_spills else EXIT_OK

    def _fail(
        self, failure: RunFailed, output: SpillFileSink | PartsSink | None, lost: Sequence[FailedChunk] = ()
    ) -> int:
        """The end of a run that cannot go on: its output kept as partial
        when the failure says so, else dropped; exit code 1."""
        if output is not None:
            if failure.keep:
                try:
                    kept = output.finish(partial=True, lost=lost)
                    failure = RunFailed(f"{failure}; {output.written} spills kept in {kept}", False)
                except RunFailed as error:
                    failure = error
            else:
                output.abandon()
        print(f"{PROGRAM}: {failure}", file=sys.stderr)
        return EXIT_FAILED

    def _cut_short(self, summary: SummarySink, seconds: float, written: str | None, lost: Sequence[FailedChunk]) -> int:
        """The end of a run stopped by a signal, or whose every other chunk
        was written while the chunks in ``lost`` failed on every try."""
        summary.finish(partial=True, seconds=seconds)
        held = f"{plural(summary.summary.spills, 'spill')} seeded"
        if written:
            held += f", kept in {written}"
        if self.args.plot:
            held += "; no plot written"
        if self.stop.requested:
            print(f"{PROGRAM}: interrupted by {self.stop.name}: {held}", file=sys.stderr)
            return self.stop.exit_code
        missing = plural(sum(sources.spill_count(failed.chunk) for failed in lost), "spill")
        print(f"{PROGRAM}: {missing} not seeded ({plural(len(lost), 'chunk')}): {held}", file=sys.stderr)
        return EXIT_FAILED

    def _prepare(self) -> Iterator[Piece] | None:
        """Starts the executor, sets up the log and the framework globals;
        returns the pieces of work to seed."""
        args = self.args
        if args.dask:
            # Before the seeding is set up: a scheduler out of reach is told at once.
            self._connect()
            if self.stop.requested:
                # Stopped while it waited for the cluster: nothing to seed.
                return None
        self._warn_of_workers_beyond_cores()
        chunks = None if self.source.is_root else self._pieces()
        use_workers = args.jobs > 1
        if use_workers and chunks is not None:
            found, chunks = _read_ahead(chunks, MIN_SPILLS_FOR_WORKERS)
            use_workers = self._enough(found)
        self._load()
        if self.source.is_root:
            # ROOT files know their entries; a pipe among the inputs cannot
            # be counted, and gets the workers asked for.
            spills = self.source.count() if use_workers else None
            if spills is not None:
                use_workers = self._enough(spills if args.max_spills is None else min(spills, args.max_spills))
            chunks = self._pieces()
        if not args.dask:
            self.executor = self._local_executor(use_workers)
        return chunks

    def _pieces(self) -> Iterator[Piece]:
        """The pieces of work of the sources, as the executor of the run
        takes them: for this process, places of IN_PROCESS_PLACE_BYTES of
        the JSON lines files (see _by_place) and chunks of CHUNK_SIZE
        spills of the rest; for workers, places sized for their number and
        chunks of WORKER_CHUNK_SIZE spills; for --dask-ship, chunks."""
        args = self.args
        pieces: Iterator[Piece]
        if args.dask_ship:
            pieces = self.source.chunks(WORKER_CHUNK_SIZE)
        elif args.dask:
            # Connected by _connect. Its workers find the places' lines.
            pool = cast("DaskPool", self.executor)
            pieces = self.source.pieces(WORKER_CHUNK_SIZE, self._place_size(pool.threads), counted=pool.line_ranges)
        elif args.jobs > 1 or args.keep_parts:
            pieces = self.source.pieces(WORKER_CHUNK_SIZE, self._place_size(args.jobs), FIRST_PIECE_SHARE)
        else:
            pieces = self.source.pieces(CHUNK_SIZE, IN_PROCESS_PLACE_BYTES if self._by_place() else None)
        return self.broken.watch(sources.limited(pieces, args.max_spills))

    def _by_place(self) -> bool:
        """True when the JSON lines files are read by place: not when -n
        asks for a count of spills, which only lines read here give."""
        return self.args.max_spills is None

    def _place_size(self, workers: int) -> int | None:
        """The bytes of a place for ``workers``; None when the pieces must
        be chunks."""
        if not self._by_place():
            return None
        share = self.source.place_bytes() // (max(workers, 1) * PLACES_PER_WORKER)
        return min(max(share, MIN_PLACE_BYTES), MAX_PLACE_BYTES)

    def _parts_folder(self) -> parts.PartsFolder | None:
        """The folder of the parts the workers write, when there is an
        output (else None)."""
        if not self.kind:
            return None
        try:
            return parts.PartsFolder(self.args.output, self.kind, self.args.keep_parts, **self.root_layout)
        except OSError as error:
            raise CommandError(f"cannot write {self.args.output}: {error.strerror or error}") from None

    def _connect(self) -> None:
        """Starts the DaskPool of --dask, after checking that its workers
        share the storage they need; CommandError when there is no cluster
        to use."""
        from KELM.execution import daskpool

        args = self.args
        address = args.dask
        try:
            if address.scheduler is None and not address.local_workers:
                scheduler = daskpool.scheduler_of_file(read_scheduler_file(address.text), address.text)
                address = address._replace(scheduler=scheduler)
            if args.dask_ship:
                self.keep = self._worker_keep()
            else:
                self.parts = self._parts_folder()
            self.executor = pool = daskpool.DaskPool(
                address,
                self.config_text,
                args.json_nonfinite,
                ship=args.dask_ship,
                keep=self.keep,
                parts=self.parts,
                tally=self._tallied_on_workers(),
                stop=lambda: self.stop.requested,
            )
            if not args.dask_ship:
                pool.check_storage(self._read_by_workers())
        except daskpool.ConnectInterrupted:
            return
        except (daskpool.ClusterUnreachable, daskpool.StorageNotShared) as error:
            raise CommandError(str(error)) from None

    def _tallied_on_workers(self) -> bool:
        """True when the run needs no seeded spill's rows here, only the
        counts of each piece and its spills in error: it lists no seeds
        (see _sinks) and plots none."""
        return not self.args.plot and not self._lists_seeds()

    def _lists_seeds(self) -> bool:
        """True when the run lists the seeds of every spill on standard
        output: there is no output and the run is not quiet."""
        return self.args.output is None and not self.args.quiet

    def _read_by_workers(self) -> list[str]:
        """The input files that workers open themselves (absolute paths)."""
        return [
            os.path.abspath(source.path)
            for source in self.source.sources
            if source.is_root or (self._by_place() and source.has_places)
        ]

    def _local_executor(self, use_workers: bool) -> Executor:
        """The executor of a run in this process, or in workers forked from it."""
        from KELM.execution import seeding

        if use_workers or self.args.keep_parts:
            self.parts = self._parts_folder()
        if use_workers:
            from KELM.execution import forkpool

            return forkpool.ForkPool(self.args.jobs, self.parts, self.args.json_nonfinite, self._unread_columns())
        self.keep = {
            None: seeding.KEEP_NOTHING,
            formats.JSON_LINES_SUFFIX: seeding.KEEP_TEXT_BUFFER,
            formats.ROOT_SUFFIX: seeding.KEEP_SPILLS,
        }[self.kind]
        return seeding.InProcess(self.keep, self.args.json_nonfinite, self.parts)

    def _unread_columns(self) -> tuple[str, ...]:
        """The digest columns this run does not read: those of the listing
        and the plot when it has neither (see _sinks)."""
        from KELM.execution.columns import LISTED_COLUMNS

        return LISTED_COLUMNS if self._tallied_on_workers() else ()

    def _worker_keep(self) -> str | None:
        """What shipped chunks bring back of their seeded spills: JSON lines
        when there is an output (a ROOT output reads them into spills), else
        nothing."""
        from KELM.execution import seeding

        return seeding.KEEP_TEXT if self.kind else seeding.KEEP_NOTHING

    def _load(self) -> None:
        """Sets up the log and the framework globals here; opens a ROOT
        input (which loads ROOT)."""
        from KELM.execution import seeding
        from KELM.io import provenance
        from KELM.run.configuration import configure

        try:
            seeding.set_up_log(self.args.log)
        except OSError as error:
            raise CommandError(f"cannot write the log {self.args.log}: {error}") from None
        configure(self.config_text, self.args.config)
        self.source.open()
        self.input_provenance = [(source.name, provenance.of_source(source)) for source in self.source.sources]

    def _sinks(self) -> Sinks:
        from KELM.run.sinks import ConsoleSink, LogSink, PartsSink, PlotSink, SpillFileSink, SummarySink

        args = self.args
        output: SpillFileSink | PartsSink | None = None
        if self.parts is not None:
            output = PartsSink(
                args.output,
                # Parts are written for an output only (_parts_folder).
                cast("str", self.kind),
                self.parts,
                args.keep_parts,
                provenance=self._output_provenance(),
                stop=lambda: self.stop.requested,
                **self.root_layout,
            )
        elif self.kind:
            output = SpillFileSink(args.output, self.kind, provenance=self._output_provenance(), **self.root_layout)
        plot = PlotSink(args.plot, self._provenance()) if args.plot else None
        self.bar = self._progress_bar()
        listing = sys.stdout if self._lists_seeds() else None
        log = LogSink(args.log) if args.log else None
        console = ConsoleSink(self.bar, listing, args.quiet)
        summary = SummarySink(self.summary_stream, self.kind == formats.JSON_LINES_SUFFIX)
        summary.summary.executor = executor_text(self.executor, args.jobs)
        return Sinks(output, console, plot, log, summary)

    def _progress_bar(self) -> progress.ProgressBar:
        args = self.args
        stdout_busy = self._lists_seeds() or args.output == formats.STANDARD_STREAM
        shared = stdout_busy and progress.same_terminal(sys.stdout, sys.stderr)
        enabled = progress.progress_wanted(args) and not shared
        total = self.source.count() if enabled else None
        if total is not None and args.max_spills is not None:
            total = min(total, args.max_spills)
        return progress.ProgressBar(sys.stderr, total, delay=progress.progress_delay(args), enabled=enabled)

    def _output_provenance(self) -> str:
        """The provenance of the output (JSON text; see KELM.io.provenance)."""
        import KELM
        from KELM import _chunks
        from KELM.io import provenance

        document = provenance.of_seeded(
            json.loads(KELM.configuration() or "{}"),
            self.input_provenance,
            self.args.command_line,
            _chunks.root_version(),
        )
        return provenance.to_text(document)

    def _provenance(self) -> dict[str, str]:
        return {
            "input": ", ".join(
                "standard input" if path == formats.STANDARD_STREAM else path for path in self.input_paths
            ),
            "configuration": self.args.config or "defaults",
            "version": __version__,
            "date": time.strftime("%Y-%m-%d %H:%M"),
        }

    def note(self, line: str) -> None:
        """A note on standard error, above the progress bar; none when quiet."""
        if not self.args.quiet:
            self._say(line)

    def _say(self, line: str) -> None:
        if self.bar is not None:
            self.bar.message(line)
        else:
            print(line, file=sys.stderr)

    def _warn_of_workers_beyond_cores(self) -> None:
        """A warning for each option that asks for more workers than cores."""
        cores = usable_cores()
        asked = [(f"--jobs {self.args.jobs}", self.args.jobs)]
        if self.args.dask and self.args.dask.local_workers:
            asked.append((f"--dask {self.args.dask.text}", self.args.dask.local_workers))
        for option, workers in asked:
            if workers > cores:
                self._say(
                    f"{PROGRAM}: warning: {option} is more than the {plural(cores, 'core')} here: "
                    "the workers will only share them"
                )

    def _enough(self, spills: int) -> bool:
        if spills < MIN_SPILLS_FOR_WORKERS:
            self.note(
                f"{PROGRAM}: {spills} spills: seeding in this process, as workers pay off "
                f"only from {MIN_SPILLS_FOR_WORKERS} spills"
            )
            return False
        return True
