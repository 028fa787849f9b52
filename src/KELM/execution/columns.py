"""What the listing, the summary and the plot need of seeded spills, taken
from the native spills in one pass (``KELM::SeedTable``, by KELM._chunks)
as numpy columns.

A ChunkDigest covers the spills of one chunk; it is small and picklable, so
a worker process sends it back, beside the seeded spills or instead of
them. ``spill(i)`` gives a SpillDigest, a view of one spill's rows.

A column becomes a numpy array when it is first read: a run that only
counts (``value_counts``, the summary's) does without numpy, whose import
would be most of a short run's start-up.
"""

from __future__ import annotations

import collections
from typing import TYPE_CHECKING, Any, cast

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    Integers = npt.NDArray[np.int64]
    Flags = npt.NDArray[np.bool_]
    Numbers = npt.NDArray[np.float64]

STATE_SIZE = 5
# The columns of numbers that hold STATE_SIZE numbers per seed.
PER_STATE_COLUMNS = ("seed_state", "seed_sigma")
# collections.Counter counts about 25 ns a value without numpy; numpy about
# 2 ns a value once imported (about 50 ms). A process counts with Counter
# until it has counted this many values, then with numpy: a short run never
# imports it, and a long one (whose main process counts every chunk of its
# workers) pays the import once instead of a cost that grows with its spills.
COUNTER_VALUES = 2_000_000
# The columns that only the listing of seeds and the plot read: most of a
# digest's bytes (a state and its sigmas are ten numbers a seed), which a
# run without either need not send from its workers.
LISTED_COLUMNS = ("seed_event", "seed_tracker", "seed_state_size", "seed_state", "seed_sigma")
_counter_counted = 0


class ChunkDigest:
    """The seed table's columns of a chunk as the native seeding gives them
    (a dict: name -> memoryview of numbers, or list): one row per spill
    (spill_run, spill_number, spill_has_events, spill_first_event,
    spill_first_seed, daq_event_type, errors as "module: message",
    numbers_known: False for a line that could not be read and whose text
    does not give them), per reconstructed event (event_has_tracker,
    event_helical, event_straight) and per seed (seed_event, seed_tracker,
    seed_model, seed_state_size, seed_state and seed_sigma, both (seeds,
    5), seed_flags, its SeedFlag bits). Integers become int64 columns,
    the yes-or-no columns bool, numbers float64. ``origins``: where each
    spill that carries an error record was read, by its index (of
    ``origins``, one per spill, only those are kept; none without it). ``bare_non_finite``:
    the number of spills written as JSON text that hold a non-finite
    number written bare."""

    spill_run: Integers
    spill_number: Integers
    spill_has_events: Flags
    spill_first_event: Integers
    spill_first_seed: Integers
    daq_event_type: list[str]
    errors: list[list[str]]
    numbers_known: list[bool]
    event_has_tracker: Flags
    event_helical: Integers
    event_straight: Integers
    seed_event: Integers
    seed_tracker: Integers
    seed_model: Integers
    seed_state_size: Integers
    seed_state: Numbers
    seed_sigma: Numbers
    seed_flags: Integers

    def __init__(self, columns: dict[str, Any], origins: list[str] | None = None, bare_non_finite: int = 0) -> None:
        # The columns of numbers not yet read, as the native seeding gave them.
        self._unread: dict[str, memoryview] = {}
        for name, column in columns.items():
            if isinstance(column, memoryview):
                self._unread[name] = column
            else:
                setattr(self, name, column)
        self.origins = {} if origins is None else {i: origins[i] for i, errors in enumerate(self.errors) if errors}
        self.bare_non_finite = bare_non_finite

    def __getattr__(self, name: str) -> Any:
        # Only called for a name not yet set: a column read the first time.
        unread = self.__dict__.get("_unread", {})
        if name not in unread:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        column = _numpy_column(unread.pop(name))
        if name in PER_STATE_COLUMNS:
            column = column.reshape(-1, STATE_SIZE)
        setattr(self, name, column)
        return column

    def __getstate__(self) -> dict[str, Any]:
        # A memoryview does not pickle: a digest sent to another process
        # takes its unread columns as bytes and their item format, so that
        # neither process needs numpy for them.
        state = dict(self.__dict__)
        state["_unread"] = {name: (column.tobytes(), column.format) for name, column in self._unread.items()}
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        unread = state.pop("_unread")
        self.__dict__.update(state)
        self._unread = {name: memoryview(data).cast(form) for name, (data, form) in unread.items()}

    def __len__(self) -> int:
        return self.column_length("spill_run")

    def without(self, names: tuple[str, ...]) -> ChunkDigest:
        """This digest, the columns ``names`` dropped (they are no longer
        there to read)."""
        for name in names:
            self._unread.pop(name, None)
            self.__dict__.pop(name, None)
        return self

    def column_length(self, name: str) -> int:
        """The number of rows of a column (spills, events or seeds)."""
        unread = self._unread.get(name)
        return len(unread) if unread is not None else len(getattr(self, name))

    def value_counts(self, name: str) -> dict[Any, int]:
        """How often each value comes in a column of integers or yes-or-no
        values: {value: count}, values as Python ints or bools."""
        global _counter_counted
        unread = self._unread.get(name)
        if unread is not None and _counter_counted < COUNTER_VALUES:
            _counter_counted += len(unread)
            return dict(collections.Counter(unread))
        import numpy as np

        column = np.asarray(unread) if unread is not None else getattr(self, name)
        values, counts = np.unique(column, return_counts=True)
        return dict(zip(values.tolist(), counts.tolist(), strict=True))

    def spill(self, index: int) -> SpillDigest:
        """The SpillDigest of the chunk's index-th spill."""
        return SpillDigest(self, index)


