"""kelm-seed: seed a file of spills with the tracker seeding map.

    kelm-seed [INPUT|-]... [--config FILE] [-o OUT.jsonl|OUT.root|-] [--jobs N | --dask ADDRESS] [--plot FILE.png]
              [-n N] [--max-spill-size SIZE] [--json-nonfinite FORM] [-q] [--log FILE]
    kelm-seed generate -o OUT.jsonl|OUT.root --spills N --seed S [--config FILE]

Each INPUT is a JSON lines file of spills ("-": standard input) or a ROOT
file written by kelm-seed; several are seeded one after the other into one
output; without one the built-in sample is seeded. Without -o the
seeds are listed per event on standard output. A summary follows at the end.
Each spill that carries an error record gets one line on standard error;
--log FILE keeps the framework log, with the stack trace of every failure.
Outputs are written beside their targets and renamed into place when
complete; see docs/kelm-seed.md.
"""

import argparse
import contextlib
import errno
import itertools
import os
import sys
import time

# Only what argument parsing needs is imported here: ROOT and the seeding
# come in once the command line is known to be good.
from KELM import NON_FINITE_FORMS
from KELM._version import __version__
from KELM.cli.shared import CommandError, byte_size, check_plot_path, non_negative, read_configuration
from KELM.io import formats, outputs, sources, writers
from KELM.tool import EXIT_FAILED, EXIT_OK, EXIT_SPILL_ERRORS, EXIT_USAGE, PROGRAM, plural

SAMPLE_FILE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sample_spills.jsonl")

# Spills per chunk: the unit of work of a worker, and how often a run
# looks for a stop request.
CHUNK_SIZE = 50
# Spills per chunk of a Dask run: each chunk is a task, whose trip through
# the scheduler costs about as much as seeding a hundred spills. Measured with
# four local workers, 250 spills a chunk gave 10,600 spills per second and
# 500 gave 13,000.
DASK_CHUNK_SIZE = 500
# Below this many spills, workers save nothing: the seeding itself is then
# under a second, and forking, feeding and ending them costs more. Measured
# on 15 cores, whole runs of --jobs 4 took 1.12 times as long as --jobs 1 on
# 2,000 spills, 0.88 on 5,000 and 0.66 on 20,000.
MIN_SPILLS_FOR_WORKERS = 4000
DEFAULT_MAX_SPILL_SIZE = sources.DEFAULT_MAX_SPILL_SIZE

EPILOG = f"""\
exit codes:
  0    every spill seeded
  3    some spills carry error records (all were still written, and counted in the summary)
  1    the run could not finish (an I/O error such as a full disk, a worker that died, a chunk that
       failed on every try of a Dask cluster: the others are kept in OUT.partial)
  2    a usage or input-file error (or a Dask scheduler that cannot be reached): nothing was seeded
  130  interrupted by SIGINT (Ctrl-C), 143 terminated by SIGTERM: the spills seeded so far are kept
       in OUT.partial

configuration (--config FILE, a JSON object handed to birth):
  "trackers": [{{"tracker_number": int, "seed_distance": mm, "axial_field": tesla}}, ...]
  default: trackers 0 and 1, each at seed distance 1100 mm in a field of 3 T

units: lengths in mm, momenta in MeV/c, fields in tesla.
seed states: helical (x, px, y, py, q/pz) in mm, MeV/c and c/MeV;
             straight (x, dx/dz, y, dy/dz) in mm and slopes;
             each with its covariance (the listing gives the square roots of its diagonal).

more: docs/kelm-seed.md (outputs, faults, memory), docs/spill-format.md (the JSON spill format),
      README.md; sample spills: {PROGRAM} generate --help
"""


