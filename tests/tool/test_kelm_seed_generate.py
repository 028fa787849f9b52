"""The sample generator: reproducible, and its tracks obey the helix and
straight-line relations for the configured fields and seed distances."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest

from KELM import generate

PT_PER_TESLA_MM = 0.299792458

CONFIGS = {
    "defaults": None,
    "reversed and unequal fields": {"trackers": [
        {"tracker_number": 0, "seed_distance": 900.0, "axial_field": -2.0},
        {"tracker_number": 1, "seed_distance": 1300.0, "axial_field": 4.0}]},
    "one tracker without field": {"trackers": [
        {"tracker_number": 0, "seed_distance": 1100.0, "axial_field": 0.0},
        {"tracker_number": 1, "seed_distance": 1100.0, "axial_field": 3.0}]},
}


def tracks(spills, kind):
    for spill in spills:
        for event in spill["recon_events"] or []:
            scifi = event.get("sci_fi_event")
            if scifi is not None:
                yield from scifi[kind]


def assert_positive_definite(values, size):
    matrix = np.array(values).reshape(size, size)
    np.testing.assert_array_equal(matrix, matrix.T)
    assert np.all(np.linalg.eigvalsh(matrix) > 0)


@pytest.fixture(scope="module", params=sorted(CONFIGS))
def generated(request):
    config = CONFIGS[request.param]
    return generate.tracker_fields(config or {}), generate.generate_spills(80, 2024, config)


def test_same_seed_same_spills_other_seed_other_spills():
    first = generate.generate_spills(40, 11)
    assert json.dumps(first) == json.dumps(generate.generate_spills(40, 11))
    assert json.dumps(first) != json.dumps(generate.generate_spills(40, 12))


def test_helices_agree_with_field_radius_and_sz_line(generated):
    fields, spills = generated
    helices = list(tracks(spills, "helical_tracks"))
    assert helices
    for track in helices:
        seed_distance, field = fields[track["tracker_number"]]
        assert field != 0.0
        px, py, pz = (track["momentum"][k] for k in "xyz")
        radius, slope, intercept = track["radius"], track["sz_slope"], track["sz_intercept"]
        pt = math.hypot(px, py)
        assert pt == pytest.approx(PT_PER_TESLA_MM * abs(field) * radius, rel=1e-12)
        assert slope == pytest.approx(pt / pz, rel=1e-12)
        # Position and momentum are those of the helix at the seed distance.
        phi = (intercept + slope * seed_distance) / radius
        signed_pt = -track["charge"] * PT_PER_TESLA_MM * field * radius
        assert px == pytest.approx(-signed_pt * math.sin(phi), rel=1e-9, abs=1e-9)
        assert py == pytest.approx(signed_pt * math.cos(phi), rel=1e-9, abs=1e-9)
        assert track["position"]["z"] == seed_distance
        centre = (track["position"]["x"] - radius * math.cos(phi), track["position"]["y"] - radius * math.sin(phi))
        assert math.hypot(*centre) + radius <= generate.TRACKER_RADIUS + 1e-9
        assert_positive_definite(track["fit_covariance"][:9], 3)
        assert_positive_definite(track["fit_covariance"][9:], 2)


def test_straight_tracks_are_field_off_lines(generated):
    fields, spills = generated
    lines = list(tracks(spills, "straight_tracks"))
    assert lines
    for track in lines:
        seed_distance, _ = fields[track["tracker_number"]]
        px, py, pz = (track["momentum"][k] for k in "xyz")
        assert pz > 0
        low, high = generate.GRADIENT_RANGE
        assert low <= px / pz <= high and low <= py / pz <= high
        assert track["position"]["z"] == seed_distance
        assert math.hypot(track["position"]["x"], track["position"]["y"]) <= generate.TRACKER_RADIUS
        assert len(track["fit_covariance"]) == 8
        assert_positive_definite(track["fit_covariance"][:4], 2)
        assert_positive_definite(track["fit_covariance"][4:], 2)


def test_tracker_without_field_has_only_straight_tracks():
    config = CONFIGS["one tracker without field"]
    spills = generate.generate_spills(80, 7, config)
    assert {t["tracker_number"] for t in tracks(spills, "helical_tracks")} == {1}
    assert {t["tracker_number"] for t in tracks(spills, "straight_tracks")} == {0, 1}


def test_spills_mix_charges_run_markers_and_events_without_tracker_record():
    spills = generate.generate_spills(60, 3)
    assert [s["spill_number"] for s in spills] == list(range(1, 61))
    assert spills[0]["daq_event_type"] == "start_of_run"
    assert spills[-1]["daq_event_type"] == "end_of_run"
    assert sum(s["daq_event_type"] == "physics_event" for s in spills) >= 50
    assert {t["charge"] for t in tracks(spills, "helical_tracks")} == {-1, 1}
    events = [e for s in spills for e in s["recon_events"]]
    assert any(e["sci_fi_event"] is None for e in events)
    assert any(e["sci_fi_event"] is not None and e["sci_fi_event"]["helical_tracks"]
               and e["sci_fi_event"]["straight_tracks"] for e in events)


HOST_GEOMETRY = """
import json, KELM, ROOT
ROOT.KELM.GlobalsManager.InitialiseGlobals("{}")
helper = ROOT.KELM.Globals.GetSciFiGeometryHelper()
records = helper.GetTrackerRecords()
print(json.dumps(sorted((r.first, helper.GetSeedDistance(r.first), r.second.axial_field) for r in records)))
"""


def test_default_geometry_is_the_hosts():
    # A process of its own: the globals are process-wide.
    out = subprocess.run([sys.executable, "-c", HOST_GEOMETRY], check=True, capture_output=True, text=True).stdout
    host = json.loads(out.strip().splitlines()[-1])
    fields = generate.tracker_fields({})
    assert [t for t, _, _ in host] == sorted(fields)
    for tracker, seed_distance, internal_field in host:
        assert fields[tracker][0] == seed_distance
        assert internal_field == pytest.approx(0.001 * fields[tracker][1], rel=1e-15)
