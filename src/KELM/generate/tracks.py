"""The tracks of generated spills, each made twice: the true helix or line,
and the fitted one drawn around it from the fit covariance the track
carries (see KELM.generate for the kinematics)."""

import collections
import math

import KELM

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
    m = [[sum(a[i][k] * a[j][k] for k in range(n)) + (n if i == j else 0.0) for j in range(n)] for i in range(n)]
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
    return Helix(
        charge,
        centre_r * math.cos(centre_angle),
        centre_r * math.sin(centre_angle),
        radius,
        phase * radius - slope * seed_distance,
        slope,
    )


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
        rng, [rng.uniform(*ARC_SIGMA_RANGE), abs(helix.sz_slope) * rng.uniform(*SLOPE_RELATIVE_SIGMA_RANGE)]
    )
    return circle, intercept_slope_covariance(at_seed_plane, seed_distance)


def fitted_helix(rng, helix, circle_covariance, sz_covariance):
    """The helix a fit with these covariances finds: its parameters drawn
    around those of the true ``helix``."""
    centre_x, centre_y, radius = multivariate_normal(
        rng, [helix.centre_x, helix.centre_y, helix.radius], circle_covariance
    )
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
