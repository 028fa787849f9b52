"""kelm-seed validate: the seeds of a seeded run against the truth of the
tracks that ``kelm-seed generate`` made (KELM.validation).

    kelm-seed validate SEEDED TRUTH [--plot FILE.png] [-q]

SEEDED is what ``kelm-seed IN -o OUT`` wrote (JSON lines or ROOT), TRUTH the
truth file written beside IN (KELM.validation.truth). For each track model and state
component the table gives the bias (mean of seed - truth) and the mean, RMS
and robust width of the pulls (seed - truth) / sigma, each with its standard
error; a second table gives, per track model and charge, the mean
full-covariance chi-square / ndf and the share of seeds above its 99%
quantile. The report names the Jacobian of the helical seeds (from the
configuration a ROOT file records) and counts the flagged (degenerate)
seeds; seeds and truths that match nothing are counted.

Seeded spills whose provenance (KELM.io.provenance) names the generated
run they come from are compared with TRUTH's header first: the truth of
another run is refused with one line. Without a known provenance, a
SEEDED whose seeds mostly match no truth fails after the report.
"""

import json
import sys
import time

from KELM._version import __version__
from KELM.cli.shared import CommandError, add_progress_options, check_plot_path, progress_delay, progress_wanted
from KELM.seeds import UNITS
from KELM.tool import EXIT_FAILED, EXIT_OK, PROGRAM
from KELM.validation import truth

SUMMARY = "compare seeds with the truth of their generated tracks"
DESCRIPTION = (
    "Compare the seeds of a seeded run with the truth of its generated tracks: bias and pulls "
    "(seed - truth) / sigma per track model and state component."
)


def add_arguments(parser):
    """The command line of ``kelm-seed validate``, on ``parser``."""
    parser.add_argument("seeded", metavar="SEEDED", help="seeded spills, as kelm-seed -o wrote them (.jsonl or .root)")
    parser.add_argument("truth", metavar="TRUTH", help=f"the truth file of the generated run (*{truth.SUFFIX})")
    parser.add_argument(
        "--plot", metavar="FILE.png", help="a page of pull histograms with Gaussian fits, and of chi-square / ndf"
    )
    add_progress_options(parser, "no progress bar: the report only")


def command(args):
    """``kelm-seed validate``: prints the report; returns the exit code (1
    when the plot cannot be written). A CommandError or SpillFileError is
    left to the caller; a truth file that cannot be read, seeded spills
    whose provenance names another generated run than the truth's, and
    files whose seeds mostly match no truth are CommandErrors."""
    if args.plot:
        check_plot_path(args.plot)
    try:
        header, records = truth.read_truth(args.truth)
    except truth.TruthFileError as error:
        raise CommandError(str(error)) from None

    # ROOT and numpy come in with these: only once the command line is good.
    from KELM.cli import report
    from KELM.io import provenance, sources
    from KELM.validation import compare

    source = sources.open_source(args.seeded)
    refusal = provenance.mismatch(provenance.of_source(source), header, args.seeded, args.truth)
    if refusal:
        raise CommandError(refusal)
    bar = None
    if progress_wanted(args):
        bar = report.ProgressBar(sys.stderr, source.count(), delay=progress_delay(args))
    # A file that records no configuration (JSON lines) was seeded, if it
    # is to be compared with this truth, for the trackers the truth was
    # generated for.
    generated_for = json.dumps({"trackers": header["trackers"]}) if "trackers" in header else None
    try:
        run = compare.read_seeds(args.seeded, bar.update if bar else None, generated_for)
    except ValueError as error:
        raise CommandError(f"cannot read the configuration of {args.seeded} or of {args.truth}: {error}") from None
    if bar:
        bar.finish()
    found = compare.compare(run.seeds, records)
    print("\n".join(compare.report_lines(run, found, UNITS)))
    if not sum(len(model_pulls) for model_pulls in found.pulls.values()):
        raise CommandError(f"no seed of {args.seeded} matches a track of {args.truth}")
    unmatched, with_track = (
        found.counts["seeds without truth"],
        len(run.seeds.track_list) - found.counts["seeds without a track"],
    )
    if unmatched * 2 > with_track:
        raise CommandError(
            f"{unmatched} of the {with_track} seeds of {args.seeded} match no track of {args.truth}: "
            "is it the truth of the spills that were seeded?"
        )
    if args.plot:
        from KELM.validation import pullplot

        provenance = {
            "seeded": args.seeded,
            "truth": args.truth,
            "helical Jacobian": compare.jacobian_of(run) or "not recorded",
            "version": __version__,
            "date": time.strftime("%Y-%m-%d %H:%M"),
        }
        try:
            pullplot.plot_pulls(found, args.plot, provenance)
        except OSError as error:
            print(f"{PROGRAM}: {error}", file=sys.stderr)
            return EXIT_FAILED
        print(f"plotted the pulls to {args.plot}")
    return EXIT_OK
