"""Build a small spill with the KELM data model from Python and print it as JSON.

Run after set-up with:  .venv/bin/python examples/print_spill.py
"""

import json

import ROOT

import KELM


def _give_away(obj):
    """Hand `obj` to the C++ object it is stored in: Python must not delete it."""
    ROOT.SetOwnership(obj, False)
    return obj


def helical_track(tracker, charge, radius):
    """A helical pattern-recognition track of `tracker` with a small fit covariance."""
    track = ROOT.KELM.SciFiHelicalPRTrack()
    track.set_tracker_number(tracker)
    track.set_charge(charge)
    track.set_position(ROOT.KELM.ThreeVector(12.5, -3.0, 0.0))
    track.set_momentum(ROOT.KELM.ThreeVector(18.0, 9.5, 200.0))
    track.set_radius(radius)
    track.set_sz_slope(0.1)
    track.set_sz_intercept(-1.5)
    track.set_fit_covariance([0.04, 0.0, 0.0, 0.0, 0.04, 0.0, 0.0, 0.0, 0.09, 0.01, 0.0, 0.0, 0.0001])
    return track


def straight_track(tracker):
    """A straight pattern-recognition track of `tracker`, as in a field-off run."""
    track = ROOT.KELM.SciFiStraightPRTrack()
    track.set_tracker_number(tracker)
    track.set_position(ROOT.KELM.ThreeVector(-4.0, 7.25, 0.0))
    track.set_momentum(ROOT.KELM.ThreeVector(0.0, 0.0, 200.0))
    track.set_fit_covariance([0.04, 0.0, 0.0, 0.0001, 0.04, 0.0, 0.0, 0.0001])
    return track


def build_spill():
    """A physics spill: one event with a helical and a straight track, one without tracker record."""
    scifi = ROOT.KELM.SciFiEvent()
    scifi.add_helical_track(_give_away(helical_track(tracker=0, charge=1, radius=85.0)))
    scifi.add_straight_track(_give_away(straight_track(tracker=1)))

    with_tracks = ROOT.KELM.ReconEvent()
    with_tracks.SetSciFiEvent(_give_away(scifi))
    without_tracker = ROOT.KELM.ReconEvent()

    events = ROOT.std.vector["KELM::ReconEvent*"]()
    events.push_back(_give_away(with_tracks))
    events.push_back(_give_away(without_tracker))

    spill = ROOT.KELM.Spill()
    spill.SetDaqEventType("physics_event")
    spill.SetRunNumber(7)
    spill.SetSpillNumber(1)
    spill.SetReconEvents(_give_away(events))

    data = ROOT.KELM.Data()
    data.SetSpill(_give_away(spill))
    return data


def main():
    """Print the spill built by build_spill as indented JSON."""
    print(json.dumps(json.loads(KELM.data_to_json(build_spill())), indent=2, sort_keys=True))


if __name__ == "__main__":
    main()
