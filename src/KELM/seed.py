"""kelm-seed: seed a file of spills with the tracker seeding map.

    kelm-seed [INPUT] [--config FILE] [-o OUT.jsonl|OUT.root] [--jobs N] [--plot FILE.png] [--log FILE]
    kelm-seed generate -o OUT.jsonl|OUT.root --spills N --seed S [--config FILE]

INPUT is a JSON lines file of spills or a ROOT file written by kelm-seed;
without it the built-in sample is seeded. Without -o the seeds are listed per
event on standard output. A summary follows at the end. Each spill that
carries an error record gets one line on standard error; --log FILE keeps the
framework log, with the stack trace of every failure, in FILE.
"""

import argparse
import contextlib
import os
import sys
import time

# Only what argument parsing needs is imported here: ROOT and the seeding
# come in once the command line is known to be good.
from KELM import spillio
from KELM.cli import EXIT_USAGE, PROGRAM, CommandError, load_configuration, non_negative

SAMPLE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_spills.jsonl")
IMAGE_SUFFIXES = (".png", ".pdf", ".svg", ".eps", ".ps", ".jpg", ".gif")


def seeding_parser():
    """The command line of a seeding run."""
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Seed the tracker tracks of a file of spills (JSON lines or a ROOT file "
                    "written by kelm-seed); without INPUT, the built-in sample.",
        epilog=f"Sample spills: {PROGRAM} generate --help")
    parser.add_argument("input", nargs="?", metavar="INPUT", help="spills to seed (default: the built-in sample)")
    parser.add_argument("--config", metavar="FILE", help="JSON configuration handed to birth (default: the defaults)")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the seeded spills: FILE.jsonl as JSON lines, FILE.root as a TTree "
                             f"'{spillio.TREE_NAME}' of KELM::Data (default: list the seeds)")
    parser.add_argument("--jobs", type=_job_count, default=1, metavar="N",
                        help="worker processes (0: one per core; default 1); the output does not depend on it")
    parser.add_argument("--plot", metavar="FILE.png", help="histograms of the seeds, one pad per parameter")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="progress bar on standard error (default: on a terminal, for runs over a second)")
    parser.add_argument("--log", metavar="FILE",
                        help="append the framework log, with the stack trace of every failure, to FILE")
    return parser


def _job_count(text):
    return non_negative(text) or os.cpu_count() or 1


def _check_plot_path(path):
    if os.path.splitext(path)[1].lower() not in IMAGE_SUFFIXES:
        raise CommandError(f"cannot write {path}: the plot must end in one of {', '.join(IMAGE_SUFFIXES)}")
    # Checked without creating the file: a run refused later leaves nothing behind.
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        reason = "it is a folder"
    elif not os.path.isdir(folder):
        reason = "no such folder"
    elif not os.access(path if os.path.exists(path) else folder, os.W_OK):
        reason = "permission denied"
    else:
        return
    raise CommandError(f"cannot write {path}: {reason}")


def error_line(record):
    """The one line of standard error for a seeded spill that carries an
    error record: where it was read, its run and spill, and the messages."""
    digest = record.digest
    messages = "; ".join(f"{module}: {message}" for module, texts in sorted(digest["errors"].items())
                         for message in texts)
    return f"{PROGRAM}: {record.origin}: run {digest['run_number']} spill {digest['spill_number']}: {messages}"


def _check_not_input(path, input_path):
    # Opening a writer empties the file before a single spill is read.
    with contextlib.suppress(OSError):
        if os.path.samefile(path, input_path):
            raise CommandError(f"cannot write {path}: it is the input")


def run_seeding(args):
    """Seeds the spills of ``args.input`` (or the sample); returns 0."""
    from KELM import report, runner

    try:
        runner.set_up_log(args.log)
    except OSError as error:
        raise CommandError(f"cannot write the log {args.log}: {error}")
    config_text, _, seeding_map = load_configuration(args.config)
    input_path = args.input or SAMPLE_FILE
    source = spillio.open_source(input_path)
    for path in filter(None, (args.output, args.plot)):
        _check_not_input(path, input_path)
    if args.plot:
        _check_plot_path(args.plot)
    writer = spillio.open_writer(args.output) if args.output else None
    show_progress = sys.stderr.isatty() if args.progress is None else args.progress
    # Counting reads the whole input once more: only a progress bar needs it.
    total = source.count() if show_progress else 0
    progress = report.ProgressBar(sys.stderr, total, delay=1.0 if args.progress is None else 0.0)
    summary = report.Summary()
    seed_columns = None
    if args.plot:
        from KELM import plot
        seed_columns = plot.SeedColumns()
    out = sys.stdout
    start = time.monotonic()
    records = runner.seeded_records(source, config_text, args.jobs, seeding_map, args.log)
    for index, record in enumerate(records, 1):
        if record.digest["errors"]:
            print(error_line(record), file=sys.stderr)
        if writer:
            writer.write(record.text)
        else:
            out.write("\n".join(report.spill_listing(index, record.digest)) + "\n")
        summary.add(record.digest)
        if seed_columns is not None:
            seed_columns.add(record.digest)
        if show_progress:
            progress.update(index)
    if writer:
        writer.close()
    seconds = time.monotonic() - start
    progress.finish()
    if seed_columns is not None:
        plot.plot_seeds(seed_columns, args.plot)
    if writer:
        out.write(f"wrote {report.plural(summary.spills, 'spill')} to {args.output}\n")
    if args.plot:
        out.write(f"plotted the seeds to {args.plot}\n")
    out.write("\n".join(summary.lines(seconds)) + "\n")
    return 0


def main(argv=None):
    """The console script: returns the exit code (0, or 2 with a one-line
    message on standard error for a run that cannot be done)."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        if argv[:1] == ["generate"]:
            from KELM import generate

            return generate.command(argv[1:])
        if argv[:1] == ["validate"]:
            from KELM import validate

            return validate.command(argv[1:])
        return run_seeding(seeding_parser().parse_args(argv))
    except (CommandError, spillio.SpillFileError) as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return EXIT_USAGE
    except BrokenPipeError:
        # The reader of the listing went away (kelm-seed | head).
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
