"""Sample spills for the seeding map, with the truth of every track.

Units: mm, MeV/c, tesla. A helical track is a helix in the solenoid field B of
its tracker, described by the parameters of the pattern-recognition fit:
circle centre (xc, yc) and radius R, and the s-z line s = c0 + m z. At the
tracker's seed distance d:

    pt = c |B| R                 (c B R in the framework's units, KELM.Units)
    P  = -q c B R                (pt, signed by -q and by B)
    s  = c0 + m d,  phi = s / R
    x = xc + R cos(phi),  px = -P sin(phi)
    y = yc + R sin(phi),  py =  P cos(phi),  pz = P / m

The slope m = ds/dz = P / pz carries the sign of P: the phase turns the way
the transverse momentum points (clockwise seen from +z for q B > 0).

Every track is made twice. The true helix goes to the truth file
(KELM.truth), with its state (x, px, y, py, q/pz) at the seed plane. The
fitted helix has its five parameters drawn from the multivariate normal
distribution around the true ones with the fit covariance that the track
carries, and the track's radius, s-z line, position and momentum are those
of the fitted helix, as a pattern recognition gives them. The covariance is
that of a fit to hits near the seed plane: s there and the slope are
measured, so the intercept c0 at z = 0 is strongly anti-correlated with
the slope.

Straight tracks have the kinematics of a field-off run: a constant direction.
The fit parameters are (x, dx/dz) and (y, dy/dz) at the seed plane, drawn in
the same way around the true line; the momentum is pz (dx/dz, dy/dz, 1). In
a tracker without field every track is straight. The first and last spills
of a file are run markers (non-physics spills), a few calibration spills are
mixed in, and some events carry no tracker record.

The output depends only on the spill count, the seed and the configuration.
"""

import argparse
import collections
import json
import math
import os
import random
import sys

import KELM
from KELM import truth
from KELM.cli import (EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, PROGRAM, CommandError, load_configuration,
                      non_negative)

DEFAULT_SPILLS = 1000
DEFAULT_SEED = 1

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
GRADIENT_RANGE = (-0.15, 0.15)

# Fit resolutions (one standard deviation), drawn per track from these
# ranges: circle centre (mm), radius (relative), s at the seed plane (mm),
# s-z slope (relative); straight fits: position (mm) and gradient.
CENTRE_SIGMA_RANGE = (0.3, 1.5)
RADIUS_RELATIVE_SIGMA_RANGE = (0.005, 0.02)
ARC_SIGMA_RANGE = (0.1, 0.5)
SLOPE_RELATIVE_SIGMA_RANGE = (0.01, 0.05)
LINE_SIGMA_RANGES = ((0.2, 0.8), (0.0005, 0.003))

Helix = collections.namedtuple("Helix", "charge centre_x centre_y radius sz_intercept sz_slope")
Helix.__doc__ = "A helix by its fit parameters, and the charge that makes it turn."
Line = collections.namedtuple("Line", "x dx_dz y dy_dz")
Line.__doc__ = "A straight line by its position and gradients at the seed plane."


def resolved_trackers(config):
    """The tracker list of a configuration (a dict as given to ``birth``)
    with the host's defaults filled in: dicts of tracker_number,
    seed_distance (mm) and axial_field (tesla)."""
    return json.loads(KELM.resolved_configuration(json.dumps(config)))["trackers"]


def tracker_fields(config):
    """Tracker number -> (seed distance in mm, axial field in tesla) of a
    configuration (a dict as given to ``birth``), with the host's defaults
    where it has none."""
    return {t["tracker_number"]: (t["seed_distance"], t["axial_field"]) for t in resolved_trackers(config)}


def transverse_momentum(field, radius):
    """The transverse momentum in MeV/c of a track of ``radius`` (mm) in
    ``field`` (tesla)."""
    return KELM.Units.kSpeedOfLight * KELM.Units.kTesla * abs(field) * radius


def signed_transverse_momentum(charge, field, radius):
    """P = -q c B R: the transverse momentum signed by -q and by B."""
    return -charge * math.copysign(transverse_momentum(field, radius), field)


