"""An output built from parts: each worker seeds its pieces of work into part
files of its own, which the run then assembles into the output, or keeps as
a dataset of parts.

The parts of a run go into a folder made for it, private to this user,
beside the output (for standard output, in the temporary folder), where a
worker on another machine that shares the storage can write them too. A
part, ``part-000042.jsonl`` or ``part-000042.root`` (its number is its
piece's place in the run; ``part-000042.jsonl.gz`` for a compressed output,
whose gzip members the parts are), is written beside its name and renamed into
place once complete (a PartWriter), so that a piece seeded again, after its
worker died, replaces it whole, and no reader sees one half written.

A JSON lines output to a file is assembled in place (an Assembly): as the
parts come in input order, each gets its offset in the output's temporary
file, and a worker copies it there (``place_part``, in the kernel) and
removes it, so that no one process copies the whole output; a part whose
placement is not confirmed (its worker died, say) is placed by the run's own
process when the output is finished.

Kept (``--keep-parts``), the folder becomes the dataset ``OUT.parts``: the
part files, which ``dask.bag.read_text``, uproot's ``concatenate`` and
RDataFrame over a chain read as they are (their names sort in input order),
and ``manifest.json``, which lists them in order with the spills each
holds and where they were read. A run cut short keeps ``OUT.parts.partial``,
whose manifest says what is missing.
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import shutil
import tempfile
import time
from collections.abc import Callable
from types import TracebackType
from typing import Any, BinaryIO, Literal, NamedTuple, Protocol

from KELM.io import outputs
from KELM.io.formats import COMPRESSED_JSON_LINES_SUFFIX, STANDARD_STREAM, is_compressed_output
from KELM.rootfile import DEFAULT_COMPRESSION_SETTING
from KELM.tool import PROGRAM

PARTS_SUFFIX = ".parts"
MANIFEST_NAME = "manifest.json"
# What a manifest of this package says it is.
MANIFEST_FORMAT = "kelm-seed parts"
# Tries to remove a folder into which a worker may still be writing.
REMOVAL_TRIES = 5
REMOVAL_PAUSE_SECONDS = 0.1
# What a placement of a part copies at a time where the kernel does not.
COPY_BLOCK_BYTES = 1 << 20


class PartTarget(NamedTuple):
    """Where a worker writes the part of one piece of work: the part file's path, its kind
    (formats.JSON_LINES_SUFFIX or ROOT_SUFFIX), and the trees (KELM.rootfile.TREES) and compression
    setting (KELM.rootfile.compression_setting) of a ROOT part, which records the configuration its
    worker seeds with."""

    path: str
    kind: str
    trees: str
    compression: int


def dataset_path(target: str) -> str:
    """Where the parts of the output ``target`` are kept as a dataset."""
    return target + PARTS_SUFFIX


def is_dataset(path: str) -> bool:
    """True when ``path`` is a folder of parts that this package kept."""
    try:
        with open(os.path.join(path, MANIFEST_NAME), encoding="utf-8") as stream:
            recorded: object = json.load(stream).get("format")
            return recorded == MANIFEST_FORMAT
    except (OSError, ValueError, AttributeError):
        return False


def check_dataset_target(target: str) -> str | None:
    """The reason the parts of ``target`` cannot be kept as a dataset, or
    None: its name must be free, or hold a dataset of an earlier run, which
    is then replaced."""
    return _taken(dataset_path(target))


def _taken(path: str) -> str | None:
    """Why a dataset cannot be kept at ``path``, or None."""
    if os.path.lexists(path) and not is_dataset(path):
        return f"it exists and is not a dataset of parts written by {PROGRAM}"
    return None


def place_part(part: str, target: str, offset: int) -> None:
    """Copies the bytes of the file ``part`` into the existing file
    ``target`` from ``offset`` on (in the kernel where it can:
    copy_file_range), then removes ``part``. Done again with the same
    arguments, the same bytes land in the same place: a placement cut short
    can be repeated. OSError on failure (nothing removed)."""
    with open(part, "rb") as source:
        flags = os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC
        output = os.open(target, flags)
        try:
            _copy_range(source.fileno(), output, os.fstat(source.fileno()).st_size, offset)
        finally:
            os.close(output)
    os.remove(part)


def _copy_range(source: int, output: int, size: int, offset: int) -> None:
    """Copies ``size`` bytes of the descriptor ``source`` (from its start)
    to ``output`` at ``offset``."""
    copied = 0
    try:
        while copied < size:
            count = os.copy_file_range(source, output, size - copied, copied, offset + copied)
            if count == 0:
                break
            copied += count
    except OSError as error:
        # File systems that copy_file_range does not serve are written here.
        if error.errno not in (errno.EXDEV, errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
            raise
    while copied < size:
        block = os.pread(source, min(COPY_BLOCK_BYTES, size - copied), copied)
        if not block:
            break
        copied += os.pwrite(output, block, offset + copied)
    if copied < size:
        raise OSError(errno.EIO, "the part is shorter than it was")


class Assembly:
    """A JSON lines output assembled from the parts of ``folder`` (a
    PartsFolder) in its file ``target`` (made, empty): ``add`` each part in
    input order, then ``finish``. A part goes to the folder's ``placer``
    (an executor's callable(part, target, offset) whose workers place it
    with place_part and confirm it with ``placed``), or, without one, is
    placed here at once."""

    def __init__(self, folder: PartsFolder, target: str) -> None:
        self.folder = folder
        self.target = target
        self.size = 0
        # Parts given out and not yet confirmed placed: path -> offset.
        self._pending: dict[str, int] = {}

    def add(self, part: str) -> None:
        """Gives the part file ``part``, the next in input order, its place
        in the output. OSError when it cannot be read or placed here."""
        offset = self.size
        self.size += os.stat(part).st_size
        self._pending[part] = offset
        if self.folder.placer is None:
            self._place_here(part)
        else:
            self.folder.placer(part, self.target, offset)

    def placed(self, part: str) -> None:
        """Notes that a worker has placed ``part``."""
        self._pending.pop(part, None)

    def finish(self) -> None:
        """Places here every part whose placement a worker did not confirm,
        and checks that the output holds all it was given. OSError when it
        cannot."""
        for part in list(self._pending):
            self._place_here(part)
        if os.stat(self.target).st_size != self.size:
            raise OSError(errno.EIO, f"its parts came to {os.stat(self.target).st_size} bytes, not {self.size}")

    def _place_here(self, part: str) -> None:
        # Gone: a worker placed it and removed it, and could not say so.
        with contextlib.suppress(FileNotFoundError):
            place_part(part, self.target, self._pending[part])
        del self._pending[part]


class Merge(Protocol):
    """A merge of the ROOT parts of an output into its file, in input
    order, here or by a worker: ``append`` each part, then ``finish``
    (which a signal, ``stop()`` turning true, breaks off) or ``abandon``;
    ``spills`` counts what it merged, once finished. Every failure is an
    OSError."""

    def append(self, part: str) -> None:
        """Merges the part file ``part`` after those before."""

    def finish(self, stop: Callable[[], bool]) -> None:
        """Ends the merge and closes the file."""

    def abandon(self) -> None:
        """Breaks the merge off."""

    @property
    def spills(self) -> int:
        """The spills merged, once finished."""


# What merges the ROOT parts of an output elsewhere: (the output's file,
# the configuration the parts record, the merge to make here should that
# one fail) -> its Merge.
Merger = Callable[[str, str, Callable[[], Merge]], Merge]


def append_file(path: str, stream: BinaryIO) -> None:
    """Appends the bytes of the file ``path`` to the open binary ``stream``,
    copied by the kernel where it can (sendfile). OSError on failure."""
    stream.flush()
    with open(path, "rb") as source:
        size = os.fstat(source.fileno()).st_size
        sent = 0
        try:
            while sent < size:
                count = os.sendfile(stream.fileno(), source.fileno(), sent, size - sent)
                if count == 0:
                    break
                sent += count
        except OSError as error:
            # A stream that sendfile does not write to is copied through here.
            if sent or error.errno not in (errno.EINVAL, errno.ENOSYS):
                raise
            shutil.copyfileobj(source, stream)


class PartWriter:
    """The part file of ``part`` (a PartTarget) on its way: a context
    manager that gives the path of its temporary file, to be created and
    written inside; on leaving without an error the part gets its name,
    after an error it is removed. Every failure is an OSError whose text is
    its cause, in one line."""

    def __init__(self, part: PartTarget) -> None:
        self._file = outputs.OutputFile(part.path)
        # Inside the folder of the parts, which is removed whole.
        outputs.on_the_way(self._file, finished=True)

    def __enter__(self) -> str:
        return self._file.temporary

    def __exit__(
        self, error_type: type[BaseException] | None, error: BaseException | None, traceback: TracebackType | None
    ) -> Literal[False]:
        if error_type is None:
            try:
                self._file.commit()
            except OSError as failure:
                self._file.discard()
                raise self._failure(failure) from None
            return False
        self._file.discard()
        if isinstance(error, OSError):
            raise self._failure(error) from None
        return False

    def _failure(self, error: OSError) -> OSError:
        return OSError(outputs.failure_cause(error, self._file))


class PartsFolder:
    """The folder of the part files of a run's output ``target`` (``kind``,
    formats.JSON_LINES_SUFFIX or ROOT_SUFFIX; formats.STANDARD_STREAM for
    standard output), made now. ``part(index)`` is where the part of the
    run's index-th piece of work goes; ROOT parts hold the ``trees`` of
    KELM.rootfile.TREES, compressed as the setting ``compression`` says.
    The folder ends kept as a dataset (``keep``; ``kept``: the run means to)
    or removed (``discard``). OSError when it cannot be made."""

    def __init__(
        self,
        target: str,
        kind: str,
        kept: bool = False,
        trees: str = "all",
        compression: int = DEFAULT_COMPRESSION_SETTING,
    ) -> None:
        self.output = target
        self.kind = kind
        self.kept = kept
        self.trees = trees
        self.compression = compression
        # Where the parts of an Assembly are placed by workers: set by the
        # executor whose workers place them (see Assembly).
        self.placer: Callable[[str, str, int], object] | None = None
        # The Assembly of the output, once the output is begun.
        self.assembly: Assembly | None = None
        # What merges ROOT parts on a worker: set by the executor whose
        # workers merge them (else they are merged here).
        self.merger: Merger | None = None
        # The parts of a compressed output are compressed: its gzip members.
        self.suffix = COMPRESSED_JSON_LINES_SUFFIX if is_compressed_output(target) else kind
        folder, prefix = _folder_and_prefix(target)
        self.path = tempfile.mkdtemp(prefix=f"{prefix}{outputs.owner_mark()}.", dir=folder)
        outputs.on_the_way(self)

    @property
    def target(self) -> str | None:
        """What a run stopped at once names as not written: the dataset the
        parts were to become, or None when they are to be assembled into
        an output that is named by itself."""
        return dataset_path(self.output) if self.kept else None

    @property
    def output_folder(self) -> str:
        """The folder in which the parts folder was made."""
        return os.path.dirname(self.path)

    def part(self, index: int) -> PartTarget:
        """The PartTarget of the run's index-th piece of work."""
        path = os.path.join(self.path, f"part-{index:06d}{self.suffix}")
        return PartTarget(path, self.kind, self.trees, self.compression)

    def assemble_into(self, target: str) -> Assembly:
        """The Assembly of the output in the existing file ``target``."""
        self.assembly = Assembly(self, target)
        return self.assembly

    def keep(self, manifest: dict[str, Any], partial: bool) -> str:
        """Writes ``manifest`` (a dict: see manifest) into the folder, and
        gives the folder its name, OUT.parts (or OUT.parts.partial), which it
        returns; a dataset of parts of that name is replaced. OSError when it
        cannot be kept."""
        target = dataset_path(self.output) + (outputs.PARTIAL_SUFFIX if partial else "")
        if reason := _taken(target):
            raise OSError(f"cannot keep the parts as {target}: {reason}")
        # What a worker killed while writing left, and parts the run did not
        # take (it stopped), are not the dataset's.
        listed = {part["file"] for part in manifest["parts"]}
        for entry in os.scandir(self.path):
            if entry.name not in listed:
                _remove(entry)
        listing = outputs.OutputFile(os.path.join(self.path, MANIFEST_NAME))
        try:
            with open(listing.temporary, "w", encoding="utf-8") as stream:
                json.dump(manifest, stream, indent=1)
                stream.write("\n")
            listing.commit()
        except OSError:
            listing.discard()
            raise
        # Made private to this user for the run; kept, as any folder made here.
        os.chmod(self.path, 0o777 & ~_umask())
        earlier = None
        if os.path.lexists(target):
            earlier = tempfile.mkdtemp(prefix=f".{os.path.basename(target)}.earlier.", dir=self.output_folder)
            os.replace(target, os.path.join(earlier, "parts"))
        os.rename(self.path, target)
        outputs.on_the_way(self, finished=True)
        if earlier is not None:
            _remove_tree(earlier)
        return target

    def discard(self) -> None:
        """Removes the folder and the parts in it, if it is still there."""
        outputs.on_the_way(self, finished=True)
        _remove_tree(self.path)


