"""What the Python benchmarks share: the spill they time and a timer.

The benchmark spill is one physics spill of 100 events, each with two
helical tracks (trackers 0 and 1) and one straight track, 300 tracks, made
by KELM.generate for the default geometry."""

import random
import time

from KELM import generate
from KELM.generate import tracks

EVENTS = 100


def benchmark_spill(seed=2024):
    """The benchmark spill's document (a dict)."""
    rng = random.Random(seed)
    fields = generate.tracker_fields({})
    events = []
    for _ in range(EVENTS):
        helical = [tracks.helical_track(rng, tracker, *fields[tracker]) for tracker in (0, 1)]
        straight = [tracks.straight_track(rng, 0, fields[0][0])]
        events.append({"sci_fi_event": {"helical_tracks": helical, "straight_tracks": straight, "seeds": []}})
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
