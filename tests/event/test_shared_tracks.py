"""A spill built through the ROOT proxies with one track in two track lists
(twice in one list, in two events of a spill, or in the spills of two
Data, read from a ROOT file or not) has no one owner for it: process refuses it with an error record, and
the events let the track go once, so the interpreter ends cleanly (it
crashed at its teardown, deleting the track twice). Each case runs in an
interpreter of its own, whose exit is what is checked."""

import json
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.fresh_interpreter

SCRIPT = textwrap.dedent(
    """
    import json, sys
    import ROOT
    import KELM
    from KELM import MapCppTrackerPRFullSeed

    def tracker_event(helical, straight):
        event = ROOT.KELM.SciFiEvent()
        for track in helical:
            event.add_helical_track(track)
        for track in straight:
            event.add_straight_track(track)
        return event

    def data_of(*tracker_events):
        events = ROOT.std.vector["KELM::ReconEvent*"]()
        for tracker in tracker_events:
            ROOT.SetOwnership(tracker, False)
            event = ROOT.KELM.ReconEvent()
            event.SetSciFiEvent(tracker)
            ROOT.SetOwnership(event, False)
            events.push_back(event)
        spill = ROOT.KELM.Spill()
        spill.SetDaqEventType("physics_event")
        ROOT.SetOwnership(events, False)
        spill.SetReconEvents(events)
        data = ROOT.KELM.Data()
        ROOT.SetOwnership(spill, False)
        data.SetSpill(spill)
        return data

    def helical():
        track = ROOT.KELM.SciFiHelicalPRTrack()
        track.set_charge(1)
        track.set_radius(60.0)
        track.set_momentum(ROOT.KELM.ThreeVector(10.0, -3.0, 200.0))
        track.set_fit_covariance(ROOT.std.vector["double"]([0.1 * (i + 1) for i in range(13)]))
        ROOT.SetOwnership(track, False)
        return track

    def straight():
        track = ROOT.KELM.SciFiStraightPRTrack()
        track.set_momentum(ROOT.KELM.ThreeVector(1.0, 2.0, 4.0))
        track.set_fit_covariance(ROOT.std.vector["double"]([1.0] * 8))
        ROOT.SetOwnership(track, False)
        return track

    case = sys.argv[1]
    a, b, s = helical(), helical(), straight()
    if case == "helical twice in one list":
        spills = [data_of(tracker_event([a, b, a], []))]
    elif case == "straight twice in one list":
        spills = [data_of(tracker_event([a], [s, s]))]
    elif case == "one track in two events":
        spills = [data_of(tracker_event([a], []), tracker_event([b, a], []))]
    elif case == "one track in the spills of two Data":
        spills = [data_of(tracker_event([a], [])), data_of(tracker_event([b, a], []))]
    elif case == "a track read from a ROOT file, added to another Data":
        written = ROOT.TFile.Open(sys.argv[2], "RECREATE")
        written.WriteObject(data_of(tracker_event([a], [])), "data")
        written.Close()
        read = ROOT.TFile.Open(sys.argv[2]).Get("data")
        track = read.GetSpill().GetReconEvents()[0].GetSciFiEvent().helical_tracks()[0]
        spills = [read, data_of(tracker_event([b, track], []))]
    else:
        spills = [data_of(tracker_event([a, b], [s]))]

    seeder = MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    results = [seeder.process(data) for data in spills]
    print(json.dumps([KELM.errors(result).get("MapCppTrackerPRFullSeed", []) for result in results]))
    """
)

REFUSED = "holds a track that another track list holds too"


def run(case, scratch):
    return subprocess.run(
        [sys.executable, "-c", SCRIPT, case, str(scratch / "spill.root")], capture_output=True, text=True, timeout=120
    )


@pytest.mark.parametrize(
    ("case", "places"),
    [
        ("helical twice in one list", ["recon event 0, helical track 0"]),
        ("straight twice in one list", ["recon event 0, straight track 0"]),
        ("one track in two events", ["recon event 0, helical track 0"]),
        ("one track in the spills of two Data", ["recon event 0, helical track 0", "recon event 0, helical track 1"]),
        (
            "a track read from a ROOT file, added to another Data",
            ["recon event 0, helical track 0", "recon event 0, helical track 1"],
        ),
    ],
)
def test_a_track_held_by_two_lists_is_refused_with_an_error_record_and_ends_cleanly(case, places, tmp_path):
    result = run(case, tmp_path)
    assert result.returncode == 0, result.stderr[-2000:]
    records = json.loads(result.stdout.splitlines()[-1])
    assert len(records) == len(places)
    for messages, place in zip(records, places):
        assert len(messages) == 1
        assert REFUSED in messages[0] and f"({place})" in messages[0], messages[0]


def test_a_spill_whose_tracks_each_have_one_list_is_seeded(tmp_path):
    result = run("no track shared", tmp_path)
    assert result.returncode == 0, result.stderr[-2000:]
    assert json.loads(result.stdout.splitlines()[-1]) == [[]]
