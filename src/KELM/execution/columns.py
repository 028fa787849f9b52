"""What the listing, the summary and the plot need of seeded spills, taken
from the native spills in one pass (``KELM::SeedTable``, by KELM._chunks)
as numpy columns.

A ChunkDigest covers the spills of one chunk; it is small and picklable, so
a worker process sends it back, beside the seeded spills or instead of
them. ``spill(i)`` gives a SpillDigest, a view of one spill's rows.
"""

from __future__ import annotations

from typing import Any, cast

import numpy as np
import numpy.typing as npt

STATE_SIZE = 5

Integers = npt.NDArray[np.int64]
Flags = npt.NDArray[np.bool_]
Numbers = npt.NDArray[np.float64]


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
        for name, column in columns.items():
            if isinstance(column, memoryview):
                column = np.array(column)
                if column.dtype.kind in "iu":
                    column = column.astype(np.int64)
            setattr(self, name, column)
        self.seed_state = self.seed_state.reshape(-1, STATE_SIZE)
        self.seed_sigma = self.seed_sigma.reshape(-1, STATE_SIZE)
        self.origins = {} if origins is None else {i: origins[i] for i, errors in enumerate(self.errors) if errors}
        self.bare_non_finite = bare_non_finite

    def __len__(self) -> int:
        return len(self.spill_run)

    def spill(self, index: int) -> SpillDigest:
        """The SpillDigest of the chunk's index-th spill."""
        return SpillDigest(self, index)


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
