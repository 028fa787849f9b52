"""Sample spills for the seeding map, physically consistent with a configuration.

Units: mm, MeV/c, tesla. A helical track is a helix in the solenoid field B of
its tracker, seen at the tracker's seed distance d:

    pt = c * |B| * R                      (R the circle radius; c B R in the
                                           framework's units, KELM.Units)
    s  = c0 + m * d,  m = ds/dz = pt / pz  (the s-z line)
    phi = s / R,  P = -q * pt * sign(B)
    x = xc + R cos(phi),  px = -P sin(phi)
    y = yc + R sin(phi),  py =  P cos(phi),  z = d

Straight tracks have the kinematics of a field-off run: a constant direction,
so dx/dz = px / pz and dy/dz = py / pz. In a tracker without field every track
is straight. Fit covariances are positive definite. The first and last spills
of a file are run markers (non-physics spills), a few calibration spills are
mixed in, and some events carry no tracker record.

The output depends only on the spill count, the seed and the configuration.
"""

import argparse
import json
import math
import random

import KELM
from KELM.cli import PROGRAM, load_configuration, non_negative

# Event composition.
MAX_EVENTS_PER_SPILL = 6
NO_TRACKER_RECORD_FRACTION = 0.1
TRACK_IN_TRACKER_FRACTION = 0.85
STRAIGHT_FRACTION_WITH_FIELD = 0.25
CALIBRATION_FRACTION = 0.03

# Kinematic ranges: the tracker's active radius, and a beam of muons.
TRACKER_RADIUS = 150.0
RADIUS_RANGE = (10.0, 100.0)
PZ_RANGE = (120.0, 260.0)
SZ_INTERCEPT_RANGE = (-200.0, 200.0)
GRADIENT_RANGE = (-0.15, 0.15)

# Fit resolutions (one standard deviation), drawn per track from these ranges:
# circle (centre x, centre y, radius), s-z line (intercept, slope), and
# straight-line fit (position, gradient).
CIRCLE_SIGMAS = ((0.3, 1.5), (0.3, 1.5), (0.2, 1.0))
SZ_SIGMAS = ((0.5, 3.0), (0.002, 0.01))
LINE_SIGMAS = ((0.2, 0.8), (0.0005, 0.003))


def tracker_fields(config):
    """Tracker number -> (seed distance in mm, axial field in tesla) of a
    configuration (a dict as given to ``birth``), with the host's defaults
    where it has none."""
    resolved = json.loads(KELM.resolved_configuration(json.dumps(config)))
    return {t["tracker_number"]: (t["seed_distance"], t["axial_field"]) for t in resolved["trackers"]}


def transverse_momentum(field, radius):
    """The transverse momentum in MeV/c of a track of ``radius`` (mm) in
    ``field`` (tesla)."""
    return KELM.Units.kSpeedOfLight * KELM.Units.kTesla * abs(field) * radius


def positive_definite_covariance(rng, sigma_ranges):
    """A covariance matrix (list of rows) with standard deviations drawn from
    ``sigma_ranges`` and random correlations: the correlation matrix of
    A·Aᵀ + n·I for a Gaussian A, which is positive definite."""
    n = len(sigma_ranges)
    sigmas = [rng.uniform(low, high) for low, high in sigma_ranges]
    a = [[rng.gauss(0.0, 1.0) for _ in range(n)] for _ in range(n)]
    m = [[sum(a[i][k] * a[j][k] for k in range(n)) + (n if i == j else 0.0)
          for j in range(n)] for i in range(n)]
    cov = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i, n):
            value = sigmas[i] * sigmas[j] * m[i][j] / math.sqrt(m[i][i] * m[j][j])
            cov[i][j] = cov[j][i] = value
    return cov


def _flat(matrix):
    return [value for row in matrix for value in row]


def _vector(x, y, z):
    return {"x": x, "y": y, "z": z}


def helical_track(rng, tracker, seed_distance, field):
    """One helical track in ``tracker`` (field in tesla, not zero)."""
    charge = rng.choice((-1, 1))
    radius = rng.uniform(*RADIUS_RANGE)
    centre_r = rng.uniform(0.0, TRACKER_RADIUS - radius)
    centre_angle = rng.uniform(0.0, 2.0 * math.pi)
    xc, yc = centre_r * math.cos(centre_angle), centre_r * math.sin(centre_angle)
    pt = transverse_momentum(field, radius)
    pz = rng.uniform(*PZ_RANGE)
    slope = pt / pz
    intercept = rng.uniform(*SZ_INTERCEPT_RANGE)
    phi = (intercept + slope * seed_distance) / radius
    signed_pt = -charge * math.copysign(pt, field)
    return {
        "tracker_number": tracker,
        "charge": charge,
        "position": _vector(xc + radius * math.cos(phi), yc + radius * math.sin(phi), seed_distance),
        "momentum": _vector(-signed_pt * math.sin(phi), signed_pt * math.cos(phi), pz),
        "radius": radius,
        "sz_slope": slope,
        "sz_intercept": intercept,
        "fit_covariance": _flat(positive_definite_covariance(rng, CIRCLE_SIGMAS))
                          + _flat(positive_definite_covariance(rng, SZ_SIGMAS)),
    }


