"""Generated spills: events of tracks in the trackers of a configuration,
run markers and calibration spills around them, and the truth records of
their tracks.

Spills are made in blocks of BLOCK_SPILLS, each from a random stream of its
own (numpy's SeedSequence of the seed, spawned by the block's index), so
that any block can be made alone, in any process, and gives the same
spills."""

from __future__ import annotations

import json
from collections.abc import Iterator
from typing import Any, cast

import numpy as np

import KELM
from KELM.generate import hits, tracks
from KELM.validation import truth

# The version of the generator: what a seed gives. 1 drew every spill from
# one stream of Python's random module; 2 draws blocks of spills from
# streams of their own.
GENERATOR_VERSION = 2
BLOCK_SPILLS = 250

# Event composition.
MAX_EVENTS_PER_SPILL = 6
NO_TRACKER_RECORD_FRACTION = 0.1
TRACK_IN_TRACKER_FRACTION = 0.85
STRAIGHT_FRACTION_WITH_FIELD = 0.25
CALIBRATION_FRACTION = 0.03

# A spill document and a truth record, as json reads and writes them.
Document = dict[str, Any]
# The events of a spill's layout: None for an event without tracker record,
# else its tracks as (track list, index in the block's tracks of that list).
Events = list[list[tuple[str, int]] | None]


def resolved_trackers(config: dict[str, Any]) -> list[dict[str, Any]]:
    """The tracker list of a configuration (a dict as given to ``birth``)
    with the host's defaults filled in: dicts of tracker_number,
    seed_distance (mm) and axial_field (tesla)."""
    return cast("list[dict[str, Any]]", json.loads(KELM.resolved_configuration(json.dumps(config)))["trackers"])


def tracker_fields(config: dict[str, Any]) -> dict[int, tuple[float, float]]:
    """Tracker number -> (seed distance in mm, axial field in tesla) of a
    configuration (a dict as given to ``birth``), with the host's defaults
    where it has none."""
    return {t["tracker_number"]: (t["seed_distance"], t["axial_field"]) for t in resolved_trackers(config)}


def simulation_settings(hits_wanted: bool, scattering: bool = True) -> dict[str, Any] | None:
    """What the truth header says of how the fits were made: None for fits
    drawn from their covariance, the settings of KELM.generate.hits for
    fits to simulated hits."""
    return hits.settings(scattering) if hits_wanted else None


