"""kelm-seed generate: sample spills for a configuration, and the truth of
every track beside them (KELM.generate, KELM.validation.truth).

    kelm-seed generate -o OUT.jsonl|OUT.jsonl.gz|OUT.root [--spills N] [--seed S] [--config FILE] [--run N]
"""

import json
import sys

from KELM import generate
from KELM.cli.shared import (
    add_progress_options,
    load_configuration,
    non_negative,
    progress_delay,
    progress_wanted,
    whole_number,
)
from KELM.io import provenance
from KELM.tool import EXIT_FAILED, EXIT_OK, PROGRAM, plural
from KELM.validation import truth

DEFAULT_SPILLS = 1000
DEFAULT_SEED = 1


SUMMARY = "write sample spills and the truth of their tracks"
DESCRIPTION = (
    "Write physically consistent sample spills for a configuration, and beside them "
    f"the truth of every track (OUT{truth.SUFFIX} for OUT.jsonl, OUT.jsonl.gz or OUT.root) and "
    f"their provenance (OUT{provenance.SUFFIX}: run, seed, spill count, trackers)."
)


def add_arguments(parser):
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
    add_progress_options(parser, "no progress bar: the closing line only")


def _open_outputs(output, truth_output, header, provenance_text):
    """(spill writer, truth writer, the OutputFiles of the spills, the truth
    and the provenance, which is written here): all are written beside
    their targets and take their names only once all are complete.
    SpillFileError, with nothing left behind, if one cannot be written."""
    from KELM.io import formats, outputs, writers

    formats.output_kind(output)
    sidecar = provenance.run_sidecar_path(output)
    for path in (output, truth_output, sidecar):
        reason = outputs.check_writable(path)
        if reason:
            raise formats.SpillFileError(f"cannot write {path}: {reason}")
    files = []
    try:
        files = [outputs.OutputFile(output), outputs.OutputFile(truth_output), outputs.OutputFile(sidecar)]
        with files[2].open() as stream:
            stream.write(provenance_text.encode())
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


def _discard(files):
    for output in files:
        output.discard()


def _failure_line(error, files):
    """The one line of a failed write to one of ``files``, naming its target."""
    if not isinstance(error, truth.TruthFileError) and error.strerror is not None:
        return f"cannot write {files[0].target}: {error.strerror}"
    text = str(error)
    for output in files:
        text = output.in_target_words(text)
    return text


def command(args):
    """``kelm-seed generate``: writes generated sample spills and their
    truth; returns the exit code (1 when writing fails, 130 or 143 when
    interrupted by SIGINT or SIGTERM, which keeps both files as partial,
    each with one line on standard error). A CommandError or
    SpillFileError is left to the caller."""
    # The native side comes in only once the command line is known to be good.
    from KELM.cli import report
    from KELM.execution.interrupt import StopRequest
    from KELM.io import outputs

    _, config = load_configuration(args.config)
    truth_output = truth.truth_path(args.output)
    trackers = generate.resolved_trackers(config)
    header = truth.header(args.run, args.spills, args.seed, trackers)
    run = provenance.generated_run(args.run, args.spills, args.seed, trackers)
    provenance_text = provenance.to_text(provenance.of_generated(run, args.command_line))
    show_progress = progress_wanted(args)
    progress = report.ProgressBar(sys.stderr, args.spills, delay=progress_delay(args))
    written = 0
    with StopRequest() as stop:
        writer, truth_writer, files = _open_outputs(args.output, truth_output, header, provenance_text)
        try:
            for spill, records in generate.generate_run(args.spills, args.seed, config, args.run):
                if stop.requested:
                    break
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
            _discard(files)
            print(f"{PROGRAM}: {_failure_line(error, files)} (after {plural(written, 'spill')})", file=sys.stderr)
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