def straight_track(rng, tracker, seed_distance):
    """One straight track in ``tracker``, as in a field-off run."""
    r = TRACKER_RADIUS * math.sqrt(rng.random())
    angle = rng.uniform(0.0, 2.0 * math.pi)
    pz = rng.uniform(*PZ_RANGE)
    return {
        "tracker_number": tracker,
        "position": _vector(r * math.cos(angle), r * math.sin(angle), seed_distance),
        "momentum": _vector(rng.uniform(*GRADIENT_RANGE) * pz, rng.uniform(*GRADIENT_RANGE) * pz, pz),
        "fit_covariance": _flat(positive_definite_covariance(rng, LINE_SIGMAS))
                          + _flat(positive_definite_covariance(rng, LINE_SIGMAS)),
    }


def tracker_event(rng, fields):
    """A tracker record with at most one track per tracker."""
    helical, straight = [], []
    for tracker in sorted(fields):
        if rng.random() >= TRACK_IN_TRACKER_FRACTION:
            continue
        seed_distance, field = fields[tracker]
        if field != 0.0 and rng.random() >= STRAIGHT_FRACTION_WITH_FIELD:
            helical.append(helical_track(rng, tracker, seed_distance, field))
        else:
            straight.append(straight_track(rng, tracker, seed_distance))
    return {"helical_tracks": helical, "straight_tracks": straight, "seeds": []}


def physics_spill(rng, fields, run_number, spill_number):
    """A physics spill of one to a few reconstructed events."""
    events = []
    for _ in range(rng.randint(1, MAX_EVENTS_PER_SPILL)):
        if rng.random() < NO_TRACKER_RECORD_FRACTION:
            events.append({"sci_fi_event": None})
        else:
            events.append({"sci_fi_event": tracker_event(rng, fields)})
    return {"daq_event_type": "physics_event", "run_number": run_number,
            "spill_number": spill_number, "recon_events": events}


def marker_spill(daq_event_type, run_number, spill_number):
    """A non-physics spill, which the map leaves alone."""
    return {"daq_event_type": daq_event_type, "run_number": run_number,
            "spill_number": spill_number, "recon_events": []}


def generate_spills(count, seed, config=None, run_number=1):
    """``count`` spill documents (dicts in the JSON spill format), numbered
    from 1, for the configuration ``config`` (a dict as given to ``birth``;
    None for the defaults). The same arguments give the same spills."""
    rng = random.Random(seed)
    fields = tracker_fields(config or {})
    spills = []
    for number in range(1, count + 1):
        if number == 1 and count > 1:
            spills.append(marker_spill("start_of_run", run_number, number))
        elif number == count and count > 2:
            spills.append(marker_spill("end_of_run", run_number, number))
        elif rng.random() < CALIBRATION_FRACTION:
            spills.append(marker_spill("calibration_event", run_number, number))
        else:
            spills.append(physics_spill(rng, fields, run_number, number))
    return spills



def command_parser():
    """The command line of ``kelm-seed generate``."""
    parser = argparse.ArgumentParser(
        prog=f"{PROGRAM} generate",
        description="Write physically consistent sample spills for a configuration.")
    parser.add_argument("-o", "--output", metavar="FILE", required=True, help="FILE.jsonl or FILE.root")
    parser.add_argument("--spills", type=non_negative, required=True, metavar="N", help="number of spills")
    parser.add_argument("--seed", type=int, required=True, metavar="S", help="random seed; equal seeds give equal files")
    parser.add_argument("--config", metavar="FILE", help="JSON configuration: tracker fields and seed distances")
    parser.add_argument("--run", type=non_negative, default=1, metavar="N", help="run number (default 1)")
    return parser


def command(argv):
    """``kelm-seed generate``: writes generated sample spills; returns the
    exit code. A CommandError or SpillFileError is left to the caller."""
    from KELM import report, spillio

    args = command_parser().parse_args(argv)
    _, config, _ = load_configuration(args.config)
    writer = spillio.open_writer(args.output)
    for spill in generate_spills(args.spills, args.seed, config, args.run):
        writer.write(json.dumps(spill, separators=(",", ":")))
    writer.close()
    print(f"wrote {report.plural(args.spills, 'spill')} to {args.output}")
    return 0
