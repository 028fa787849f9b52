"""ROOT files of seeded spills that any ROOT or uproot reader can analyse.

A file written by RootWriter (or assembled by RootMerger from such files
written apart) holds:

``kelm``
    TTree with the branch ``data`` of ``KELM::Data``, one entry per spill
    (needs this package's dictionary: ``import KELM``, or see
    ``KELM.library_path``; uproot cannot read it). Left out with
    ``trees="flat"``.
``spills``
    TTree, one row per spill in the order of ``kelm``: ``run``, ``spill``,
    ``daq_event_type`` (string), ``error_count``, ``errors``
    (vector<string>, each "module: message").
``seeds``
    TTree, one row per seed, plain branches: ``run``, ``spill``, ``event``
    (index of the reconstructed event in its spill), ``tracker``,
    ``track_model`` (1 helical, 0 straight: ``KELM.TrackModel``),
    ``track_list``, ``track_event``, ``track_index`` (the list of the
    seed's track as a ``KELM.TrackList``, 1 helical_tracks and 0
    straight_tracks, its event and its position in the list; -1 for all
    three when the seed has no track of its spill), ``state[5]``,
    ``covariance[5][5]``, ``sigma[5]`` (square roots of the covariance
    diagonal), ``seed_flags`` (``KELM.SeedFlag`` bits of a degenerate seed; 0
    for a seed that can be used). Every branch's title says what it holds,
    in which units.
``configuration``, ``kelm_version``, ``root_version``
    TNamed objects whose titles record the configuration the seeds were
    made with (every default filled in, the helical Jacobian among them),
    this package's version and ROOT's.
``provenance``
    TNamed whose title is the provenance of the seeded spills (JSON: see
    KELM.io.provenance), in files written by kelm-seed.

The state is (x, px, y, py, q/pz) for a helical seed and (x, dx/dz, y,
dy/dz) for a straight one, whose fifth entry, like the last row and column
of its covariance, is NaN. Units: mm, MeV/c, and q/pz in 1/(MeV/c).
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any, ClassVar, Literal, Self

import KELM

# What trees= takes: every tree, or the flat trees (and the provenance) only.
TREES = ("all", "flat")

# The compression algorithms of ROOT that compression= names, by their
# numbers in ROOT's settings (algorithm * 100 + level, level 1 to 9).
COMPRESSION_ALGORITHMS = {"zlib": 1, "lzma": 2, "lz4": 4, "zstd": 5}
# No compression at all.
NO_COMPRESSION = "none"
# What a run file is compressed with unless asked otherwise (the native
# default, kDefaultRunFileCompression): every reader reads it, uproot with
# Python's own zlib, and a damaged basket fails its checksum.
DEFAULT_COMPRESSION = "zlib:1"


def compression_setting(text: str) -> int:
    """ROOT's compression setting of ``text``: "ALGORITHM:LEVEL", an
    algorithm of COMPRESSION_ALGORITHMS and a level from 1 (fastest) to 9
    (smallest), or "none". ValueError, saying what is expected, for any
    other text."""
    algorithm, _, level = text.partition(":")
    if text == NO_COMPRESSION:
        return 0
    if algorithm in COMPRESSION_ALGORITHMS and len(level) == 1 and "1" <= level <= "9":
        return COMPRESSION_ALGORITHMS[algorithm] * 100 + int(level)
    names = ", ".join(COMPRESSION_ALGORITHMS)
    raise ValueError(f"compression: expected ALGORITHM:LEVEL ({names}; level 1 to 9) or {NO_COMPRESSION}, not {text!r}")


# The setting of DEFAULT_COMPRESSION.
DEFAULT_COMPRESSION_SETTING = compression_setting(DEFAULT_COMPRESSION)


class _RunFile:
    """What RootWriter and RootMerger share: a native run file at ``path``
    recording ``configuration_text``, holding the ``trees`` and compressed
    as ``compression`` says (all checked as RootWriter says), closed
    by ``close`` or on leaving a ``with`` block, its failures raised as
    OSError."""

    _native_class: ClassVar[str]

    def __init__(
        self,
        path: str | os.PathLike[str],
        configuration_text: str,
        trees: str = "all",
        compression: str = DEFAULT_COMPRESSION,
    ) -> None:
        path = os.fspath(path)
        if trees not in TREES:
            raise ValueError(f"trees: expected one of {', '.join(map(repr, TREES))}, not {trees!r}")
        setting = compression_setting(compression)
        configuration = KELM.resolved_configuration(configuration_text)
        in_use = KELM.configuration()
        if in_use is not None and in_use != configuration:
            raise ValueError(
                f"cannot write {path}: this process seeds with the configuration {in_use}, "
                f"not with {configuration} (KELM.reset_configuration() drops it)"
            )
        ROOT = KELM._load()
        self._errors = ROOT.KELM.Exceptions.Exception
        native_class = getattr(ROOT.KELM, self._native_class)
        kind = getattr(ROOT.KELM.RunFileWriter.Trees, trees)
        self._native_file = self._native(native_class, path, configuration, kind, setting)

    @property
    def path(self) -> str:
        """The file written."""
        return str(self._native_file.GetPath())

    def close(self) -> None:
        """Writes the trees and closes the file."""
        self._native(self._native_file.Close)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc_info: object) -> Literal[False]:
        self.close()
        return False

    def _native(self, call: Callable[..., Any], *args: Any) -> Any:
        try:
            return call(*args)
        except self._errors as exc:
            raise OSError(str(exc.GetMessage())) from None


class RootWriter(_RunFile):
    """Writes seeded spills to the ROOT file ``path`` (created, or replaced).

    ``RootWriter(path, configuration_text, trees="all", compression="zlib:1")``:
    ``configuration_text`` is the JSON configuration the spills were seeded
    with, as given to ``birth``; the file records it with every default
    filled in. ValueError for a configuration that is not valid, and for
    one other than the one this process's framework globals were made from
    (the seeds made here follow the globals: see ``KELM.configuration`` and
    ``KELM.reset_configuration``). ``trees="flat"`` writes the flat trees
    ``seeds`` and ``spills`` and the provenance only, without the ``kelm``
    tree: a file for readers without this package's dictionary, which
    kelm-seed cannot read back; ValueError for another value than those of
    TREES. ``compression`` is "ALGORITHM:LEVEL" over ROOT's algorithms
    (zlib, lzma, lz4, zstd; level 1 to 9) or "none" (see
    compression_setting and docs/root-files.md); ValueError for another.

    ``write(data)`` appends one spill, a ``ROOT.KELM.Data`` proxy (as
    ``process`` returns), to the trees. ``close()`` writes the trees
    and closes the file; calling it again does nothing. The writer is also a
    context manager that closes the file on leaving.

    Every failure to create, fill, write or close the file raises OSError
    with one line, "cannot write PATH: CAUSE". After a failure the file is
    incomplete: ``write`` raises the same error again, and ``close``
    releases the file without writing the trees and raises it again. A
    writer dropped without ``close()`` closes its file then, and reports a
    failure not raised before to the framework log, having no caller left
    to raise to.
    """

    _native_class = "RunFileWriter"

    def write(self, data: Any) -> None:
        """Appends the spill of ``data`` (a ``ROOT.KELM.Data``)."""
        self._native(self._native_file.Write, data)


class RootMerger(_RunFile):
    """Assembles ROOT files written by RootWriter (the parts of one run,
    seeded apart with one configuration) into the new ROOT file ``path``,
    which reads as one RootWriter given all their spills in order would
    have written it: the three trees hold the parts' entries in the order
    the parts are appended, and the provenance records
    ``configuration_text`` once (checked as RootWriter checks it);
    ``trees="flat"`` merges the flat trees only, as RootWriter writes them;
    ``compression`` is the parts' own (as RootWriter's), so that their
    baskets are copied as they are.

    ``append(part)`` copies the trees of the file ``part`` in at once
    (their baskets as they are, not read back into spills: the part can go
    then); ``close()`` writes the trees and closes the file (with no part,
    a file of no spill); ``spills`` is the number of spills merged. The context manager and the
    failures (OSError, one line, "cannot write PATH: CAUSE") are as
    RootWriter's.
    """

    _native_class = "RunFileMerger"

    def append(self, part: str | os.PathLike[str]) -> None:
        """Copies the trees of the file ``part`` after the parts added before."""
        self._native(self._native_file.Append, os.fspath(part))

    @property
    def spills(self) -> int:
        """The spills merged, once closed."""
        return int(self._native_file.GetSpillCount())