def block_count(count: int) -> int:
    """The number of blocks of a run of ``count`` spills."""
    return -(-count // BLOCK_SPILLS)


def block_stream(seed: int, block: int) -> np.random.Generator:
    """The random stream of block ``block`` of a run of ``seed`` (any
    whole number: a negative one is folded onto the odd numbers)."""
    entropy = 2 * seed if seed >= 0 else -2 * seed - 1
    return np.random.default_rng(np.random.SeedSequence(entropy, spawn_key=(block,)))


class _Layout:
    """What the spills of a block hold, drawn first: for each spill its
    kind and events, and the tracks in them in order."""

    def __init__(
        self, rng: np.random.Generator, numbers: range, count: int, fields: dict[int, tuple[float, float]]
    ) -> None:
        trackers = sorted(fields)
        draws = rng.random((len(numbers), 2 + MAX_EVENTS_PER_SPILL * (1 + 2 * len(trackers)))).tolist()
        self.spills: list[tuple[str, int, Events | None]] = []
        self.helical: list[tuple[int, float, float]] = []
        self.straight: list[tuple[int, float]] = []
        for number, u in zip(numbers, draws):
            if number == 1 and count > 1:
                self.spills.append(("start_of_run", number, None))
            elif number == count and count > 2:
                self.spills.append(("end_of_run", number, None))
            elif u[0] < CALIBRATION_FRACTION:
                self.spills.append(("calibration_event", number, None))
            else:
                self.spills.append(("physics_event", number, self._events(u, trackers, fields)))

    def _events(self, u: list[float], trackers: list[int], fields: dict[int, tuple[float, float]]) -> Events:
        """[None for an event without tracker record, or its [(list, index
        in the block's tracks of that list)]]."""
        events: Events = []
        at = 2
        for _ in range(1 + int(u[1] * MAX_EVENTS_PER_SPILL)):
            no_record, at = u[at] < NO_TRACKER_RECORD_FRACTION, at + 1
            if no_record:
                events.append(None)
                continue
            event: list[tuple[str, int]] = []
            for tracker in trackers:
                present, helical, at = u[at] < TRACK_IN_TRACKER_FRACTION, u[at + 1], at + 2
                if not present:
                    continue
                seed_distance, field = fields[tracker]
                if field != 0.0 and helical >= STRAIGHT_FRACTION_WITH_FIELD:
                    event.append((truth.HELICAL_LIST, len(self.helical)))
                    self.helical.append((tracker, seed_distance, field))
                else:
                    event.append((truth.STRAIGHT_LIST, len(self.straight)))
                    self.straight.append((tracker, seed_distance))
            events.append(event)
        return events


def _vector(x: float, y: float, z: float) -> dict[str, float]:
    return {"x": x, "y": y, "z": z}


def helical_tracks_and_truth(
    rng: np.random.Generator, slots: list[tuple[int, float, float]], simulation: dict[str, Any] | None
) -> tuple[list[Document], list[Document]]:
    """(track documents, truth records without the members that place
    them) of the helical tracks of ``slots`` (tracker, seed distance, field)."""
    if not slots:
        return [], []
    tracker = [slot[0] for slot in slots]
    seed_distance = np.array([slot[1] for slot in slots])
    field = np.array([slot[2] for slot in slots])
    charge, helix = tracks.true_helices(rng, seed_distance, field)
    if simulation is None:
        fitted_charge = charge
        fitted, covariance = tracks.drawn_helix_fits(rng, helix, seed_distance)
    else:
        fitted_charge, fitted, covariance = tracks.hit_helix_fits(
            rng, charge, helix, seed_distance, field, simulation["scattering"]
        )
    x, y, px, py, pz = (a.tolist() for a in tracks.helices_at_seed_plane(fitted_charge, fitted, seed_distance, field))
    states = tracks.helical_states(charge, helix, seed_distance, field).tolist()
    distances, charges, fitted_charges = seed_distance.tolist(), charge.tolist(), fitted_charge.tolist()
    fitted, helix, covariance = fitted.tolist(), helix.tolist(), covariance.tolist()
    documents, records = [], []
    for i, number in enumerate(tracker):
        documents.append(
            {
                "tracker_number": number,
                "charge": fitted_charges[i],
                "position": _vector(x[i], y[i], distances[i]),
                "momentum": _vector(px[i], py[i], pz[i]),
                "radius": fitted[i][2],
                "sz_slope": fitted[i][4],
                "sz_intercept": fitted[i][3],
                "fit_covariance": covariance[i],
            }
        )
        records.append(
            {
                "tracker_number": number,
                "charge": charges[i],
                "helix": dict(zip(tracks.HELIX_PARAMETERS, helix[i])),
                "state": states[i],
            }
        )
    return documents, records


def straight_tracks_and_truth(
    rng: np.random.Generator, slots: list[tuple[int, float]], simulation: dict[str, Any] | None
) -> tuple[list[Document], list[Document]]:
    """(track documents, truth records without the members that place
    them) of the straight tracks of ``slots`` (tracker, seed distance)."""
    if not slots:
        return [], []
    seed_distance = np.array([slot[1] for slot in slots])
    lines, pz = tracks.true_lines(rng, len(slots))
    if simulation is None:
        fitted, covariance = tracks.drawn_line_fits(rng, lines)
    else:
        fitted, covariance = tracks.hit_line_fits(rng, lines, pz, seed_distance, simulation["scattering"])
    momentum = np.column_stack([fitted[:, 1] * pz, fitted[:, 3] * pz, pz]).tolist()
    distances, lines, fitted, covariance = seed_distance.tolist(), lines.tolist(), fitted.tolist(), covariance.tolist()
    documents, records = [], []
    for i, (number, _) in enumerate(slots):
        documents.append(
            {
                "tracker_number": number,
                "position": _vector(fitted[i][0], fitted[i][2], distances[i]),
                "momentum": _vector(*momentum[i]),
                "fit_covariance": covariance[i],
            }
        )
        records.append(
            {"tracker_number": number, "line": dict(zip(tracks.LINE_PARAMETERS, lines[i])), "state": lines[i]}
        )
    return documents, records


def generate_block(
    block: int,
    count: int,
    seed: int,
    fields: dict[int, tuple[float, float]],
    run_number: int = 1,
    simulation: dict[str, Any] | None = None,
) -> list[tuple[Document, list[Document]]]:
    """(spill document, truth records of its tracks) of each spill of block
    ``block`` of a run of ``count`` spills (see generate_run); ``fields``
    as tracker_fields gives them, ``simulation`` as simulation_settings."""
    rng = block_stream(seed, block)
    numbers = range(block * BLOCK_SPILLS + 1, min(count, (block + 1) * BLOCK_SPILLS) + 1)
    layout = _Layout(rng, numbers, count, fields)
    made = {
        truth.HELICAL_LIST: helical_tracks_and_truth(rng, layout.helical, simulation),
        truth.STRAIGHT_LIST: straight_tracks_and_truth(rng, layout.straight, simulation),
    }
    spills: list[tuple[Document, list[Document]]] = []
    for kind, number, events in layout.spills:
        base: Document = {"daq_event_type": kind, "run_number": run_number, "spill_number": number}
        if events is None:
            spills.append(({**base, "recon_events": []}, []))
            continue
        documents: list[Document] = []
        records: list[Document] = []
        for event_number, event in enumerate(events):
            if event is None:
                documents.append({"sci_fi_event": None})
                continue
            lists: dict[str, list[Document]] = {truth.HELICAL_LIST: [], truth.STRAIGHT_LIST: []}
            for name in (truth.HELICAL_LIST, truth.STRAIGHT_LIST):
                for list_name, index in event:
                    if list_name != name:
                        continue
                    track_documents, track_records = made[name]
                    records.append(
                        {
                            "run_number": run_number,
                            "spill_number": number,
                            "event": event_number,
                            "track_list": name,
                            "track_index": len(lists[name]),
                            **track_records[index],
                        }
                    )
                    lists[name].append(track_documents[index])
            documents.append({"sci_fi_event": {**lists, "seeds": []}})
        spills.append(({**base, "recon_events": documents}, records))
    return spills


def block_lines(
    block: int,
    count: int,
    seed: int,
    fields: dict[int, tuple[float, float]],
    run_number: int = 1,
    simulation: dict[str, Any] | None = None,
) -> tuple[bytes, str, int, int]:
    """(spills as JSON lines, truth records as JSON lines, spills, tracks)
    of block ``block`` (generate_block), as they are written."""
    spills = generate_block(block, count, seed, fields, run_number, simulation)
    spill_lines = "".join(json.dumps(spill, separators=(",", ":")) + "\n" for spill, _ in spills)
    records = [record for _, spill_records in spills for record in spill_records]
    truth_lines = "".join(truth.record_line(record) for record in records)
    return spill_lines.encode(), truth_lines, len(spills), len(records)


def generate_run(
    count: int,
    seed: int,
    config: dict[str, Any] | None = None,
    run_number: int = 1,
    simulation: dict[str, Any] | None = None,
) -> Iterator[tuple[Document, list[Document]]]:
    """(spill document, truth records of its tracks) of each of ``count``
    spills, numbered from 1, for the configuration ``config`` (a dict as
    given to ``birth``; None for the defaults); ``simulation`` as
    simulation_settings gives it. The same arguments give the same spills."""
    fields = tracker_fields(config or {})
    for block in range(block_count(count)):
        yield from generate_block(block, count, seed, fields, run_number, simulation)


def generate_spills(
    count: int,
    seed: int,
    config: dict[str, Any] | None = None,
    run_number: int = 1,
    simulation: dict[str, Any] | None = None,
) -> list[Document]:
    """The spill documents of generate_run, as a list."""
    return [spill for spill, _ in generate_run(count, seed, config, run_number, simulation)]
