"""kelm-seed generate: sample spills for a configuration, and the truth of
every track beside them (KELM.generate, KELM.validation.truth).

    kelm-seed generate -o OUT.jsonl|OUT.jsonl.gz|OUT.root [--spills N] [--seed S] [--config FILE] [--run N]
                       [--hits [--no-scattering]] [--jobs N]
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import itertools
import signal
import sys
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Any, Protocol

from KELM.cli.shared import add_progress_options, non_negative, whole_number
from KELM.io import provenance
from KELM.run.configuration import load_configuration
from KELM.tool import EXIT_FAILED, EXIT_OK, PROGRAM, CommandError, plural
from KELM.validation import truth

if TYPE_CHECKING:
    import concurrent.futures

    from KELM.io.outputs import OutputFile

DEFAULT_SPILLS = 1000
DEFAULT_SEED = 1
# Blocks in flight per worker: one being made, the next waiting.
BLOCKS_PER_WORKER = 2

# What a worker is given to make a block: whether the output is compressed,
# then the arguments of KELM.generate.block_lines.
Task = tuple[bool, int, int, int, dict[int, tuple[float, float]], int, dict[str, Any] | None]
# A made block: KELM.generate.block_lines's (spills as JSON lines, truth
# records as JSON lines, spills, tracks).
Block = tuple[bytes, str, int, int]


class SpillWriter(Protocol):
    """A writer of spills (KELM.io.writers.open_writer's): each spill, as
    JSON text or a native spill, then closed."""

    def write(self, spill: Any, /) -> None: ...

    def close(self) -> None: ...


SUMMARY = "write sample spills and the truth of their tracks"
DESCRIPTION = (
    "Write physically consistent sample spills for a configuration, and beside them "
    f"the truth of every track (OUT{truth.SUFFIX} for OUT.jsonl, OUT.jsonl.gz or OUT.root) and "
    f"their provenance (OUT{provenance.SUFFIX}: run, seed, spill count, trackers)."
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The command line of ``kelm-seed generate``, on ``parser``."""
    parser.add_argument(
        "-o", "--output", metavar="FILE", required=True, help="FILE.jsonl, FILE.jsonl.gz (compressed) or FILE.root"
    )
    parser.add_argument(
        "--spills",
        type=non_negative,
        default=DEFAULT_SPILLS,
        metavar="N",
        help=f"number of spills (default {DEFAULT_SPILLS})",
    )
    parser.add_argument(
        "--seed",
        type=whole_number,
        default=DEFAULT_SEED,
        metavar="S",
        help=f"random seed; equal seeds give equal files (default {DEFAULT_SEED})",
    )
    parser.add_argument(
        "--config",
        metavar="FILE|JSON",
        help="JSON configuration, a file or the object itself ('{...}'): tracker fields and seed distances",
    )
    parser.add_argument("--run", type=non_negative, default=1, metavar="N", help="run number (default 1)")
    parser.add_argument(
        "--hits",
        action="store_true",
        help="simulate every track through the stations of its tracker (fibre-plane hits, multiple "
        "scattering) and fit it from its hits; by default fits are drawn from their covariance",
    )
    parser.add_argument(
        "--no-scattering", action="store_true", help="with --hits: no multiple scattering in the stations"
    )
    parser.add_argument(
        "--jobs",
        type=_job_count,
        default=1,
        metavar="N",
        help="worker processes (0: one per core this process may use; default 1); the files do not depend on it",
    )
    add_progress_options(parser, "no progress bar: the closing line only")


def _job_count(text: str) -> int:
    from KELM.run.seeding_run import usable_cores

    return non_negative(text) or usable_cores()


def _ignore_interrupts() -> None:
    # Ctrl-C reaches the whole process group: the parent decides when its
    # workers stop.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def _make_block(task: Task) -> Block:
    """The block_lines of ``task`` (compressed, arguments of block_lines):
    for a compressed output, its spills as a gzip member of their own."""
    from KELM import generate

    compressed, arguments = task[0], task[1:]
    spill_lines, truth_lines, spills, tracks = generate.block_lines(*arguments)
    if compressed:
        from KELM.io import compression

        spill_lines = compression.compress(spill_lines)
    return spill_lines, truth_lines, spills, tracks


@contextlib.contextmanager
def _made_blocks(jobs: int, tasks: list[Task]) -> Iterator[Iterator[Block]]:
    """The block_lines of ``tasks`` (argument tuples), in order: made here
    for one job, else by ``jobs`` worker processes forked now, which end
    when the context does. A worker that dies is a WorkerDied where its
    block was to come."""
    if jobs == 1:
        yield map(_make_block, tasks)
        return
    # The pool's modules load only for a run that forks workers.
    import concurrent.futures
    import multiprocessing

    # A forked worker would write out what this process has buffered.
    sys.stdout.flush()
    sys.stderr.flush()
    executor = concurrent.futures.ProcessPoolExecutor(
        jobs, mp_context=multiprocessing.get_context("fork"), initializer=_ignore_interrupts
    )
    try:
        yield _in_order(executor, jobs * BLOCKS_PER_WORKER, tasks)
    finally:
        executor.shutdown(wait=True, cancel_futures=True)


class WorkerDied(Exception):
    """A worker process that ended before its block was made."""


def _in_order(executor: concurrent.futures.Executor, in_flight: int, tasks: Iterable[Task]) -> Iterator[Block]:
    """The results of ``tasks`` on ``executor``, in order, with at most
    ``in_flight`` handed out at a time (so that blocks made faster than
    they are written do not pile up)."""
    import concurrent.futures

    tasks = iter(tasks)
    pending: collections.deque[concurrent.futures.Future[Block]] = collections.deque()
    # A pool that lost a worker refuses new blocks as well as the results
    # of those handed out, whichever the run comes to first.
    try:
        pending.extend(executor.submit(_make_block, task) for task in itertools.islice(tasks, in_flight))
        while pending:
            result = pending.popleft().result()
            pending.extend(executor.submit(_make_block, task) for task in itertools.islice(tasks, 1))
            yield result
    except concurrent.futures.BrokenExecutor:
        raise WorkerDied("a worker process died while making spills") from None


def _write_spills(writer: SpillWriter, lines: bytes) -> None:
    """Writes the spills of ``lines`` (JSON lines, bytes) with ``writer``."""
    from KELM.io import writers

    if isinstance(writer, writers.JsonLinesWriter):
        writer.write_lines(lines)
        return
    for line in lines.splitlines():
        writer.write(line)


def _open_outputs(
    output: str, truth_output: str, header: dict[str, Any], provenance_text: str
) -> tuple[SpillWriter, truth.TruthWriter, list[OutputFile]]:
    """(spill writer, truth writer, the OutputFiles of the spills, the truth
    and the provenance, which is written here): all are written beside
    their targets and take their names only once all are complete.
    SpillFileError, with nothing left behind, if one cannot be written."""
    from KELM.io import formats, outputs, writers

    kind = formats.output_kind(output)
    sidecar = provenance.run_sidecar_path(output)
    for path in (output, truth_output, sidecar):
        reason = outputs.check_writable(path)
        if reason:
            raise formats.SpillFileError(f"cannot write {path}: {reason}")
    files: list[OutputFile] = []
    writer: SpillWriter
    try:
        files = [outputs.OutputFile(output), outputs.OutputFile(truth_output), outputs.OutputFile(sidecar)]
        with files[2].open() as stream:
            stream.write(provenance_text.encode())
        if kind == formats.JSON_LINES_SUFFIX:
            # The blocks of a compressed output come compressed: its gzip members.
            writer = writers.JsonLinesWriter(files[0].open())
        else:
            writer = writers.open_writer(files[0])
        try:
            return writer, truth.TruthWriter(files[1].temporary, header), files
        except truth.TruthFileError as error:
            writer.close()
            raise formats.SpillFileError(files[1].in_target_words(str(error))) from None
    except OSError as error:
        _discard(files)
        raise formats.describe_os_error(output, "write", error) from None
    except formats.SpillFileError:
        _discard(files)
        raise


def _discard(files: list[OutputFile]) -> None:
    for output in files:
        output.discard()


def _failure_line(error: OSError | truth.TruthFileError, files: list[OutputFile]) -> str:
    """The one line of a failed write to one of ``files``, naming its target."""
    if not isinstance(error, truth.TruthFileError) and error.strerror is not None:
        return f"cannot write {files[0].target}: {error.strerror}"
    text = str(error)
    for output in files:
        text = output.in_target_words(text)
    return text


def command(args: argparse.Namespace) -> int:
    """``kelm-seed generate``: writes generated sample spills and their
    truth; returns the exit code (1 when writing fails, 130 or 143 when
    interrupted by SIGINT or SIGTERM, which keeps both files as partial,
    each with one line on standard error). A CommandError or
    SpillFileError is left to the caller."""
    if args.no_scattering and not args.hits:
        raise CommandError("--no-scattering needs --hits")
    # The native side and numpy come in only once the command line is known to be good.
    from KELM import generate
    from KELM.execution.interrupt import StopRequest
    from KELM.io import outputs
    from KELM.io.formats import is_compressed_output
    from KELM.run.progress import ProgressBar, progress_delay, progress_wanted

    _, config = load_configuration(args.config)
    truth_output = truth.truth_path(args.output)
    trackers = generate.resolved_trackers(config)
    simulation = generate.simulation_settings(args.hits, not args.no_scattering)
    described = {"generator": generate.GENERATOR_VERSION, "simulation": simulation}
    header = {**truth.header(args.run, args.spills, args.seed, trackers), **described}
    run = {**provenance.generated_run(args.run, args.spills, args.seed, trackers), **described}
    provenance_text = provenance.to_text(provenance.of_generated(run, args.command_line))
    fields = {t["tracker_number"]: (t["seed_distance"], t["axial_field"]) for t in trackers}
    tasks = [
        (is_compressed_output(args.output), block, args.spills, args.seed, fields, args.run, simulation)
        for block in range(generate.block_count(args.spills))
    ]
    show_progress = progress_wanted(args)
    progress = ProgressBar(sys.stderr, args.spills, delay=progress_delay(args))
    written = 0
    with StopRequest() as stop, _made_blocks(args.jobs, tasks) as blocks:
        writer, truth_writer, files = _open_outputs(args.output, truth_output, header, provenance_text)
        try:
            for spill_lines, truth_lines, spills, tracks in blocks:
                if stop.requested:
                    break
                _write_spills(writer, spill_lines)
                truth_writer.write_lines(truth_lines, tracks)
                written += spills
                if show_progress:
                    progress.update(written)
            writer.close()
            truth_writer.close()
        except (OSError, truth.TruthFileError, WorkerDied) as error:
            progress.finish()
            _discard(files)
            line = str(error) if isinstance(error, WorkerDied) else _failure_line(error, files)
            print(f"{PROGRAM}: {line} (after {plural(written, 'spill')})", file=sys.stderr)
            return EXIT_FAILED
        progress.finish()
        if stop.requested:
            kept = [output.keep_partial() for output in files]
            print(
                f"{PROGRAM}: interrupted by {stop.name}: {plural(written, 'spill')} written, "
                f"kept in {kept[0]} and {kept[1]} (provenance {kept[2]})",
                file=sys.stderr,
            )
            return stop.exit_code
        try:
            for output in files:
                output.commit()
        except outputs.OutputChanged as error:
            _discard(files)
            print(f"{PROGRAM}: {error}", file=sys.stderr)
            return EXIT_FAILED
    print(
        f"wrote {plural(written, 'spill')} to {args.output} "
        f"and the truth of {plural(truth_writer.tracks, 'track')} to {truth_output}"
    )
    return EXIT_OK
