"""What the files of spills are: their kinds by suffix, the ROOT file's tree,
branch and recorded configuration, and the one-line error of a file that cannot be read or written.

A JSON lines file holds one spill document per line (blank lines are
skipped); "-" reads standard input or writes standard output. A ROOT file
written here holds the TTree ``kelm`` with one branch ``data`` of
``KELM::Data``, one entry per spill, in input order.
"""

import os

TREE_NAME = "kelm"
BRANCH_NAME = "data"
# The TNamed whose title is the configuration the seeds were made with.
CONFIGURATION_NAME = "configuration"
# The flat tree of seeds, which a file written with the flat trees only
# holds without TREE_NAME.
SEED_TREE_NAME = "seeds"
# The TNamed whose title is the file's provenance (KELM.io.provenance).
PROVENANCE_NAME = "provenance"
ROOT_FILE_MAGIC = b"root"

JSON_LINES_SUFFIX = ".jsonl"
# JSON lines written gzip-compressed.
COMPRESSED_JSON_LINES_SUFFIX = ".jsonl.gz"
ROOT_SUFFIX = ".root"
STANDARD_STREAM = "-"
STANDARD_INPUT_NAME = "<stdin>"


class SpillFileError(Exception):
    """A file of spills that cannot be read or written; the message is one
    line naming the file."""


def describe_os_error(path, action, error):
    """The SpillFileError of an OSError met when trying to ``action`` (read,
    write) ``path``."""
    return SpillFileError(f"cannot {action} {path}: {error.strerror or error}")


def output_kind(path):
    """JSON_LINES_SUFFIX or ROOT_SUFFIX: what ``path`` ("-": JSON lines on
    standard output) is written as (JSON lines also for a compressed
    output: see is_compressed_output). SpillFileError for other suffixes."""
    if path == STANDARD_STREAM or is_compressed_output(path):
        return JSON_LINES_SUFFIX
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in (JSON_LINES_SUFFIX, ROOT_SUFFIX):
        raise SpillFileError(
            f"cannot write {path}: the output must end in {JSON_LINES_SUFFIX}, "
            f"{COMPRESSED_JSON_LINES_SUFFIX} or {ROOT_SUFFIX}"
        )
    return suffix


def is_compressed_output(path: str) -> bool:
    """True when the output ``path`` is JSON lines to be written gzip-compressed."""
    return path.lower().endswith(COMPRESSED_JSON_LINES_SUFFIX)


def spill_file_base(path):
    """``path`` without its spill file suffix (.jsonl, .jsonl.gz, .root;
    any other is kept): the name that the files written beside it extend."""
    if is_compressed_output(path):
        return path[: -len(COMPRESSED_JSON_LINES_SUFFIX)]
    base, suffix = os.path.splitext(path)
    return base if suffix.lower() in (JSON_LINES_SUFFIX, ROOT_SUFFIX) else path
