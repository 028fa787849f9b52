"""What the Python benchmarks share: the spill they time and a timer.

The benchmark spill is one physics spill of 100 events, each with two
helical tracks (trackers 0 and 1) and one straight track, 300 tracks, made
by KELM.generate for the default geometry."""

import time

import numpy as np

from KELM import generate
from KELM.generate import spills

EVENTS = 100


def benchmark_spill(seed=2024):
    """The benchmark spill's document (a dict)."""
    rng = np.random.default_rng(seed)
    fields = generate.tracker_fields({})
    helical, _ = spills.helical_tracks_and_truth(rng, [(t, *fields[t]) for _ in range(EVENTS) for t in (0, 1)], None)
    straight, _ = spills.straight_tracks_and_truth(rng, [(0, fields[0][0])] * EVENTS, None)
    events = []
    for number in range(EVENTS):
        event = {"helical_tracks": helical[2 * number : 2 * number + 2], "straight_tracks": [straight[number]]}
        events.append({"sci_fi_event": {**event, "seeds": []}})
    return {"daq_event_type": "physics_event", "run_number": 1, "spill_number": 1, "recon_events": events}


def seconds_per_call(call, slice_seconds):
    """Mean seconds of one call of `call`, over at least `slice_seconds`."""
    count, start = 0, time.perf_counter()
    while True:
        call()
        count += 1
        elapsed = time.perf_counter() - start
        if elapsed >= slice_seconds:
            return elapsed / count
