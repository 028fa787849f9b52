"""The host data model from Python: ROOT proxies of the KELM classes under
their qualified names, and spills read from and written to JSON text."""

import json

import pytest
import ROOT

import KELM

CLASSES = [
    "Data",
    "Spill",
    "ReconEvent",
    "SciFiEvent",
    "SciFiSeed",
    "SciFiHelicalPRTrack",
    "SciFiStraightPRTrack",
    "ThreeVector",
    "JobHeaderData",
    "JobFooterData",
    "RunHeaderData",
    "RunFooterData",
    "ImageData",
]


@pytest.mark.parametrize("name", CLASSES)
def test_proxy_gives_its_qualified_class_name(name):
    assert getattr(ROOT.KELM, name)().Class_Name() == "KELM::" + name


def helical(tracker, charge, radius):
    return {
        "tracker_number": tracker,
        "charge": charge,
        "position": {"x": 1.5, "y": -2.25, "z": 0.0},
        "momentum": {"x": 10.0, "y": -3.0, "z": 200.0},
        "radius": radius,
        "sz_slope": 0.125,
        "sz_intercept": -4.0,
        "fit_covariance": [0.5 + i for i in range(13)],
    }


def straight(tracker, x):
    return {
        "tracker_number": tracker,
        "position": {"x": x, "y": 0.0, "z": -x},
        "momentum": {"x": 0.0, "y": 0.0, "z": 1.0},
        "fit_covariance": [x * i for i in range(8)],
    }


def seed(tracker, model, size, pr_track):
    return {
        "tracker_number": tracker,
        "track_model": model,
        "state_vector": [0.25 * i for i in range(size)],
        "covariance": [1.0 + i for i in range(size * size)],
        "pr_track": pr_track,
    }


TRACK = "#/recon_events/{}/sci_fi_event/{}/{}"

# Two tracker events with both kinds of tracks, seeds referring to tracks of
# their own event, of another event and to none, an event without tracker
# record, and errors of two modules; in the form the writer gives.
SPILL = {
    "daq_event_type": "physics_event",
    "run_number": 7,
    "spill_number": 3,
    "recon_events": [
        {
            "sci_fi_event": {
                "helical_tracks": [helical(0, 1, 85.25), helical(1, -1, 120.5)],
                "straight_tracks": [straight(1, 12.0)],
                "seeds": [
                    seed(0, 1, 5, TRACK.format(0, "helical_tracks", 0)),
                    seed(1, 1, 5, TRACK.format(0, "helical_tracks", 1)),
                    seed(1, 0, 4, TRACK.format(0, "straight_tracks", 0)),
                    seed(0, 0, 4, None),
                ],
            }
        },
        {
            "sci_fi_event": {
                "helical_tracks": [],
                "straight_tracks": [straight(0, -7.75)],
                "seeds": [
                    seed(0, 0, 4, TRACK.format(1, "straight_tracks", 0)),
                    seed(0, 1, 5, TRACK.format(0, "helical_tracks", 0)),
                ],
            }
        },
        {"sci_fi_event": None},
    ],
    "errors": {"MapCppTrackerPRFullSeed": ["first failure", 'second "quoted" failure'], "OtherMap": ["caf\u00e9"]},
}


def read_with_root(text):
    data = ROOT.KELM.DataFromJsonText(text)
    ROOT.SetOwnership(data, True)
    return data


ROUTES = {
    "ROOT.KELM functions": (read_with_root, lambda data: str(ROOT.KELM.DataToJsonText(data))),
    "KELM package": (KELM.data_from_json, KELM.data_to_json),
}


@pytest.fixture(params=list(ROUTES))
def route(request):
    return ROUTES[request.param]


def test_spill_read_from_json_is_written_back_as_the_same_document(route):
    read, write = route
    data = read(json.dumps(SPILL))
    assert data.Class_Name() == "KELM::Data"
    assert json.loads(write(data)) == SPILL


def test_spill_read_from_json_is_navigable_with_its_references(route):
    read, _ = route
    data = read(json.dumps(SPILL))
    spill = data.GetSpill()
    assert (spill.GetDaqEventType(), spill.GetRunNumber(), spill.GetSpillNumber()) == ("physics_event", 7, 3)
    events = spill.GetReconEvents()
    assert events.size() == 3
    assert not events[2].GetSciFiEvent()
    first, second = events[0].GetSciFiEvent(), events[1].GetSciFiEvent()
    assert first.helical_tracks()[1].radius() == 120.5
    seeds = first.seeds()
    helical, straight = KELM.TrackModel.helical, KELM.TrackModel.straight
    assert [s.getTrackModel() for s in seeds] == [helical, helical, straight, straight]
    assert ROOT.addressof(seeds[1].getPRTrack()) == ROOT.addressof(first.helical_tracks()[1])
    assert ROOT.addressof(seeds[2].getPRTrack()) == ROOT.addressof(first.straight_tracks()[0])
    assert not seeds[3].getPRTrack()
    assert ROOT.addressof(second.seeds()[1].getPRTrack()) == ROOT.addressof(first.helical_tracks()[0])


def test_data_built_in_python_is_written_as_its_spill(route):
    _, write = route
    data = ROOT.KELM.Data()
    assert json.loads(write(data)) is None
    spill = ROOT.KELM.Spill()
    spill.SetDaqEventType("end_of_run")
    spill.SetRunNumber(12)
    ROOT.SetOwnership(spill, False)  # the Data owns it from here on
    data.SetSpill(spill)
    assert json.loads(write(data)) == {
        "daq_event_type": "end_of_run",
        "run_number": 12,
        "spill_number": 0,
        "recon_events": None,
        "errors": {},
    }


def test_bad_spill_document_raises_value_error_naming_the_path():
    spoiled = json.loads(json.dumps(SPILL))
    spoiled["recon_events"][0]["sci_fi_event"]["helical_tracks"][1]["radius"] = "wide"
    with pytest.raises(ValueError, match="recon_events/0/sci_fi_event/helical_tracks/1/radius: expected a number"):
        KELM.data_from_json(json.dumps(spoiled))
