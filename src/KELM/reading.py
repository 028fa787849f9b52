"""Seeds and truths as tables, from whatever file holds them.

``read_seeds(path)`` gives the seed table of a seeded file: JSON lines
(plain or gzip-compressed, told by its first bytes), a ROOT file written by
this package (its flat tree ``seeds``, so a file of the flat trees only
reads too), or a dataset of parts kept by ``kelm-seed --keep-parts``
(``OUT.parts``, read part by part in the order of its manifest). Every form
gives the same rows in the same order, one per seed in spill, event and
seed order, under the names of the ``seeds`` tree (docs/root-files.md):
``run``, ``spill``, ``event``, ``tracker``, ``track_model``, ``track_list``,
``track_event``, ``track_index``, ``state`` (5 entries, NaN-padded for a
straight seed), ``covariance`` (5 by 5), ``sigma`` (5) and ``seed_flags``
(``KELM.SeedFlag`` bits; keep ``seed_flags == 0``).

``read_truth(path)`` gives the tracks of a truth file of ``kelm-seed
generate`` (docs/truth-format.md) under the seed table's names of the
track: ``run``, ``spill``, ``track_event``, ``track_list`` (a
``KELM.TrackList`` number), ``track_index``, so that TRACK_KEY joins the
two tables; then ``tracker``, ``charge`` (0 for a straight track), ``state``
(the true seed state, NaN-padded to 5), and the true helix (``helix_...``)
or line (``line_...``), NaN where a track has none.

``library`` says what comes back: "ak", an awkward record array (``state``
a regular dimension of 5, ``covariance`` of 5 by 5); "np", a dict of numpy
arrays; "pd", a pandas DataFrame with one column per entry (``state_0`` to
``state_4``, ``covariance_0_0`` to ``covariance_4_4``, ...), which needs no
package beyond pandas. ``filter``, a function of a dict of numpy arrays
(one block of rows) that returns a boolean mask, keeps the rows it is true
for, block by block, so that a large file is never held whole.

Nothing here is loaded by ``import KELM``: numpy, uproot, awkward and pandas
are imported on first use, ROOT only for JSON lines.
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, Union

if TYPE_CHECKING:
    import numpy as np

Path = Union[str, "os.PathLike[str]"]
Columns = dict[str, "np.ndarray"]
RowFilter = Callable[[Mapping[str, "np.ndarray"]], Any]

LIBRARIES = ("ak", "np", "pd")
# The columns that name a seed's track in the seed table, and a true track
# in the truth table: the key of a join of the two.
TRACK_KEY = ("run", "spill", "track_event", "track_list", "track_index")
# Spills of JSON lines, and rows of a seeds tree, read at a time.
SPILLS_PER_BLOCK = 500
ROWS_PER_BLOCK = 100_000
# The true helix and line of a truth record, as the truth file names them.
HELIX_MEMBERS = ("centre_x", "centre_y", "radius", "sz_intercept", "sz_slope")
LINE_MEMBERS = ("x", "dx_dz", "y", "dy_dz")
STATE_SIZE = 5


def parts(path: Path, partial: bool = False) -> list[str]:
    """The part files of the dataset ``path`` (``OUT.parts``, kept by
    ``kelm-seed --keep-parts``), in the order its manifest lists them,
    which is input order (a glob's order is not). ValueError for a folder
    that is not such a dataset, and for one of a run cut short (its
    manifest says "complete": false) unless ``partial``: its parts then
    hold the spills seeded, and the manifest's "missing" says what is
    not."""
    from KELM.io import parts as dataset

    folder = os.fspath(path)
    if not dataset.is_dataset(folder):
        raise ValueError(f"{folder} is not a dataset of parts written by kelm-seed (no manifest of one in it)")
    with open(os.path.join(folder, dataset.MANIFEST_NAME), encoding="utf-8") as stream:
        manifest = json.load(stream)
    if not manifest.get("complete") and not partial:
        missing = len(manifest.get("missing", []))
        raise ValueError(
            f"{folder} holds the parts of a run cut short ({missing} pieces missing, see its manifest): "
            "parts(path, partial=True) lists those it holds"
        )
    return [os.path.join(folder, part["file"]) for part in manifest["parts"]]


def read_seeds(paths: Path | Iterable[Path], library: str = "ak", filter: RowFilter | None = None) -> Any:
    """The seed table of the seeded files ``paths`` (one path or several,
    read one after the other): JSON lines, plain or gzip-compressed; ROOT
    files written by this package; datasets of parts (``OUT.parts``), read
    in manifest order. ``library``: "ak", "np" or "pd"; ``filter``: a
    function of a block's numpy columns giving the mask of the rows to
    keep (see the module). The zero-field flag of seeds read from JSON lines
    takes the fields of the configuration their provenance or manifest
    records. KELM.io.formats.SpillFileError for a file that cannot be read
    or holds no spills; ValueError for a line that is not a spill and an
    unknown ``library``."""
    import numpy as np

    from KELM.arrays import SEED_COLUMN_NAMES

    _check_library(library)
    blocks = [_kept(block, filter) for path in _files(paths) for block in _seed_blocks(path)]
    columns = {name: np.concatenate([block[name] for block in blocks]) for name in SEED_COLUMN_NAMES} if blocks else {}
    return _as_library(columns or _empty_seeds(), library)


def read_truth(paths: Path | Iterable[Path], library: str = "ak", filter: RowFilter | None = None) -> Any:
    """The truth table of the truth files ``paths`` (one path or several,
    read one after the other), one row per true track in file order (see
    the module for its columns); ``library`` and ``filter`` as for
    read_seeds. KELM.validation.truth.TruthFileError for a file that is not
    a truth file."""
    from KELM.validation import truth

    _check_library(library)
    records = [record for path in _files(paths) for record in truth.read_truth(os.fspath(path))[1]]
    return _as_library(_kept(_truth_columns(records), filter), library)


def _check_library(library: str) -> None:
    if library not in LIBRARIES:
        raise ValueError(f"library must be one of {', '.join(map(repr, LIBRARIES))}, not {library!r}")


def _files(paths: Path | Iterable[Path]) -> Iterator[str]:
    """The files of ``paths``, a dataset of parts standing for its parts."""
    from KELM.io import parts as dataset

    for path in [paths] if isinstance(paths, (str, os.PathLike)) else paths:
        name = os.fspath(path)
        if os.path.isdir(name) and dataset.is_dataset(name):
            yield from parts(name)
        else:
            yield name


def _seed_blocks(path: str) -> Iterator[Columns]:
    from KELM.io import sources

    source = sources.open_source(path)
    if source.is_root:
        yield from _root_seed_blocks(path)
    else:
        yield from _json_seed_blocks(source, _recorded_configuration(path))


def _root_seed_blocks(path: str) -> Iterator[Columns]:
    """The seeds tree of a ROOT file, in blocks of rows, read by uproot."""
    import numpy as np
    import uproot

    from KELM.arrays import SEED_COLUMN_NAMES
    from KELM.io.formats import SEED_TREE_NAME, SpillFileError

    try:
        tree = uproot.open(path)[SEED_TREE_NAME]
    except (OSError, ValueError, KeyError) as error:
        raise SpillFileError(f"cannot read the seeds of {path}: {error}") from None
    branches = set(tree.keys())
    missing = [name for name in SEED_COLUMN_NAMES if name not in branches]
    if missing:
        raise SpillFileError(
            f"cannot read the seeds of {path}: its tree '{SEED_TREE_NAME}' has no {', '.join(missing)} "
            "(a file of an earlier version? see docs/root-files.md)"
        )
    for block in tree.iterate(list(SEED_COLUMN_NAMES), step_size=ROWS_PER_BLOCK, library="np"):
        yield {name: np.ascontiguousarray(block[name]) for name in SEED_COLUMN_NAMES}


def _recorded_configuration(path: str) -> str | None:
    """The configuration (JSON text) that the provenance beside the JSON
    lines file ``path``, or the manifest of the dataset it is a part of,
    records; None where neither does."""
    from KELM.io import parts as dataset
    from KELM.io import provenance

    document = provenance.read_sidecar(path)
    folder = os.path.dirname(os.path.abspath(path))
    if (document is None or "configuration" not in document) and dataset.is_dataset(folder):
        with open(os.path.join(folder, dataset.MANIFEST_NAME), encoding="utf-8") as stream:
            document = json.load(stream)
    if document is None or "configuration" not in document:
        return None
    return json.dumps(document["configuration"])


def _json_seed_blocks(source: Any, configuration: str | None) -> Iterator[Columns]:
    """The seeds of the spills of a JSON lines source, in blocks of spills,
    tabled natively; the zero-field flag reads the fields of
    ``configuration`` (JSON text), if given."""
    import KELM
    from KELM.arrays import table_arrays
    from KELM.io import sources

    ROOT = KELM._load()
    geometry = ROOT.nullptr
    if configuration is not None:
        try:
            geometry = ROOT.KELM.GlobalsManager.GeometryOf(configuration)
        except ROOT.KELM.Exceptions.Exception as error:
            raise ValueError(f"the configuration recorded for {source.name}: {error.GetMessage()}") from None
    table = ROOT.KELM.SeedTable(geometry)
    for chunk in source.chunks(SPILLS_PER_BLOCK):
        for origin, spill in sources.chunk_spills(chunk):
            if not isinstance(spill, bytes):
                raise ValueError(f"{origin}: a line of {spill.length} bytes, longer than a spill is read")
            try:
                table.Append(KELM.data_from_json(spill))
            except ValueError as error:
                raise ValueError(f"{origin}: not a spill: {error}") from None
        yield table_arrays(table)
        table.Clear()


def _empty_seeds() -> Columns:
    import numpy as np

    from KELM.arrays import SEED_COLUMN_NAMES

    shapes = {"state": (0, STATE_SIZE), "sigma": (0, STATE_SIZE), "covariance": (0, STATE_SIZE, STATE_SIZE)}
    return {
        name: np.zeros(shapes.get(name, (0,)), dtype=np.float64 if name in shapes else np.int32)
        for name in SEED_COLUMN_NAMES
    }


def _truth_columns(records: list[dict[str, Any]]) -> Columns:
    """The columns of the truth table of track records (see the module)."""
    import numpy as np

    from KELM.seeds import TrackList

    def integers(values: Iterable[int]) -> np.ndarray:
        return np.fromiter(values, dtype=np.int32, count=len(records))

    def numbers(member: str, key: str) -> np.ndarray:
        return np.array([r[member][key] if member in r else np.nan for r in records], dtype=np.float64)

    state = np.full((len(records), STATE_SIZE), np.nan)
    for row, record in enumerate(records):
        state[row, : len(record["state"])] = record["state"]
    return {
        "run": integers(r["run_number"] for r in records),
        "spill": integers(r["spill_number"] for r in records),
        "track_event": integers(r["event"] for r in records),
        "track_list": integers(TrackList[r["track_list"]] for r in records),
        "track_index": integers(r["track_index"] for r in records),
        "tracker": integers(r["tracker_number"] for r in records),
        "charge": integers(r.get("charge", 0) for r in records),
        "state": state,
        **{f"helix_{key}": numbers("helix", key) for key in HELIX_MEMBERS},
        **{f"line_{key}": numbers("line", key) for key in LINE_MEMBERS},
    }


def _kept(columns: Columns, filter: RowFilter | None) -> Columns:
    """The rows of ``columns`` that ``filter`` keeps (all without one)."""
    import numpy as np

    if filter is None:
        return columns
    rows = len(next(iter(columns.values()))) if columns else 0
    mask = np.asarray(filter(columns))
    if mask.dtype != np.bool_ or mask.shape != (rows,):
        raise ValueError(
            f"filter must give one True or False per row ({rows} booleans), not an array of {mask.dtype} {mask.shape}"
        )
    return {name: column[mask] for name, column in columns.items()}


def _as_library(columns: Columns, library: str) -> Any:
    if library == "np":
        return columns
    if library == "ak":
        import awkward as ak

        return ak.zip(columns, depth_limit=1)
    import pandas as pd

    return pd.DataFrame(_flat(columns))


def _flat(columns: Columns) -> Columns:
    """The columns with one per entry of a row: ``state`` as ``state_0`` to
    ``state_4``, ``covariance`` as ``covariance_0_0`` to ``covariance_4_4``."""
    import numpy as np

    flat = {}
    for name, column in columns.items():
        if column.ndim == 1:
            flat[name] = column
            continue
        for index in np.ndindex(column.shape[1:]):
            flat["_".join([name, *map(str, index)])] = column[(slice(None), *index)]
    return flat
