"""kelm-seed seed (the default command): seed files of spills with the tracker
seeding map.

    kelm-seed [seed] [INPUT|-]... [--config FILE] [-o OUT.jsonl|OUT.jsonl.gz|OUT.root|-] [--jobs N | --dask ADDRESS]
                     [--plot FILE] [--keep-parts] [--dask-ship] [-n N] [--max-spill-size SIZE]
                     [--json-nonfinite FORM] [--trees all|flat] [--root-compression ALGORITHM:LEVEL]
                     [-q] [--log FILE]

Each INPUT is a JSON lines file of spills ("-": standard input), plain or
gzip-compressed, or a ROOT file written by kelm-seed; an input whose first
lines are recognisably no spills is refused. Several are seeded one after
the other into one output; without one the built-in sample is seeded.
Without -o the seeds are listed per event on standard output. A summary follows at the end.
Each spill that carries an error record gets one line on standard error;
--log FILE keeps the framework log, with the stack trace of every failure.
Outputs are written beside their targets and renamed into place when
complete; see docs/kelm-seed.md.
"""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING

# Only what argument parsing needs is imported here: ROOT and the seeding
# come in once the command line is known to be good.
from KELM import NON_FINITE_FORMS
from KELM.cli.shared import add_progress_options, byte_size, non_negative
from KELM.io import formats, sources
from KELM.rootfile import COMPRESSION_ALGORITHMS, DEFAULT_COMPRESSION, NO_COMPRESSION, TREES, compression_setting
from KELM.tool import PROGRAM

if TYPE_CHECKING:
    from KELM.execution import daskpool

DEFAULT_MAX_SPILL_SIZE = sources.DEFAULT_MAX_SPILL_SIZE

EPILOG = f"""\
exit codes:
  0    every spill seeded
  3    some spills carry error records (all were still written, and counted in the summary)
  1    the run could not finish (an I/O error such as a full disk, a worker that died, a chunk that
       failed on every try of a Dask cluster: the others are kept in OUT.partial)
  2    a usage or input-file error (or a Dask scheduler that cannot be reached, or whose workers cannot
       reach the files): nothing was seeded
  130  interrupted by SIGINT (Ctrl-C), 143 terminated by SIGTERM: the spills seeded so far are kept
       in OUT.partial

configuration (--config FILE, or the JSON object itself: --config '{{"helical_jacobian": "derivative"}}'):
  "trackers": [{{"tracker_number": int, "seed_distance": mm, "axial_field": tesla}}, ...]
  default: trackers 0 and 1, each at seed distance 1100 mm in a field of 3 T
  "helical_jacobian": "convention" (the default, the seed convention) or "derivative"
  (the derivative of the helical seed state, whose covariance tells the truth)
  "helical_covariance": "linear" (the default) or "second_order" (with "derivative" only)
  "covariance_inflation": {{"helical": [5 factors], "straight": [4 factors]}}, variance factors
  a key a typo away from a known one, and an unknown key of a tracker entry, are refused;
  other top-level keys (other modules') are ignored with a warning

units: lengths in mm, momenta in MeV/c, fields in tesla.
seed states: helical (x, px, y, py, q/pz) in mm, MeV/c and c/MeV;
             straight (x, dx/dz, y, dy/dz) in mm and slopes;
             each with its covariance (the listing gives the square roots of its diagonal).

more: docs/kelm-seed.md (outputs, faults, memory), docs/spill-format.md (the JSON spill format),
      README.md; sample spills: {PROGRAM} generate --help
"""


SUMMARY = "seed files of spills (the default command)"
DESCRIPTION = (
    "Seed the tracker tracks of files of spills (JSON lines or ROOT files written by kelm-seed), here or "
    "on a Dask cluster; without INPUT, the built-in sample. The command name may be left out: "
    f"'{PROGRAM} IN -o OUT' is '{PROGRAM} seed IN -o OUT'."
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The command line of a seeding run, on ``parser``."""
    parser.add_argument(
        "inputs",
        nargs="*",
        metavar="INPUT",
        help="spills to seed, '-' for JSON lines on standard input (plain or gzip-compressed, known "
        "by the first bytes); several are seeded one after the other, in the order given, into one "
        "output (default: the built-in sample)",
    )
    parser.add_argument(
        "--config",
        metavar="FILE|JSON",
        help="JSON configuration handed to birth: a file, or the object itself ('{...}'; default: the defaults)",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="write the seeded spills: FILE.jsonl as JSON lines (FILE.jsonl.gz compressed), FILE.root "
        f"as a TTree '{formats.TREE_NAME}' of KELM::Data, '-' JSON lines on standard output "
        "(default: list the seeds); the provenance goes beside JSON lines (FILE.jsonl.provenance.json) "
        "and into a ROOT file",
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
        help="seed on the workers of the Dask scheduler at ADDRESS (tcp://HOST:PORT, tls://HOST:PORT, "
        "or a scheduler file FILE.json), or of a LocalCluster of N worker processes started here on "
        "loopback (local:N); the workers read the inputs and write the parts of the output "
        "themselves (see --dask-ship); the output is the same as with --jobs 1",
    )
    parts = parser.add_argument_group("outputs built from parts (--jobs N, --dask)")
    parts.add_argument(
        "--keep-parts",
        action="store_true",
        help="keep the part files the workers write as the dataset OUT.parts (part-NNNNNN files in "
        "input order and a manifest.json) instead of assembling OUT from them",
    )
    parts.add_argument(
        "--dask-ship",
        action="store_true",
        help="with --dask: send every spill to the workers and back through this process, for "
        "workers that share no storage with it (JSON lines input only)",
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
        "--trees",
        choices=TREES,
        help="the trees of a ROOT output: all (the default), or flat: the analysis trees 'seeds' and "
        f"'spills' and the provenance only, without the '{formats.TREE_NAME}' tree of KELM::Data, which "
        "readers without this package's dictionary (uproot, a bare ROOT) cannot read and kelm-seed "
        "needs to read the file back",
    )
    parser.add_argument(
        "--root-compression",
        metavar="ALGORITHM:LEVEL",
        type=_compression,
        help=f"the compression of a ROOT output: {', '.join(COMPRESSION_ALGORITHMS)} at a level from 1 "
        f"(fastest) to 9 (smallest), or {NO_COMPRESSION} (default {DEFAULT_COMPRESSION}; docs/root-files.md "
        "compares them and says what uproot needs to read each)",
    )
    add_progress_options(
        parser,
        "no listing, progress bar or notes: the summary only (and fatal errors)",
        "; never while the listing goes to the same terminal",
    )
    parser.add_argument(
        "--log", metavar="FILE", help="append the framework log, with the stack trace of every failure, to FILE"
    )


def _cluster_address(text: str) -> daskpool.ClusterAddress:
    from KELM.execution import daskpool

    return daskpool.cluster_address(text)


def _compression(text: str) -> str:
    """The text of --root-compression, once known to be one."""
    try:
        compression_setting(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error).removeprefix("compression: ")) from None
    return text


def _job_count(text: str) -> int:
    from KELM.run.seeding_run import usable_cores

    return non_negative(text) or usable_cores()


def command(args: argparse.Namespace) -> int:
    """Seeds the spills of ``args.inputs`` (or the sample); returns the exit code."""
    from KELM.execution.interrupt import StopRequest
    from KELM.run.seeding_run import SeedingRun

    with StopRequest() as stop:
        try:
            return SeedingRun(args, stop).run()
        except sources.WaitInterrupted as error:
            print(f"{PROGRAM}: interrupted by {stop.name} while waiting for a writer of {error.path}", file=sys.stderr)
            return stop.exit_code