def seeding_parser():
    """The command line of a seeding run."""
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=EPILOG,
        description="Seed the tracker tracks of files of spills (JSON lines or ROOT files "
        "written by kelm-seed), here or on a Dask cluster; without INPUT, the built-in sample.",
    )
    parser.add_argument(
        "inputs",
        nargs="*",
        metavar="INPUT",
        help="spills to seed, '-' for JSON lines on standard input; several are seeded one after "
        "the other, in the order given, into one output (default: the built-in sample)",
    )
    parser.add_argument("--config", metavar="FILE", help="JSON configuration handed to birth (default: the defaults)")
    parser.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="write the seeded spills: FILE.jsonl as JSON lines, FILE.root as a TTree "
        f"'{formats.TREE_NAME}' of KELM::Data, '-' JSON lines on standard output "
        "(default: list the seeds)",
    )
    executors = parser.add_mutually_exclusive_group()
    executors.add_argument(
        "--jobs",
        type=_job_count,
        default=1,
        metavar="N",
        help="worker processes (0: one per core this process may use; default 1); the output does not depend on it",
    )
    executors.add_argument(
        "--dask",
        type=_cluster_address,
        metavar="ADDRESS",
        help="seed on the workers of the Dask scheduler at ADDRESS (tcp://HOST:PORT), or of a "
        "LocalCluster of N worker processes started here on loopback (local:N); JSON lines "
        "input only, whose chunks carry their lines (the workers need this package, not the "
        "files); the output is the same as with --jobs 1",
    )
    parser.add_argument("--plot", metavar="FILE.png", help="histograms of the seeds, one pad per parameter")
    parser.add_argument("-n", "--max-spills", type=non_negative, metavar="N", help="seed only the first N spills")
    parser.add_argument(
        "--max-spill-size",
        type=byte_size,
        default=DEFAULT_MAX_SPILL_SIZE,
        metavar="SIZE",
        help="refuse, with an error record, a line longer than SIZE bytes (k, M, G allowed) "
        f"instead of reading it (default {DEFAULT_MAX_SPILL_SIZE >> 20}M)",
    )
    parser.add_argument(
        "--json-nonfinite",
        choices=NON_FINITE_FORMS,
        default="bare",
        help="how JSON output writes NaN and +-Infinity: bare words NaN, Infinity (what Python's "
        'json reads; the default), null (strict JSON; the value is lost), or string: "NaN", '
        '"Infinity", "-Infinity" (strict JSON, read by ak.from_json(..., '
        'nan_string="NaN", posinf_string="Infinity", neginf_string="-Infinity")); '
        "kelm-seed reads all three",
    )
    parser.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        help="no listing, progress bar or notes: the summary only (and fatal errors)",
    )
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="progress bar on standard error (default: on a terminal, for runs over a second; "
        "never while the listing goes to the same terminal)",
    )
    parser.add_argument(
        "--log", metavar="FILE", help="append the framework log, with the stack trace of every failure, to FILE"
    )
    parser.add_argument("--version", action="version", version=f"{PROGRAM} {__version__}")
    return parser


def _cluster_address(text):
    from KELM.execution import daskpool

    return daskpool.cluster_address(text)


