"""kelm-seed validate: the seeds of a seeded run against the truth of the
tracks that ``kelm-seed generate`` made (KELM.validation).

    kelm-seed validate SEEDED TRUTH [--plot FILE.png|FILE.root] [--json FILE] [--jobs N] [-q]

SEEDED is what ``kelm-seed IN -o OUT`` wrote (JSON lines or ROOT), TRUTH the
truth file written beside IN (KELM.validation.truth). For each track model and state
component the table gives the bias (mean of seed - truth) and the mean, RMS
and robust width of the pulls (seed - truth) / sigma, each with its standard
error; a second table gives, per track model and charge, the mean
full-covariance chi-square / ndf and the share of seeds above its 99%
quantile, beside the same for the tracks' own fit against the true fit
parameters, and a third the helical seeds' chi-square / ndf in bins of the
true helix. The report names the Jacobian of the helical seeds (from the
configuration a ROOT file or the provenance beside a JSON lines file
records) and counts the flagged (degenerate) seeds; seeds and truths that
match nothing are counted. The files are read in pieces
(KELM.validation.stream), with --jobs in worker processes; --json writes
every figure as one JSON object.

Seeded spills whose provenance (KELM.io.provenance) names the generated
run they come from are compared with TRUTH's header first: the truth of
another run is refused with one line. Without a known provenance, a
SEEDED whose seeds mostly match no truth fails after the report.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import signal
import sys
import tempfile
import time
from collections.abc import Callable, Generator, Iterator
from types import FrameType
from typing import TYPE_CHECKING, Any, NoReturn

from KELM._version import __version__
from KELM.cli.shared import add_progress_options
from KELM.seeds import UNITS
from KELM.tool import EXIT_FAILED, EXIT_OK, PROGRAM, CommandError
from KELM.validation import truth

if TYPE_CHECKING:
    from KELM.io.sources import JsonLinesSource, RootSource
    from KELM.run.progress import ProgressBar

    # The spills of SEEDED, as KELM.io.sources opens them.
    Source = JsonLinesSource | RootSource
    # The track lines of a truth file still to read, with their line numbers.
    TruthLines = Generator[tuple[int, bytes], None, None]

SUMMARY = "compare seeds with the truth of their generated tracks"
DESCRIPTION = (
    "Compare the seeds of a seeded run with the truth of its generated tracks: bias and pulls "
    "(seed - truth) / sigma per track model and state component."
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The command line of ``kelm-seed validate``, on ``parser``."""
    parser.add_argument("seeded", metavar="SEEDED", help="seeded spills, as kelm-seed -o wrote them (.jsonl or .root)")
    parser.add_argument("truth", metavar="TRUTH", help=f"the truth file of the generated run (*{truth.SUFFIX})")
    parser.add_argument(
        "--plot",
        metavar="FILE.png",
        help="a page of pull histograms with Gaussian fits, of chi-square / ndf, and of chi-square / ndf in bins "
        "of the true helix (FILE.root: the canvas and each pad's histograms)",
    )
    parser.add_argument("--json", metavar="FILE", help="every figure of the report as one JSON object, in FILE")
    parser.add_argument(
        "--jobs",
        type=_job_count,
        default=1,
        metavar="N",
        help="worker processes reading the files (0: one per core this process may use; default 1); "
        "the report does not depend on it",
    )
    add_progress_options(parser, "no progress bar: the report only")


def _job_count(text: str) -> int:
    from KELM.cli.shared import non_negative
    from KELM.run.seeding_run import usable_cores

    return non_negative(text) or usable_cores()


def _read_header(args: argparse.Namespace) -> tuple[dict[str, Any], TruthLines]:
    """(the truth file's header, its track lines still to read); a
    CommandError that says what the file is when it is none, and that the
    arguments are the wrong way round when SEEDED is the truth file."""
    from KELM.validation import stream

    try:
        return stream.header_and_lines(args.truth)
    except truth.TruthFileError as error:
        if truth.is_truth_file(args.seeded):
            raise CommandError(
                f"{args.seeded} is a truth file and {args.truth} is not ({error}): "
                f"give the seeded spills first, then their truth ({PROGRAM} validate SEEDED TRUTH)"
            ) from None
        raise CommandError(f"{error}; expected the truth file of the generated run (*{truth.SUFFIX})") from None


def _recorded_configuration(
    source: Source, document: dict[str, Any] | None, seeded: str
) -> tuple[str | None, str | None]:
    """(the configuration the seeds were made with as JSON text, where it is
    recorded in words): a ROOT file's own, else that of the provenance
    beside the file; (None, None) when neither records one."""
    from KELM.io import provenance

    recorded = source.configuration()
    if recorded is not None:
        return recorded, None
    configuration = (document or {}).get("configuration")
    if isinstance(configuration, dict):
        return json.dumps(configuration), f"the provenance beside it ({provenance.sidecar_path(seeded)})"
    return None, None


def _write_json(path: str, document: dict[str, Any]) -> None:
    from KELM.io import outputs

    try:
        target = outputs.OutputFile(path)
        with open(target.temporary, "w", encoding="utf-8") as stream:
            stream.write(json.dumps(document, indent=2, allow_nan=False) + "\n")
        target.commit()
    except OSError as error:
        raise CommandError(f"cannot write {path}: {error.strerror or error}") from None


