"""Seeding a file of spills, in this process or in worker processes.

Each process that seeds has its own map, born with the same configuration.
A seeded spill travels as its JSON text together with a digest (counts and
seed values for the listing, the summary and the plots), so that the output
is the same whichever process seeded it. Results come back in input order.
"""

import collections
import concurrent.futures
import json
import math
import multiprocessing

from KELM import data_to_json, spillio

SpillRecord = collections.namedtuple("SpillRecord", "origin text digest")
SpillRecord.__doc__ = ("A seeded spill: where it was read (\"FILE:LINE\" or \"FILE entry N\"), its JSON text "
                       "and its digest (see digest_spill).")

# Spills per task handed to a worker, and tasks in flight per worker: enough
# to keep the workers busy without reading far ahead of the output.
CHUNK_SIZE = 50
TASKS_PER_WORKER = 4


def make_map(config_text):
    """A seeding map born with ``config_text``; ValueError for a bad
    configuration."""
    from KELM import MapCppTrackerPRFullSeed

    seeding_map = MapCppTrackerPRFullSeed()
    seeding_map.birth(config_text)
    return seeding_map


def set_up_log(log_path):
    """The framework log of a seeding process: what the native side writes
    to standard output goes to the log, and the log, with every stack
    trace, to ``log_path`` when there is one (else warnings and errors to
    standard error). OSError if the log file cannot be opened."""
    import KELM

    KELM.native_output_to_log()
    if log_path:
        KELM.set_log_file(log_path)
        KELM.set_log_level("debug")


def _sigma(variance):
    return math.sqrt(variance) if isinstance(variance, (int, float)) and variance >= 0 else math.nan


def _number(value):
    return float(value) if isinstance(value, (int, float)) else math.nan


def digest_seed(seed):
    """(tracker, track model, state values, square roots of the covariance
    diagonal) of a seed document; a value that is not a number is NaN."""
    state = [_number(v) for v in seed.get("state_vector") or []]
    covariance = seed.get("covariance") or []
    n = len(state)
    sigmas = [_sigma(covariance[i * (n + 1)]) if i * (n + 1) < len(covariance) else math.nan
              for i in range(n)]
    return (seed.get("tracker_number"), seed.get("track_model"), tuple(state), tuple(sigmas))


def digest_event(event):
    """None for an event without a tracker record, else the numbers of
    helical and straight tracks and the seed digests."""
    scifi = event.get("sci_fi_event") if isinstance(event, dict) else None
    if scifi is None:
        return None
    return {"helical": len(scifi.get("helical_tracks") or []),
            "straight": len(scifi.get("straight_tracks") or []),
            "seeds": [digest_seed(seed) for seed in scifi.get("seeds") or []]}


def digest_spill(text):
    """What the listing, the summary and the plots need of a seeded spill
    document: run and spill numbers, DAQ event type, error record, and the
    event digests (None when the spill has no event list)."""
    doc = json.loads(text)
    events = doc.get("recon_events")
    return {"run_number": doc.get("run_number"),
            "spill_number": doc.get("spill_number"),
            "daq_event_type": doc.get("daq_event_type"),
            "errors": doc.get("errors") or {},
            "events": None if events is None else [digest_event(event) for event in events]}


def seed_spill(seeding_map, origin, spill):
    """Seeds one spill (JSON text as bytes, or a ``KELM::Data`` proxy) read
    at ``origin`` and returns its SpillRecord. A spill the map cannot read
    comes back as a spill with an error record, never as an exception."""
    text = data_to_json(seeding_map.process(spill))
    return SpillRecord(origin, text, digest_spill(text))


def seed_chunk(seeding_map, chunk):
    """SpillRecords of the spills of a chunk (see spillio), in order."""
    return [seed_spill(seeding_map, origin, spill) for origin, spill in spillio.chunk_spills(chunk)]


# The map of a worker process, made by _start_worker.
_worker_map = None


def _start_worker(config_text, log_path):
    global _worker_map
    set_up_log(log_path)
    _worker_map = make_map(config_text)


def _seed_chunk_in_worker(chunk):
    return seed_chunk(_worker_map, chunk)


def seeded_records(source, config_text, jobs, seeding_map=None, log_path=None):
    """SpillRecords of every spill of ``source``, in input order, seeded in
    this process with ``seeding_map`` (jobs == 1) or in ``jobs`` worker
    processes with maps of their own born with ``config_text``, their logs
    set up as by set_up_log(log_path)."""
    chunks = source.chunks(CHUNK_SIZE)
    if jobs == 1:
        seeding_map = seeding_map or make_map(config_text)
        for chunk in chunks:
            yield from seed_chunk(seeding_map, chunk)
        return
    # ROOT keeps threads and interpreter state that a forked child must not
    # inherit: workers start afresh.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(
            max_workers=jobs, mp_context=context,
            initializer=_start_worker, initargs=(config_text, log_path)) as pool:
        pending = collections.deque()
        for chunk in chunks:
            pending.append(pool.submit(_seed_chunk_in_worker, chunk))
            if len(pending) >= jobs * TASKS_PER_WORKER:
                yield from pending.popleft().result()
        while pending:
            yield from pending.popleft().result()
