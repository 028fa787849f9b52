"""The checks of a seeding run made before anything is read or written:
that each file it is to write can be written and is none of its inputs
(nor replaces an input's provenance), that the plot path is one ROOT can
write, and that the options that go together are given together. A
failed check is a CommandError."""

from __future__ import annotations

import argparse
import contextlib
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING

from KELM.io import formats, outputs, parts
from KELM.tool import CommandError

if TYPE_CHECKING:
    from KELM.io.sources import SourceList

# The image formats a plot may be written in (ROOT chooses by the suffix,
# in any case).
IMAGE_SUFFIXES = (".png", ".pdf", ".svg", ".eps", ".ps", ".jpg", ".gif")
# The forms that keep the canvases and histograms for restyling: a ROOT
# file, and a macro (ROOT knows these only as written).
EDITABLE_PLOT_SUFFIXES = (".root", ".C", ".cxx")


def check_target(path: str, input_paths: Sequence[str], what: str) -> None:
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


def same_file(path: str, other: str) -> bool:
    """True when ``path`` and ``other`` name one file: the same device and
    inode where both exist, else the same place once links are followed."""
    try:
        return os.path.samefile(path, other)
    except OSError:
        return os.path.realpath(path) == os.path.realpath(other)


def check_sidecar(output: str, input_paths: Sequence[str]) -> None:
    """CommandError when the provenance file of ``output`` cannot be
    written, or would replace one of an input's (compared as files: a
    link to the input's folder is that folder)."""
    from KELM.io import provenance

    sidecar = provenance.sidecar_path(output)
    check_target(sidecar, input_paths, "the provenance ")
    for input_path in (path for path in input_paths if path != formats.STANDARD_STREAM):
        if any(same_file(sidecar, theirs) for theirs in provenance.sidecar_candidates(input_path)):
            raise CommandError(f"cannot write {output}: its provenance {sidecar} would replace that of {input_path}")


def check_dask_installed() -> None:
    try:
        import distributed  # noqa: F401
    except ImportError:
        raise CommandError(
            "--dask needs Dask's distributed package: install the dask extra, pip install 'kelm-tracker-seeding[dask]'"
        ) from None


def check_shipped_input(source: SourceList) -> None:
    for each in source.sources:
        if each.is_root:
            raise CommandError(
                f"cannot seed {each.name} with --dask-ship: it ships JSON lines, whose chunks "
                "carry their own lines to the workers (without --dask-ship the workers read ROOT files themselves)"
            )


def check_keep_parts(args: argparse.Namespace) -> None:
    if not args.output or args.output == formats.STANDARD_STREAM:
        raise CommandError("--keep-parts needs -o FILE: the parts are kept as FILE.parts")
    if args.dask_ship:
        raise CommandError("--keep-parts needs workers that write the parts themselves, not --dask-ship")
    reason = parts.check_dataset_target(args.output)
    if reason:
        raise CommandError(f"cannot write {parts.dataset_path(args.output)}: {reason}")


def check_plot_path(path: str) -> None:
    """CommandError unless ``path`` is a plot file that can be written: a
    known image suffix, or .root or .C for the canvases themselves; an
    existing folder; write permission. Checked without creating the file,
    so that a run refused later leaves nothing behind."""
    suffix = os.path.splitext(path)[1]
    if suffix.lower() not in IMAGE_SUFFIXES and suffix not in EDITABLE_PLOT_SUFFIXES:
        raise CommandError(
            f"cannot write {path}: the plot must end in one of {', '.join(IMAGE_SUFFIXES + EDITABLE_PLOT_SUFFIXES)}"
        )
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