def correlated_covariance(rng, sigmas):
    """A covariance matrix (list of rows) with standard deviations ``sigmas``
    and random correlations: the correlation matrix of A·Aᵀ + n·I for a
    Gaussian A, which is positive definite. Exactly symmetric."""
    n = len(sigmas)
    a = [[rng.gauss(0.0, 1.0) for _ in range(n)] for _ in range(n)]
    m = [[sum(a[i][k] * a[j][k] for k in range(n)) + (n if i == j else 0.0)
          for j in range(n)] for i in range(n)]
    cov = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i, n):
            value = sigmas[i] * sigmas[j] * m[i][j] / math.sqrt(m[i][i] * m[j][j])
            cov[i][j] = cov[j][i] = value
    return cov


def cholesky(matrix):
    """The lower triangular L with L·Lᵀ = ``matrix`` (positive definite)."""
    n = len(matrix)
    lower = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1):
            rest = matrix[i][j] - sum(lower[i][k] * lower[j][k] for k in range(j))
            lower[i][j] = math.sqrt(rest) if i == j else rest / lower[j][j]
    return lower


def multivariate_normal(rng, mean, covariance):
    """One draw from the normal distribution of ``mean`` and ``covariance``."""
    lower = cholesky(covariance)
    z = [rng.gauss(0.0, 1.0) for _ in mean]
    return [mu + sum(lower[i][k] * z[k] for k in range(i + 1)) for i, mu in enumerate(mean)]


def intercept_slope_covariance(arc_slope_covariance, seed_distance):
    """The covariance of (c0, m) of the s-z line from that of (s at the seed
    plane, m): c0 = s - m d. Exactly symmetric."""
    (ss, sm), (_, mm) = arc_slope_covariance
    d = seed_distance
    cm = sm - d * mm
    return [[ss - 2.0 * d * sm + d * d * mm, cm], [cm, mm]]


def _flat(matrix):
    return [value for row in matrix for value in row]


def _vector(x, y, z):
    return {"x": x, "y": y, "z": z}


def true_helix(rng, seed_distance, field):
    """A helix of a muon inside the tracker (``field`` in tesla, not zero),
    its phase at the seed plane within a turn."""
    charge = rng.choice((-1, 1))
    radius = rng.uniform(*RADIUS_RANGE)
    centre_r = rng.uniform(0.0, TRACKER_RADIUS - radius)
    centre_angle = rng.uniform(0.0, 2.0 * math.pi)
    pz = rng.uniform(*PZ_RANGE)
    phase = rng.uniform(-math.pi, math.pi)
    slope = signed_transverse_momentum(charge, field, radius) / pz
    return Helix(charge, centre_r * math.cos(centre_angle), centre_r * math.sin(centre_angle), radius,
                 phase * radius - slope * seed_distance, slope)


def helix_at_seed_plane(helix, seed_distance, field):
    """((x, y), (px, py, pz)) of ``helix`` at z = ``seed_distance``."""
    phi = (helix.sz_intercept + helix.sz_slope * seed_distance) / helix.radius
    p = signed_transverse_momentum(helix.charge, field, helix.radius)
    position = (helix.centre_x + helix.radius * math.cos(phi), helix.centre_y + helix.radius * math.sin(phi))
    return position, (-p * math.sin(phi), p * math.cos(phi), p / helix.sz_slope)


def helical_state(helix, seed_distance, field):
    """The seed state (x, px, y, py, q/pz) of ``helix`` at the seed plane."""
    (x, y), (px, py, pz) = helix_at_seed_plane(helix, seed_distance, field)
    return [x, px, y, py, helix.charge / pz]


def helical_fit_covariance(rng, helix, seed_distance):
    """(circle block of (centre x, centre y, R), s-z block of (c0, m)) of a
    fit of ``helix`` to hits near the seed plane."""
    centre_sigmas = [rng.uniform(*CENTRE_SIGMA_RANGE) for _ in range(2)]
    radius_sigma = helix.radius * rng.uniform(*RADIUS_RELATIVE_SIGMA_RANGE)
    circle = correlated_covariance(rng, centre_sigmas + [radius_sigma])
    at_seed_plane = correlated_covariance(
        rng, [rng.uniform(*ARC_SIGMA_RANGE), abs(helix.sz_slope) * rng.uniform(*SLOPE_RELATIVE_SIGMA_RANGE)])
    return circle, intercept_slope_covariance(at_seed_plane, seed_distance)


