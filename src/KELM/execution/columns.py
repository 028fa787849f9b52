"""What the listing, the summary and the plot need of seeded spills, taken
from the native spills in one pass (``KELM::SeedTable``) as numpy columns.

A ChunkDigest covers the spills of one chunk; it is small and picklable, so
a worker process sends it back beside the seeded spills. ``spill(i)`` gives
a SpillDigest, a view of one spill's rows.
"""

import numpy as np

STATE_SIZE = 5

_COLUMNS = {
    # name: (SeedTable method, numpy type)
    "spill_run": ("SpillRunNumber", np.int64),
    "spill_number": ("SpillNumber", np.int64),
    "spill_has_events": ("SpillHasEventList", bool),
    "spill_first_event": ("SpillFirstEvent", np.int64),
    "spill_first_seed": ("SpillFirstSeed", np.int64),
    "event_has_tracker": ("EventHasTracker", bool),
    "event_helical": ("EventHelicalTracks", np.int64),
    "event_straight": ("EventStraightTracks", np.int64),
    "seed_event": ("SeedEvent", np.int64),
    "seed_tracker": ("SeedTracker", np.int64),
    "seed_model": ("SeedTrackModel", np.int64),
    "seed_state_size": ("SeedStateSize", np.int64),
    "seed_state": ("SeedState", np.float64),
    "seed_sigma": ("SeedSigma", np.float64),
    "seed_flags": ("SeedFlags", np.int64),
}


def _text(value):
    # The bridge hands out a std::string of a container as bytes.
    return value.decode(errors="replace") if isinstance(value, bytes) else str(value)


class ChunkDigest:
    """The columns of a filled SeedTable, copied out of it, plus for each
    spill whether its run and spill numbers are known (False for a line
    that could not be read and whose text does not give them), and the
    number of spills kept as JSON text that holds a non-finite number
    written bare (``bare_non_finite``)."""

    def __init__(self, table, numbers_known, bare_non_finite=0):
        for name, (method, dtype) in _COLUMNS.items():
            setattr(self, name, np.array(getattr(table, method)(), dtype=dtype))
        self.seed_state = self.seed_state.reshape(-1, STATE_SIZE)
        self.seed_sigma = self.seed_sigma.reshape(-1, STATE_SIZE)
        self.daq_event_type = [_text(text) for text in table.SpillDaqEventType()]
        all_errors = table.SpillErrors()
        self.errors = [
            [_text(message) for message in all_errors[i]] if all_errors[i].size() else []
            for i in range(len(self.spill_run))
        ]
        self.numbers_known = list(numbers_known)
        self.bare_non_finite = bare_non_finite

    def __len__(self):
        return len(self.spill_run)

    def spill(self, index):
        """The SpillDigest of the chunk's index-th spill."""
        return SpillDigest(self, index)


class SpillDigest:
    """One spill of a ChunkDigest: run and spill number, DAQ event type,
    error messages ("module: message"), and its events and seeds as slices
    of the chunk's columns."""

    def __init__(self, chunk, index):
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
    def event_count(self):
        return self.events.stop - self.events.start

    @property
    def has_tracker(self):
        """Per event: has it a tracker record."""
        return self._chunk.event_has_tracker[self.events]

    @property
    def helical_tracks(self):
        return self._chunk.event_helical[self.events]

    @property
    def straight_tracks(self):
        return self._chunk.event_straight[self.events]

    @property
    def seed_event(self):
        """Per seed: the index of its event in the spill."""
        return self._chunk.seed_event[self.seeds]

    @property
    def seed_tracker(self):
        return self._chunk.seed_tracker[self.seeds]

    @property
    def seed_model(self):
        return self._chunk.seed_model[self.seeds]

    @property
    def seed_state_size(self):
        return self._chunk.seed_state_size[self.seeds]

    @property
    def seed_state(self):
        """(seeds, 5), NaN-padded past a seed's own size."""
        return self._chunk.seed_state[self.seeds]

    @property
    def seed_sigma(self):
        """(seeds, 5): square roots of the covariance diagonal."""
        return self._chunk.seed_sigma[self.seeds]
