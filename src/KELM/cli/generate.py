"""kelm-seed generate: sample spills for a configuration, and the truth of
every track beside them (KELM.generate, KELM.validation.truth).

    kelm-seed generate -o OUT.jsonl|OUT.root [--spills N] [--seed S] [--config FILE] [--run N]
"""

import argparse
import json
import os
import sys

from KELM import generate
from KELM.cli.shared import CommandError, load_configuration, non_negative, whole_number
from KELM.tool import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, PROGRAM, plural
from KELM.validation import truth

DEFAULT_SPILLS = 1000
DEFAULT_SEED = 1


SUMMARY = "write sample spills and the truth of their tracks"
DESCRIPTION = (
    "Write physically consistent sample spills for a configuration, and beside them "
    f"the truth of every track (OUT{truth.SUFFIX} for OUT.jsonl or OUT.root)."
)


def add_arguments(parser):
    """The command line of ``kelm-seed generate``, on ``parser``."""
    parser.add_argument("-o", "--output", metavar="FILE", required=True, help="FILE.jsonl or FILE.root")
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
    parser.add_argument("--config", metavar="FILE", help="JSON configuration: tracker fields and seed distances")
    parser.add_argument("--run", type=non_negative, default=1, metavar="N", help="run number (default 1)")
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="progress bar on standard error (default: on a terminal, for runs over a second)",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar: the closing line only")


def _open_writers(output, truth_output, header):
    from KELM.io import formats, writers

    try:
        truth_writer = truth.TruthWriter(truth_output, header)
    except truth.TruthFileError as error:
        raise CommandError(str(error)) from None
    try:
        return writers.open_writer(output), truth_writer
    except formats.SpillFileError:
        truth_writer.close()
        os.remove(truth_output)
        raise


def command(args):
    """``kelm-seed generate``: writes generated sample spills and their
    truth; returns the exit code (1 when writing fails, 130 when
    interrupted, each with one line on standard error). A CommandError or
    SpillFileError is left to the caller."""
    # ROOT comes in with these: only once the command line is known to be good.
    from KELM.cli import report

    _, config, _ = load_configuration(args.config)
    truth_output = truth.truth_path(args.output)
    header = truth.header(args.run, args.spills, args.seed, generate.resolved_trackers(config))
    writer, truth_writer = _open_writers(args.output, truth_output, header)
    show_progress = not args.quiet and (sys.stderr.isatty() if args.progress is None else args.progress)
    progress = report.ProgressBar(sys.stderr, args.spills, delay=1.0 if args.progress is None else 0.0)
    written = 0
    try:
        for spill, records in generate.generate_run(args.spills, args.seed, config, args.run):
            writer.write(json.dumps(spill, separators=(",", ":")))
            for record in records:
                truth_writer.write(record)
            written += 1
            if show_progress:
                progress.update(written)
        writer.close()
        truth_writer.close()
    except (OSError, truth.TruthFileError) as error:
        progress.finish()
        if not isinstance(error, truth.TruthFileError):
            error = f"cannot write {args.output}: {error.strerror or error}"
        print(f"{PROGRAM}: {error} (after {plural(written, 'spill')})", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        progress.finish()
        print(
            f"{PROGRAM}: interrupted after {plural(written, 'spill')}; {args.output} and {truth_output} are incomplete",
            file=sys.stderr,
        )
        return EXIT_INTERRUPTED
    progress.finish()
    print(
        f"wrote {plural(written, 'spill')} to {args.output} "
        f"and the truth of {plural(truth_writer.tracks, 'track')} to {truth_output}"
    )
    return EXIT_OK