def usable_cores():
    """The cores this process may run on: its CPU affinity, which a batch
    system may narrow to a slot's share of the machine."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def _job_count(text):
    return non_negative(text) or usable_cores()


def _check_target(path, input_paths, what):
    reason = outputs.check_writable(path)
    if reason is None:
        # Writing an input would empty it before a single spill is read.
        with contextlib.suppress(OSError):
            if any(
                os.path.samefile(path, input_path)
                for input_path in input_paths
                if input_path != formats.STANDARD_STREAM
            ):
                reason = "it is the input" if len(input_paths) == 1 else "it is one of the inputs"
    if reason:
        raise CommandError(f"cannot write {what}{path}: {reason}")


def _check_cluster_input(source):
    for each in source.sources:
        if each.is_root:
            raise CommandError(
                f"cannot seed {each.name} with --dask: a Dask run takes JSON lines, whose chunks "
                "carry their own lines to the workers (seed a ROOT file with --jobs)"
            )


class RunFailed(Exception):
    """A run that cannot go on: one line, exit code 1. ``keep`` tells
    whether what was written so far is kept as partial output."""

    def __init__(self, message, keep):
        super().__init__(message)
        self.keep = keep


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


def _read_ahead(chunks, spills):
    """(spills found, up to ``spills``; the same chunks, from the start)."""
    ahead, found = [], 0
    for chunk in chunks:
        ahead.append(chunk)
        found += len(chunk)
        if found >= spills:
            break
    return found, itertools.chain(ahead, chunks)


class _Output:
    """The seeded spills' way out: a JSON lines or ROOT writer on the
    temporary file of an OutputFile, or JSON lines on standard output."""

    def __init__(self, path, kind, config_text):
        self.path = path
        self.kind = kind
        self.file = None if path == formats.STANDARD_STREAM else outputs.OutputFile(path)
        try:
            if kind == formats.ROOT_SUFFIX:
                from KELM import rootfile

                self.writer = rootfile.RootWriter(self.file.temporary, config_text)
            elif self.file is None:
                self.writer = writers.JsonLinesWriter(open(sys.stdout.fileno(), "wb", closefd=False))  # noqa: SIM115 (the writer closes it)
            else:
                self.writer = writers.JsonLinesWriter(open(self.file.temporary, "wb"))  # noqa: SIM115 (the writer closes it)
        except OSError as error:
            if self.file:
                self.file.discard()
            raise self._failure(error, keep=False) from None
        self.written = 0

    @property
    def name(self):
        return "standard output" if self.file is None else self.path

    def _failure(self, error, keep):
        cause = error.strerror or str(error)
        if self.file is not None:
            cause = cause.replace(f"cannot write {self.file.temporary}: ", "").replace(self.file.temporary, self.path)
            if outputs.file_system_full(self.path):
                # ROOT's text says only how many bytes it could not write.
                cause = os.strerror(errno.ENOSPC)
        return RunFailed(f"cannot write {self.name}: {cause}", keep)

    def write(self, spill):
        try:
            self.writer.write(spill)
        except OSError as error:
            raise self._failure(error, keep=False) from None
        self.written += 1

    def finish(self, partial):
        """Closes the file and gives it its name (``partial``: the partial
        name); returns the name. RunFailed if it cannot be finished."""
        try:
            self.writer.close()
        except OSError as error:
            self.abandon()
            raise self._failure(error, keep=False) from None
        if self.file is None:
            return self.name
        return self.file.keep_partial() if partial else self.file.commit()

    def abandon(self):
        """Drops the file of a failed run."""
        with contextlib.suppress(OSError):
            self.writer.close()
        if self.file is not None:
            self.file.discard()


class SeedingRun:
    """One run of the command: checks everything it can before ROOT is
    loaded, starts the workers, seeds, and finishes every output as
    complete, partial or not at all. ``run`` returns the exit code."""

    def __init__(self, args, stop):
        self.args = args
        self.stop = stop
        self.notes = sys.stderr
        self.config_text, _ = read_configuration(args.config)
        self.input_paths = args.inputs or [SAMPLE_FILE]
        self.source = sources.open_sources(self.input_paths, args.max_spill_size)
        self.kind = formats.output_kind(args.output) if args.output else None
        if args.output and args.output != formats.STANDARD_STREAM:
            _check_target(args.output, self.input_paths, "")
        if args.plot:
            _check_target(args.plot, self.input_paths, "")
            check_plot_path(args.plot)
        if args.log:
            _check_target(args.log, self.input_paths, "the log ")
        if args.dask:
            _check_cluster_input(self.source)
        self.summary_stream = sys.stderr if args.output == formats.STANDARD_STREAM else sys.stdout
        self.pool = None
        self.use_workers = False
        self.bar = None

    def note(self, line):
        """A note on standard error, above the progress bar; none when quiet."""
        if not self.args.quiet:
            self._say(line)

    def _say(self, line):
        if self.bar is not None:
            self.bar.message(line)
        else:
            print(line, file=sys.stderr)

    def _want_workers(self, chunks):
        """(whether workers can pay off, the chunks to seed); warns of more
        jobs than cores. A JSON lines input is read ahead to know."""
        jobs = self.args.jobs
        self._warn_of_workers_beyond_cores(f"--jobs {jobs}", jobs)
        if self.args.dask and self.args.dask.local_workers:
            self._warn_of_workers_beyond_cores(f"--dask {self.args.dask.text}", self.args.dask.local_workers)
        if jobs == 1 or self.source.is_root:
            return jobs > 1, chunks
        found, chunks = _read_ahead(chunks, MIN_SPILLS_FOR_WORKERS)
        return self._enough(found), chunks

    def _warn_of_workers_beyond_cores(self, option, workers):

        cores = usable_cores()
        if workers > cores:
            self._say(
                f"{PROGRAM}: warning: {option} is more than the {plural(cores, 'core')} here: "
                "the workers will only share them"
            )

    def _enough(self, spills):
        if spills < MIN_SPILLS_FOR_WORKERS:
            self.note(
                f"{PROGRAM}: {spills} spills: seeding in this process, as workers pay off "
                f"only from {MIN_SPILLS_FOR_WORKERS} spills"
            )
            return False
        return True

    def _load(self):
        """Loads ROOT, the log and the map here; opens a ROOT input."""
        from KELM.cli.shared import born_map
        from KELM.execution import seeding

        try:
            seeding.set_up_log(self.args.log)
        except OSError as error:
            raise CommandError(f"cannot write the log {self.args.log}: {error}") from None
        seeding_map = born_map(self.config_text, self.args.config)
        self.source.open()
        return seeding_map

    def _start_workers(self, seeding_map, chunks):
        """The SeededChunks of ``chunks``: the first seeded here, which warms
        this process up, then the others by workers forked from it before
        the first comes out (so before any output file is opened)."""
        from KELM.execution import forkpool, seeding

        keep = self._worker_keep()
        first = next(chunks, None)
        if first is None:
            return
        seeded = seeding.seed_chunk(seeding_map, first, keep, self.args.json_nonfinite)
        # A forked worker would write out what this process has buffered.
        sys.stdout.flush()
        sys.stderr.flush()
        self.pool = forkpool.WorkerPool(self.args.jobs, seeding_map, keep, self.args.json_nonfinite)
        yield seeded
        yield from self.pool.seeded_chunks(chunks, lambda: self.stop.requested)

    def _worker_keep(self):
        """What workers send back of each seeded spill: its JSON text when
        there is an output (a ROOT output reads it back), else nothing."""
        from KELM.execution import seeding

        return seeding.KEEP_TEXT if self.kind else seeding.KEEP_NOTHING

    def _connect(self):
        """The DaskPool of --dask; CommandError when there is no cluster to use."""
        from KELM.execution import daskpool

        try:
            return daskpool.DaskPool(self.args.dask, self.config_text, self._worker_keep(), self.args.json_nonfinite)
        except daskpool.ClusterUnreachable as error:
            raise CommandError(str(error)) from None

    def _progress_bar(self):
        from KELM.cli import report

        args = self.args
        stdout_busy = (args.output is None and not args.quiet) or args.output == formats.STANDARD_STREAM
        shared = stdout_busy and report.same_terminal(sys.stdout, sys.stderr)
        wanted = sys.stderr.isatty() if args.progress is None else args.progress
        enabled = wanted and not shared and not args.quiet
        total = self.source.count() if enabled else None
        if total is not None and args.max_spills is not None:
            total = min(total, args.max_spills)
        return report.ProgressBar(sys.stderr, total, delay=1.0 if args.progress is None else 0.0, enabled=enabled)

    def run(self):
        args = self.args
        chunks = None
        chunk_size = DASK_CHUNK_SIZE if args.dask else CHUNK_SIZE
        if not self.source.is_root:
            chunks = sources.limited(self.source.chunks(chunk_size), args.max_spills)
        try:
            if args.dask:
                # Before ROOT is loaded: a scheduler out of reach is told at once.
                self.pool = self._connect()
            self.use_workers, chunks = self._want_workers(chunks)
            seeding_map = self._load()
            if self.source.is_root:
                spills = self.source.count()
                if self.use_workers:
                    self.use_workers = self._enough(
                        min(spills, args.max_spills if args.max_spills is not None else spills)
                    )
                chunks = sources.limited(self.source.chunks(chunk_size), args.max_spills)
            return self._seed(seeding_map, iter(chunks))
        finally:
            if self.pool is not None:
                self.pool.close()

    def _seed(self, seeding_map, chunks):
        import KELM
        from KELM.cli import report
        from KELM.execution import seeding

        args = self.args
        if self.stop.requested:
            # Stopped while loading: nothing seeded, nothing written.
            return self._interrupted(report.Summary(), 0.0, None)
        stop = lambda: self.stop.requested  # noqa: E731
        start = time.monotonic()
        if self.args.dask:
            seeded_chunks = self.pool.seeded_chunks(chunks, stop)
            reread = self.kind == formats.ROOT_SUFFIX
        elif self.use_workers:
            seeded_chunks = self._start_workers(seeding_map, chunks)
            # The workers are forked when the first chunk is taken, before
            # any output file is open.
            seeded_chunks = itertools.chain([next(seeded_chunks, None)], seeded_chunks)
            reread = self.kind == formats.ROOT_SUFFIX
        else:
            keep = {
                None: seeding.KEEP_NOTHING,
                formats.JSON_LINES_SUFFIX: seeding.KEEP_TEXT,
                formats.ROOT_SUFFIX: seeding.KEEP_DATA,
            }[self.kind]
            seeded_chunks = seeding.seeded_chunks(chunks, seeding_map, keep, args.json_nonfinite, stop)
            reread = False
        output = _Output(args.output, self.kind, self.config_text) if self.kind else None
        plot_columns = None
        if args.plot:
            from KELM.cli import seedplot

            plot_columns = seedplot.SeedColumns()
        self.bar = self._progress_bar()
        summary = report.Summary()
        listing = sys.stdout if args.output is None and not args.quiet else None
        failure = None
        lost = []
        try:
            for seeded in seeded_chunks:
                if seeded is None:  # an empty input
                    break
                if isinstance(seeded, seeding.FailedChunk):
                    lost.append(seeded)
                    continue
                chunk = seeded.digest
                for number, (origin, spill) in enumerate(zip(seeded.origins, seeded.spills)):
                    if chunk.errors[number] and not args.quiet:
                        self.bar.message(error_line(origin, chunk.spill(number)))
                    if output:
                        output.write(KELM.data_from_json(spill) if reread else spill)
                    elif listing:
                        self._list(listing, summary.spills + number + 1, chunk.spill(number))
                    self.bar.update(summary.spills + number + 1)
                summary.add(chunk)
                if plot_columns is not None:
                    plot_columns.add(chunk)
        except RunFailed as error:
            failure = error
        except Exception as error:
            from KELM.execution import daskpool, forkpool

            if not isinstance(error, (forkpool.WorkerDied, forkpool.WorkerFailed, daskpool.ClusterLost)):
                raise
            failure = RunFailed(str(error), keep=True)
        seconds = time.monotonic() - start
        self.bar.finish()
        # A signal that came before the outputs are finished stops the run,
        # even one that came during its last chunk.
        cut_short = self.stop.requested
        if failure is not None:
            return self._fail(failure, output)
        try:
            written = output.finish(partial=cut_short or bool(lost)) if output else None
        except RunFailed as error:
            return self._fail(error, None)
        for failed in lost:
            print(f"{PROGRAM}: {failed.chunk.describe()} not seeded: {failed.reason}", file=sys.stderr)
        if cut_short:
            return self._interrupted(summary, seconds, written)
        if lost:
            return self._incomplete(summary, seconds, written, lost)
        if args.plot:
            self._plot(plot_columns)
        if output and not args.quiet:
            print(f"wrote {plural(summary.spills, 'spill')} to {written}", file=self.summary_stream)
        if args.plot and not args.quiet:
            print(f"plotted the seeds to {args.plot}", file=self.summary_stream)
        self._print_summary(summary, seconds)
        return EXIT_SPILL_ERRORS if summary.error_spills else EXIT_OK

    def _list(self, stream, index, digest):
        from KELM.cli import report

        try:
            stream.write("\n".join(report.spill_listing(index, digest)) + "\n")
        except BrokenPipeError:
            raise
        except OSError as error:
            raise RunFailed(
                f"cannot write the listing to standard output: {error.strerror or error}", keep=False
            ) from None

    def _print_summary(self, summary, seconds):
        import KELM
        from KELM.cli import report

        geometry = report.geometry_lines(KELM.configuration() or "{}")
        print("\n".join(summary.lines(seconds, geometry)), file=self.summary_stream)

    def _fail(self, failure, output):
        if output is not None:
            if failure.keep:
                try:
                    kept = output.finish(partial=True)
                    failure = RunFailed(f"{failure}; {output.written} spills kept in {kept}", False)
                except RunFailed as error:
                    failure = error
            else:
                output.abandon()
        print(f"{PROGRAM}: {failure}", file=sys.stderr)
        return EXIT_FAILED

    def _interrupted(self, summary, seconds, written):
        self._print_summary(summary, seconds)
        print(f"{PROGRAM}: interrupted by {self.stop.name}: {self._held(summary, written)}", file=sys.stderr)
        return self.stop.exit_code

    def _incomplete(self, summary, seconds, written, lost):
        """The end of a run whose every other chunk was written: the chunks
        in ``lost`` failed on every try."""

        self._print_summary(summary, seconds)
        missing = plural(sum(len(failed.chunk) for failed in lost), "spill")
        print(
            f"{PROGRAM}: {missing} not seeded ({plural(len(lost), 'chunk')}): {self._held(summary, written)}",
            file=sys.stderr,
        )
        return EXIT_FAILED

    def _held(self, summary, written):
        """What a run cut short holds: the spills seeded, where they are
        kept, and that no plot was drawn."""

        held = f"{plural(summary.spills, 'spill')} seeded"
        if written:
            held += f", kept in {written}"
        if self.args.plot:
            held += "; no plot written"
        return held

    def _plot(self, plot_columns):
        from KELM.cli import seedplot

        image = outputs.OutputFile(self.args.plot)
        try:
            seedplot.plot_seeds(plot_columns, image.temporary, provenance=self._provenance())
            if not os.path.exists(image.temporary):
                raise RunFailed(f"cannot write {self.args.plot}: ROOT did not write it", keep=False)
            image.commit()
        except OSError as error:
            image.discard()
            raise RunFailed(f"cannot write {self.args.plot}: {error.strerror or error}", keep=False) from None

    def _provenance(self):
        return {
            "input": ", ".join(
                "standard input" if path == formats.STANDARD_STREAM else path for path in self.input_paths
            ),
            "configuration": self.args.config or "defaults",
            "version": __version__,
            "date": time.strftime("%Y-%m-%d %H:%M"),
        }


def run_seeding(args):
    """Seeds the spills of ``args.inputs`` (or the sample); returns the exit code."""
    from KELM.execution.interrupt import StopRequest

    with StopRequest() as stop:
        return SeedingRun(args, stop).run()


def main(argv=None):
    """The console script: returns the exit code (see the epilog of
    --help: 2 with a one-line message on standard error for a run that
    cannot be done)."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        if argv[:1] == ["generate"]:
            from KELM.cli import generate

            return generate.command(argv[1:])
        if argv[:1] == ["validate"]:
            from KELM.cli import validate

            return validate.command(argv[1:])
        return run_seeding(seeding_parser().parse_args(argv))
    except (CommandError, formats.SpillFileError) as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return EXIT_USAGE
    except RunFailed as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return EXIT_FAILED
    except BrokenPipeError:
        # The reader of the listing went away (kelm-seed | head).
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
