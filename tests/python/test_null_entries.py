"""Null entries that Python code can put into a spill proxy: a null track is
refused with a message naming its recon event, list and index, and the spill
comes back whole beside its error record; a null seed is dropped by the
seeding; the copy that ``process`` makes, the writer and the reader keep the
null entries of a spill that is not seeded."""

import json

import pytest
import ROOT

import KELM

MAP_NAME = "MapCppTrackerPRFullSeed"


def _tracker_events(data):
    """(recon event index, SciFiEvent proxy) for every event with a tracker record."""
    events = data.GetSpill().GetReconEvents()
    return [(i, event.GetSciFiEvent()) for i, event in enumerate(events) if event.GetSciFiEvent()]


@pytest.fixture
def physics_data(spill):
    return KELM.data_from_json(json.dumps(spill))


@pytest.fixture
def calibration_data(spill):
    return KELM.data_from_json(json.dumps(dict(spill, daq_event_type="calibration")))


def _null_message(event, kind, index):
    return (
        "The tracker event of recon event %d holds a null %s track at index %d"
        " (at MapCppTrackerPRFullSeed::_process)" % (event, kind, index)
    )


# (id, track list, how to add the null entry to a SciFiEvent proxy)
NULL_TRACKS = [
    ("helical", "helical", lambda scifi: scifi.add_helical_track(ROOT.nullptr)),
    ("straight", "straight", lambda scifi: scifi.add_straight_track(ROOT.nullptr)),
]


@pytest.mark.parametrize("kind, add_null", [case[1:] for case in NULL_TRACKS], ids=[c[0] for c in NULL_TRACKS])
@pytest.mark.parametrize("which_event", [0, -1], ids=["first tracker event", "last tracker event"])
def test_null_track_gives_an_error_record_naming_event_and_index(
    seeding_map, physics_data, spill_json, kind, add_null, which_event
):
    event, scifi = _tracker_events(physics_data)[which_event]
    index = len(getattr(scifi, kind + "_tracks")())
    add_null(scifi)

    document = spill_json(seeding_map.process(physics_data))

    assert document["errors"] == {MAP_NAME: [_null_message(event, kind, index)]}
    # The input keeps its null entry: process worked on a copy.
    assert not getattr(scifi, kind + "_tracks")()[index]


@pytest.mark.parametrize("kind, add_null", [case[1:] for case in NULL_TRACKS], ids=[c[0] for c in NULL_TRACKS])
def test_spill_refused_for_a_null_track_keeps_its_content_next_to_the_record(
    seeding_map, physics_data, spill_json, kind, add_null
):
    before = spill_json(physics_data)
    event, scifi = _tracker_events(physics_data)[0]
    index = len(getattr(scifi, kind + "_tracks")())
    add_null(scifi)

    document = spill_json(seeding_map.process(physics_data))

    assert document["errors"] == {MAP_NAME: [_null_message(event, kind, index)]}
    assert (document["run_number"], document["spill_number"]) == (before["run_number"], before["spill_number"])
    assert len(document["recon_events"]) == len(before["recon_events"])
    assert document["recon_events"][event]["sci_fi_event"][kind + "_tracks"][index] is None


@pytest.mark.parametrize("kind, add_null", [case[1:] for case in NULL_TRACKS], ids=[c[0] for c in NULL_TRACKS])
def test_null_track_of_an_unseeded_spill_is_copied_and_written_as_null(
    seeding_map, calibration_data, spill_json, kind, add_null
):
    event, scifi = _tracker_events(calibration_data)[0]
    tracks = len(getattr(scifi, kind + "_tracks")())
    add_null(scifi)

    result = seeding_map.process(calibration_data)

    copied = dict(_tracker_events(result))[event]
    assert ROOT.addressof(copied) != ROOT.addressof(scifi)
    assert len(getattr(copied, kind + "_tracks")()) == tracks + 1
    assert not getattr(copied, kind + "_tracks")()[tracks]
    document = spill_json(result)
    assert document["errors"] == {}
    assert document["recon_events"][event]["sci_fi_event"][kind + "_tracks"][tracks] is None


def _add_null_seed(scifi):
    """Appends a null seed to the seeds the event holds (assign_seeds takes
    over the list, so the seeds already held are kept in it)."""
    seeds = ROOT.std.vector["KELM::SciFiSeed*"]()
    for seed in scifi.seeds():
        seeds.push_back(seed)
    seeds.push_back(ROOT.nullptr)
    scifi.assign_seeds(seeds)
    return len(seeds) - 1


def test_null_seed_is_dropped_by_the_seeding(seeding_map, physics_data, spill_json, seeds_of, expected_seeds):
    for _, scifi in _tracker_events(physics_data):
        _add_null_seed(scifi)

    document = spill_json(seeding_map.process(physics_data))

    assert document["errors"] == {}
    assert seeds_of(document) == expected_seeds


def test_null_seed_of_an_unseeded_spill_is_copied_and_written_as_null(seeding_map, calibration_data, spill_json):
    event, scifi = _tracker_events(calibration_data)[0]
    index = _add_null_seed(scifi)

    result = seeding_map.process(calibration_data)

    copied = dict(_tracker_events(result))[event]
    assert len(copied.seeds()) == index + 1 and not copied.seeds()[index]
    document = spill_json(result)
    assert document["errors"] == {}
    assert document["recon_events"][event]["sci_fi_event"]["seeds"][index] is None