def _numpy_column(column: memoryview) -> Any:
    """A column of the native seeding as numpy: integers as int64."""
    import numpy as np

    array = np.array(column)
    return array.astype(np.int64) if array.dtype.kind in "iu" else array


class SpillDigest:
    """One spill of a ChunkDigest: run and spill number, DAQ event type,
    error messages ("module: message"), and its events and seeds as slices
    of the chunk's columns."""

    def __init__(self, chunk: ChunkDigest, index: int) -> None:
        self._chunk = chunk
        self.run_number = int(chunk.spill_run[index])
        self.spill_number = int(chunk.spill_number[index])
        self.daq_event_type = chunk.daq_event_type[index]
        self.errors = chunk.errors[index]
        self.numbers_known = chunk.numbers_known[index]
        self.has_events = bool(chunk.spill_has_events[index])
        last = index + 1 == len(chunk)
        self.events = slice(
            chunk.spill_first_event[index], len(chunk.event_has_tracker) if last else chunk.spill_first_event[index + 1]
        )
        self.seeds = slice(
            chunk.spill_first_seed[index], len(chunk.seed_model) if last else chunk.spill_first_seed[index + 1]
        )

    @property
    def event_count(self) -> int | np.integer[Any]:
        return cast("int | np.integer[Any]", self.events.stop - self.events.start)

    @property
    def has_tracker(self) -> Flags:
        """Per event: has it a tracker record."""
        return self._chunk.event_has_tracker[self.events]

    @property
    def helical_tracks(self) -> Integers:
        return self._chunk.event_helical[self.events]

    @property
    def straight_tracks(self) -> Integers:
        return self._chunk.event_straight[self.events]

    @property
    def seed_event(self) -> Integers:
        """Per seed: the index of its event in the spill."""
        return self._chunk.seed_event[self.seeds]

    @property
    def seed_tracker(self) -> Integers:
        return self._chunk.seed_tracker[self.seeds]

    @property
    def seed_model(self) -> Integers:
        return self._chunk.seed_model[self.seeds]

    @property
    def seed_state_size(self) -> Integers:
        return self._chunk.seed_state_size[self.seeds]

    @property
    def seed_state(self) -> Numbers:
        """(seeds, 5), NaN-padded past a seed's own size."""
        return self._chunk.seed_state[self.seeds]

    @property
    def seed_sigma(self) -> Numbers:
        """(seeds, 5): square roots of the covariance diagonal."""
        return self._chunk.seed_sigma[self.seeds]