def fitted_helix(rng, helix, circle_covariance, sz_covariance):
    """The helix a fit with these covariances finds: its parameters drawn
    around those of the true ``helix``."""
    centre_x, centre_y, radius = multivariate_normal(
        rng, [helix.centre_x, helix.centre_y, helix.radius], circle_covariance)
    intercept, slope = multivariate_normal(rng, [helix.sz_intercept, helix.sz_slope], sz_covariance)
    return Helix(helix.charge, centre_x, centre_y, radius, intercept, slope)


def helical_track_and_truth(rng, tracker, seed_distance, field):
    """(helical track document, its truth record without the members that
    place it in the spill) of one track in ``tracker`` (field in tesla, not
    zero)."""
    helix = true_helix(rng, seed_distance, field)
    circle_covariance, sz_covariance = helical_fit_covariance(rng, helix, seed_distance)
    fitted = fitted_helix(rng, helix, circle_covariance, sz_covariance)
    (x, y), (px, py, pz) = helix_at_seed_plane(fitted, seed_distance, field)
    track = {
        "tracker_number": tracker,
        "charge": fitted.charge,
        "position": _vector(x, y, seed_distance),
        "momentum": _vector(px, py, pz),
        "radius": fitted.radius,
        "sz_slope": fitted.sz_slope,
        "sz_intercept": fitted.sz_intercept,
        "fit_covariance": _flat(circle_covariance) + _flat(sz_covariance),
    }
    record = {
        "tracker_number": tracker,
        "charge": helix.charge,
        "helix": {name: getattr(helix, name) for name in Helix._fields if name != "charge"},
        "state": helical_state(helix, seed_distance, field),
    }
    return track, record


def helical_track(rng, tracker, seed_distance, field):
    """One helical track document in ``tracker`` (field in tesla, not zero)."""
    return helical_track_and_truth(rng, tracker, seed_distance, field)[0]


def straight_track_and_truth(rng, tracker, seed_distance):
    """(straight track document, its truth record without the members that
    place it in the spill) of one track in ``tracker``, as in a field-off
    run."""
    r = TRACKER_RADIUS * math.sqrt(rng.random())
    angle = rng.uniform(0.0, 2.0 * math.pi)
    line = Line(r * math.cos(angle), rng.uniform(*GRADIENT_RANGE), r * math.sin(angle), rng.uniform(*GRADIENT_RANGE))
    pz = rng.uniform(*PZ_RANGE)
    blocks = [correlated_covariance(rng, [rng.uniform(*sigmas) for sigmas in LINE_SIGMA_RANGES]) for _ in "xy"]
    x, dx_dz = multivariate_normal(rng, [line.x, line.dx_dz], blocks[0])
    y, dy_dz = multivariate_normal(rng, [line.y, line.dy_dz], blocks[1])
    track = {
        "tracker_number": tracker,
        "position": _vector(x, y, seed_distance),
        "momentum": _vector(dx_dz * pz, dy_dz * pz, pz),
        "fit_covariance": _flat(blocks[0]) + _flat(blocks[1]),
    }
    record = {"tracker_number": tracker, "line": line._asdict(), "state": list(line)}
    return track, record


def straight_track(rng, tracker, seed_distance):
    """One straight track document in ``tracker``, as in a field-off run."""
    return straight_track_and_truth(rng, tracker, seed_distance)[0]


def tracker_event(rng, fields):
    """(tracker record with at most one track per tracker, truth records of
    its tracks with their track list and position in it)."""
    lists = {truth.HELICAL_LIST: [], truth.STRAIGHT_LIST: []}
    records = []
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