class _Stopped(Exception):
    """SIGINT or SIGTERM, in the middle of a run."""

    def __init__(self, signum: signal.Signals) -> None:
        super().__init__(signum)
        self.signum = signum


@contextlib.contextmanager
def _signals_stop_the_run() -> Iterator[None]:
    """While active, SIGINT and SIGTERM raise _Stopped in this process, so
    that the temporary files are removed on the way out; a worker forked
    meanwhile ends at once with the signal's exit code."""
    from KELM.execution.interrupt import EXIT_CODES

    parent = os.getpid()

    def stop(signum: int, frame: FrameType | None) -> NoReturn:
        caught = signal.Signals(signum)
        if os.getpid() != parent:
            os._exit(EXIT_CODES[caught])
        raise _Stopped(caught)

    previous = {signum: signal.signal(signum, stop) for signum in EXIT_CODES}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def command(args: argparse.Namespace) -> int:
    """``kelm-seed validate``: prints the report; returns the exit code (1
    when the plot cannot be written). A CommandError or SpillFileError is
    left to the caller; a truth file that cannot be read, seeded spills
    whose provenance names another generated run than the truth's, and
    files whose seeds mostly match no truth are CommandErrors."""
    if args.plot:
        from KELM.run.checks import check_plot_path

        check_plot_path(args.plot)
    header, lines = _read_header(args)

    # ROOT and numpy come in with these: only once the command line is good.
    from KELM.io import provenance, sources
    from KELM.run import progress

    source = sources.open_source(args.seeded)
    document = provenance.of_source(source)
    refusal = provenance.mismatch(document, header, args.seeded, args.truth)
    if refusal:
        raise CommandError(refusal)
    recorded, recorded_in = _recorded_configuration(source, document, args.seeded)
    bar = None
    if progress.progress_wanted(args):
        bar = progress.ProgressBar(sys.stderr, source.count(), delay=progress.progress_delay(args))
    # A file that records no configuration was seeded, if it is to be
    # compared with this truth, for the trackers the truth was generated for.
    generated_for = json.dumps({"trackers": header["trackers"]}) if "trackers" in header else None
    listed = header.get("trackers")
    trackers: list[dict[str, Any]] = listed if isinstance(listed, list) else []
    # The truth columns and the figures of the matched seeds stay on disk
    # until the plot has drawn them; a signal removes them on its way out.
    from KELM.execution.interrupt import EXIT_CODES

    try:
        with _signals_stop_the_run(), tempfile.TemporaryDirectory(prefix="kelm-validate-") as folder:
            return _validated(args, source, lines, trackers, (recorded, recorded_in), generated_for, folder, bar)
    except _Stopped as stopped:
        print(f"{PROGRAM}: interrupted by {signal.Signals(stopped.signum).name}: no report", file=sys.stderr)
        return EXIT_CODES[stopped.signum]


def _shown_on(bar: ProgressBar) -> Callable[[int], None]:
    """The progress callback of a validation: adds the spills it is given
    to those the progress bar ``bar`` shows."""
    done = 0

    def progress(spills: int) -> None:
        nonlocal done
        done += spills
        bar.update(done)

    return progress


def _validated(
    args: argparse.Namespace,
    source: Source,
    lines: TruthLines,
    trackers: list[dict[str, Any]],
    recorded_where: tuple[str | None, str | None],
    generated_for: str | None,
    folder: str,
    bar: ProgressBar | None,
) -> int:
    """The rest of ``command``, once the files are open: the report, the
    JSON figures and the plot."""
    from KELM.validation import compare, stream

    recorded, recorded_in = recorded_where
    try:
        found, spills, unreadable, error_spills = stream.validate(
            source,
            args.truth,
            lines,
            trackers,
            recorded if recorded is not None else generated_for,
            folder,
            args.jobs,
            _shown_on(bar) if bar else None,
        )
    except truth.TruthFileError as error:
        raise CommandError(str(error)) from None
    except ValueError as error:
        raise CommandError(f"cannot read the configuration of {args.seeded} or of {args.truth}: {error}") from None
    if bar:
        bar.finish()
    run = compare.SeededRun(None, spills, unreadable, error_spills, recorded, recorded_in)
    print("\n".join(compare.report_lines(run, found, UNITS)))
    if args.json:
        _write_json(args.json, compare.report_document(run, found))
    if not sum(found.counts[f"matched {model.name} seeds"] for model in UNITS):
        raise CommandError(f"no seed of {args.seeded} matches a track of {args.truth}")
    counts = found.counts
    unmatched = counts["seeds without truth"]
    with_track = (sum(counts[f"{model.name} seeds"] for model in UNITS) + counts["seeds of another model"]) - counts[
        "seeds without a track"
    ]
    if unmatched * 2 > with_track:
        raise CommandError(
            f"{unmatched} of the {with_track} seeds of {args.seeded} match no track of {args.truth}: "
            "is it the truth of the spills that were seeded?"
        )
    if args.plot:
        from KELM.validation import pullplot

        foot = {
            "seeded": args.seeded,
            "truth": args.truth,
            "helical Jacobian": compare.jacobian_of(run) or "not recorded",
            "version": __version__,
            "date": time.strftime("%Y-%m-%d %H:%M"),
        }
        try:
            pullplot.plot_pulls(found, args.plot, foot)
        except OSError as error:
            print(f"{PROGRAM}: {error}", file=sys.stderr)
            return EXIT_FAILED
        print(f"plotted the pulls to {args.plot}")
    return EXIT_OK
