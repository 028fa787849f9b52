"""numpy views of ROOT's matrices: a ``TMatrixD`` as an array of its real
shape, and the protocol that gives ``np.asarray(matrix)`` that array."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt


def matrix_array(matrix: Any) -> npt.NDArray[np.float64]:
    """A copy of a ROOT ``TMatrixD`` as a float64 array of shape (rows,
    columns): a seed's state vector gives (n, 1), its covariance (n, n)."""
    rows, columns = matrix.GetNrows(), matrix.GetNcols()
    if rows * columns == 0:
        return np.empty((rows, columns))
    values = np.frombuffer(matrix.GetMatrixArray(), dtype=np.float64, count=rows * columns)
    return values.reshape(rows, columns).copy()


def make_matrices_numpy_aware(ROOT: Any) -> None:
    """Gives ROOT's ``TMatrixD`` the numpy array protocol (a copy of its real
    shape), ``len`` (the number of rows) and iteration over its rows (as
    numpy arrays), in place of the bridge's ``[]`` fallback, which never
    ends."""
    matrix_class = ROOT.TMatrixT["double"]

    def __array__(self: Any, dtype: npt.DTypeLike | None = None, copy: bool | None = None) -> npt.NDArray[Any]:
        if copy is False:
            raise ValueError("a TMatrixD converts to a numpy array only as a copy")
        values = matrix_array(self)
        return values if dtype is None else values.astype(dtype, copy=False)

    matrix_class.__array__ = __array__
    matrix_class.__len__ = lambda self: self.GetNrows()
    matrix_class.__iter__ = lambda self: iter(matrix_array(self))