def physics_spill(rng, fields, run_number, spill_number):
    """(physics spill of one to a few reconstructed events, truth records
    of its tracks)."""
    events, records = [], []
    for number in range(rng.randint(1, MAX_EVENTS_PER_SPILL)):
        if rng.random() < NO_TRACKER_RECORD_FRACTION:
            events.append({"sci_fi_event": None})
            continue
        scifi, event_records = tracker_event(rng, fields)
        events.append({"sci_fi_event": scifi})
        records.extend({"run_number": run_number, "spill_number": spill_number, "event": number, **record}
                       for record in event_records)
    spill = {"daq_event_type": "physics_event", "run_number": run_number,
             "spill_number": spill_number, "recon_events": events}
    return spill, records


def marker_spill(daq_event_type, run_number, spill_number):
    """A non-physics spill, which the map leaves alone."""
    return {"daq_event_type": daq_event_type, "run_number": run_number,
            "spill_number": spill_number, "recon_events": []}


def generate_run(count, seed, config=None, run_number=1):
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


def generate_spills(count, seed, config=None, run_number=1):
    """The spill documents of generate_run, as a list."""
    return [spill for spill, _ in generate_run(count, seed, config, run_number)]


def command_parser():
    """The command line of ``kelm-seed generate``."""
    parser = argparse.ArgumentParser(
        prog=f"{PROGRAM} generate",
        description="Write physically consistent sample spills for a configuration, and beside them "
                    f"the truth of every track (OUT{truth.SUFFIX} for OUT.jsonl or OUT.root).")
    parser.add_argument("-o", "--output", metavar="FILE", required=True, help="FILE.jsonl or FILE.root")
    parser.add_argument("--spills", type=non_negative, default=DEFAULT_SPILLS, metavar="N",
                        help=f"number of spills (default {DEFAULT_SPILLS})")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED, metavar="S",
                        help=f"random seed; equal seeds give equal files (default {DEFAULT_SEED})")
    parser.add_argument("--config", metavar="FILE", help="JSON configuration: tracker fields and seed distances")
    parser.add_argument("--run", type=non_negative, default=1, metavar="N", help="run number (default 1)")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="progress bar on standard error (default: on a terminal, for runs over a second)")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar: the closing line only")
    return parser


def _open_writers(output, truth_output, header):
    from KELM import spillio

    try:
        truth_writer = truth.TruthWriter(truth_output, header)
    except truth.TruthFileError as error:
        raise CommandError(str(error)) from None
    try:
        return spillio.open_writer(output), truth_writer
    except spillio.SpillFileError:
        truth_writer.close()
        os.remove(truth_output)
        raise


def command(argv):
    """``kelm-seed generate``: writes generated sample spills and their
    truth; returns the exit code (1 when writing fails, 130 when
    interrupted, each with one line on standard error). A CommandError or
    SpillFileError is left to the caller."""
    args = command_parser().parse_args(argv)
    # ROOT comes in with these: only once the command line is known to be good.
    from KELM import report

    _, config, _ = load_configuration(args.config)
    truth_output = truth.truth_path(args.output)
    header = truth.header(args.run, args.spills, args.seed, resolved_trackers(config))
    writer, truth_writer = _open_writers(args.output, truth_output, header)
    show_progress = not args.quiet and (sys.stderr.isatty() if args.progress is None else args.progress)
    progress = report.ProgressBar(sys.stderr, args.spills, delay=1.0 if args.progress is None else 0.0)
    written = 0
    try:
        for spill, records in generate_run(args.spills, args.seed, config, args.run):
            writer.write(json.dumps(spill, separators=(",", ":")))
            for record in records:
                truth_writer.write(record)
            written += 1
            if show_progress:
                progress.update(written)
        writer.close()
        truth_writer.close()
    except (OSError, truth.TruthFileError) as error:
        progress.finish()
        if not isinstance(error, truth.TruthFileError):
            error = f"cannot write {args.output}: {error.strerror or error}"
        print(f"{PROGRAM}: {error} (after {report.plural(written, 'spill')})", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        progress.finish()
        print(f"{PROGRAM}: interrupted after {report.plural(written, 'spill')}; "
              f"{args.output} and {truth_output} are incomplete", file=sys.stderr)
        return EXIT_INTERRUPTED
    progress.finish()
    print(f"wrote {report.plural(written, 'spill')} to {args.output} "
          f"and the truth of {report.plural(truth_writer.tracks, 'track')} to {truth_output}")
    return EXIT_OK
