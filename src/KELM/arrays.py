"""numpy access to seeds and matrices.

``seed_arrays(data)`` gives the seeds of one spill, or of many, as numpy
arrays made in one pass in C++ (``KELM::SeedTable``); the names are those
of the branches of the ``seeds`` tree that ``KELM.rootfile.RootWriter``
writes, so that the same analysis code reads either. ``ak.Array(arrays)``
(or ``ak.zip``) makes awkward records of them.

KELM._matrices.matrix_array(matrix) copies a ROOT ``TMatrixD`` into a numpy array of
its real shape; once KELM's native side is loaded, ``np.asarray`` does the
same for every ``TMatrixD``, and ``len`` and iteration go over its rows.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from KELM._native import load

# The seed columns: name in the seeds tree, SeedTable accessor, and the
# shape of one row's values.
_SEED_COLUMNS = (
    ("run", "SeedRunNumber", ()),
    ("spill", "SeedSpillNumber", ()),
    ("event", "SeedEvent", ()),
    ("tracker", "SeedTracker", ()),
    ("track_model", "SeedTrackModel", ()),
    ("track_list", "SeedTrackList", ()),
    ("track_event", "SeedTrackEvent", ()),
    ("track_index", "SeedTrackIndex", ()),
    ("state", "SeedState", ("state",)),
    ("covariance", "SeedCovariance", ("state", "state")),
    ("sigma", "SeedSigma", ("state",)),
    ("seed_flags", "SeedFlags", ()),
)
# The names of the seed columns, in the order of the seeds tree.
SEED_COLUMN_NAMES = tuple(name for name, _, _ in _SEED_COLUMNS)


def seed_arrays(data: Any) -> dict[str, np.ndarray]:
    """The seeds of ``data`` (a ``ROOT.KELM.Data`` proxy, or an iterable of
    them) as a dict of numpy arrays, one row per seed in spill, event and
    seed order:

    ``run``, ``spill``, ``event`` (index of the reconstructed event in its
    spill), ``tracker``, ``track_model`` (``KELM.TrackModel``: 1 helical,
    0 straight), ``track_list``, ``track_event``, ``track_index`` (where
    the seed's track stands: its list as a ``KELM.TrackList``, 1
    helical_tracks or 0 straight_tracks, its event and its position; -1 for
    a seed without a track of its spill), all int32 of shape (n,);
    ``state`` (n, 5), ``covariance`` (n, 5, 5) and ``sigma`` (n, 5),
    float64, with NaN where a straight seed has no entry; ``seed_flags`` (n,),
    int32, the bits of ``KELM.SeedFlag`` that say why a degenerate seed's
    numbers mean nothing (zero charge, |charge| ≠ 1, a radius that is not
    above 0 or not finite, no field in its tracker, pz = 0, a non-finite
    covariance, one that is not positive definite): keep ``seed_flags == 0``.
    The zero-field bit reads the fields of this process's configuration
    (``KELM.configuration()``), when there is one.
    uproot gives the same names and shapes from the ``seeds`` tree.

    State: (x, px, y, py, q/pz) helical, (x, dx/dz, y, dy/dz) straight, in
    mm, MeV/c and 1/(MeV/c). The arrays are copies: they outlive ``data``.
    """
    ROOT = load()
    table = ROOT.KELM.SeedTable()
    for spill in [data] if isinstance(data, ROOT.KELM.Data) else data:
        table.Append(spill)
    return table_arrays(table)


def table_arrays(table: Any) -> dict[str, np.ndarray]:
    """The seeds of a ``ROOT.KELM.SeedTable`` as seed_arrays gives them
    (copies: the table may be cleared or go)."""
    size = int(table.kStateSize)
    count = int(table.GetSeedCount())
    arrays = {}
    for name, accessor, row_shape in _SEED_COLUMNS:
        shape = (count,) + tuple(size for _ in row_shape)
        arrays[name] = _column(getattr(table, accessor)(), shape)
    return arrays


def _column(vector: Any, shape: tuple[int, ...]) -> np.ndarray:
    # A copy of the vector's buffer (its numpy array interface), not a walk
    # over its elements.
    return np.array(vector, copy=True).reshape(shape)
