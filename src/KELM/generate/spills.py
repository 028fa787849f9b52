"""Generated spills: events of tracks in the trackers of a configuration,
run markers and calibration spills around them, and the truth records of
their tracks."""

from __future__ import annotations

import json
import random
from collections.abc import Iterator
from typing import Any

import KELM
from KELM.generate.tracks import helical_track_and_truth, straight_track_and_truth
from KELM.validation import truth

# Event composition.
MAX_EVENTS_PER_SPILL = 6
NO_TRACKER_RECORD_FRACTION = 0.1
TRACK_IN_TRACKER_FRACTION = 0.85
STRAIGHT_FRACTION_WITH_FIELD = 0.25
CALIBRATION_FRACTION = 0.03

# A spill document and a truth record, as json reads and writes them.
Document = dict[str, Any]


def resolved_trackers(config: dict[str, Any]) -> list[dict[str, Any]]:
    """The tracker list of a configuration (a dict as given to ``birth``)
    with the host's defaults filled in: dicts of tracker_number,
    seed_distance (mm) and axial_field (tesla)."""
    return json.loads(KELM.resolved_configuration(json.dumps(config)))["trackers"]


def tracker_fields(config: dict[str, Any]) -> dict[int, tuple[float, float]]:
    """Tracker number -> (seed distance in mm, axial field in tesla) of a
    configuration (a dict as given to ``birth``), with the host's defaults
    where it has none."""
    return {t["tracker_number"]: (t["seed_distance"], t["axial_field"]) for t in resolved_trackers(config)}


def tracker_event(
    rng: random.Random, fields: dict[int, tuple[float, float]]
) -> tuple[dict[str, list[Document]], list[Document]]:
    """(tracker record with at most one track per tracker, truth records of
    its tracks with their track list and position in it)."""
    lists: dict[str, list[Document]] = {truth.HELICAL_LIST: [], truth.STRAIGHT_LIST: []}
    records: list[Document] = []
    for tracker in sorted(fields):
        if rng.random() >= TRACK_IN_TRACKER_FRACTION:
            continue
        seed_distance, field = fields[tracker]
        if field != 0.0 and rng.random() >= STRAIGHT_FRACTION_WITH_FIELD:
            name, (track, record) = truth.HELICAL_LIST, helical_track_and_truth(rng, tracker, seed_distance, field)
        else:
            name, (track, record) = truth.STRAIGHT_LIST, straight_track_and_truth(rng, tracker, seed_distance)
        records.append({"track_list": name, "track_index": len(lists[name]), **record})
        lists[name].append(track)
    return {**lists, "seeds": []}, records


def physics_spill(
    rng: random.Random, fields: dict[int, tuple[float, float]], run_number: int, spill_number: int
) -> tuple[Document, list[Document]]:
    """(physics spill of one to a few reconstructed events, truth records
    of its tracks)."""
    events: list[Document] = []
    records: list[Document] = []
    for number in range(rng.randint(1, MAX_EVENTS_PER_SPILL)):
        if rng.random() < NO_TRACKER_RECORD_FRACTION:
            events.append({"sci_fi_event": None})
            continue
        scifi, event_records = tracker_event(rng, fields)
        events.append({"sci_fi_event": scifi})
        records.extend(
            {"run_number": run_number, "spill_number": spill_number, "event": number, **record}
            for record in event_records
        )
    spill = {
        "daq_event_type": "physics_event",
        "run_number": run_number,
        "spill_number": spill_number,
        "recon_events": events,
    }
    return spill, records


def marker_spill(daq_event_type: str, run_number: int, spill_number: int) -> Document:
    """A non-physics spill, which the map leaves alone."""
    return {
        "daq_event_type": daq_event_type,
        "run_number": run_number,
        "spill_number": spill_number,
        "recon_events": [],
    }


def generate_run(
    count: int, seed: int, config: dict[str, Any] | None = None, run_number: int = 1
) -> Iterator[tuple[Document, list[Document]]]:
    """(spill document, truth records of its tracks) of each of ``count``
    spills, numbered from 1, for the configuration ``config`` (a dict as
    given to ``birth``; None for the defaults). The same arguments give the
    same spills."""
    rng = random.Random(seed)
    fields = tracker_fields(config or {})
    for number in range(1, count + 1):
        if number == 1 and count > 1:
            yield marker_spill("start_of_run", run_number, number), []
        elif number == count and count > 2:
            yield marker_spill("end_of_run", run_number, number), []
        elif rng.random() < CALIBRATION_FRACTION:
            yield marker_spill("calibration_event", run_number, number), []
        else:
            yield physics_spill(rng, fields, run_number, number)


def generate_spills(count: int, seed: int, config: dict[str, Any] | None = None, run_number: int = 1) -> list[Document]:
    """The spill documents of generate_run, as a list."""
    return [spill for spill, _ in generate_run(count, seed, config, run_number)]