def _folder_and_prefix(target: str) -> tuple[str, str]:
    """Where the parts folders of the output ``target`` are made, and how
    their names begin (an owner mark and a random part follow)."""
    if target == STANDARD_STREAM:
        return tempfile.gettempdir(), f"{PROGRAM}{PARTS_SUFFIX}."
    folder, name = os.path.split(os.path.abspath(target))
    return folder, f".{name}{PARTS_SUFFIX}."


def remove_leftovers(target: str) -> list[str]:
    """Removes the parts folders of ``target`` that runs which are gone
    left behind (see outputs.remove_marked_leftovers); returns their paths."""
    folder, prefix = _folder_and_prefix(target)
    return outputs.remove_marked_leftovers(folder, prefix, "")


def manifest(
    kind: str,
    configuration: str,
    parts: list[dict[str, Any]],
    missing: list[dict[str, Any]],
    complete: bool,
    provenance: str | None = None,
) -> dict[str, Any]:
    """The manifest of a dataset of parts of ``kind`` seeded with the
    resolved ``configuration`` (JSON text): ``parts`` and ``missing`` as
    lists of dicts (for each part: its file, its spills and where they were
    read; for each piece not seeded: where it was and why); the run's
    ``provenance`` (JSON text), when given, as the output file would
    record it."""
    from KELM._version import __version__

    recorded = {} if provenance is None else {"provenance": json.loads(provenance)}
    return recorded | {
        "format": MANIFEST_FORMAT,
        "version": __version__,
        "kind": kind,
        "configuration": json.loads(configuration),
        "complete": complete,
        "spills": sum(part["spills"] for part in parts),
        "parts": parts,
        "missing": missing,
    }


def _remove(entry: os.DirEntry[str]) -> None:
    """Removes the file or folder of the os.DirEntry ``entry``."""
    if entry.is_dir(follow_symlinks=False):
        _remove_tree(entry.path)
    else:
        with contextlib.suppress(FileNotFoundError):
            os.remove(entry.path)


def _umask() -> int:
    """This process's umask, read without changing it (which would touch
    the files other threads make meanwhile)."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return 0o022


def _remove_tree(path: str) -> None:
    # A worker still writing a part (of a run cut short) can add a file as
    # the folder goes: another try removes it.
    for _ in range(REMOVAL_TRIES):
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path):
            return
        time.sleep(REMOVAL_PAUSE_SECONDS)
