"""The tracks of generated spills, on arrays of tracks, each made twice: the
true helix or line, and the fitted one, either drawn around it from the fit
covariance the track carries or fitted to simulated hits
(KELM.generate.hits); see KELM.generate for the kinematics."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, cast

import numpy as np

from KELM.generate import hits

if TYPE_CHECKING:
    from KELM.generate.hits import Charges, Floats, State

# Kinematic ranges: the tracker's active radius, and a beam of muons.
TRACKER_RADIUS = 150.0
RADIUS_RANGE = (10.0, 100.0)
PZ_RANGE = (120.0, 260.0)
GRADIENT_RANGE = (-0.15, 0.15)

# Fit resolutions of drawn fits (one standard deviation), drawn per track
# from these ranges: circle centre (mm), radius (relative), s at the seed
# plane (mm), s-z slope (relative); straight fits: position (mm) and
# gradient.
CENTRE_SIGMA_RANGE = (0.3, 1.5)
RADIUS_RELATIVE_SIGMA_RANGE = (0.005, 0.02)
ARC_SIGMA_RANGE = (0.1, 0.5)
SLOPE_RELATIVE_SIGMA_RANGE = (0.01, 0.05)
LINE_SIGMA_RANGES = ((0.2, 0.8), (0.0005, 0.003))

HELIX_PARAMETERS = ("centre_x", "centre_y", "radius", "sz_intercept", "sz_slope")
LINE_PARAMETERS = ("x", "dx_dz", "y", "dy_dz")

_momentum_per_tesla_mm: float | None = None


def momentum_per_tesla_mm() -> float:
    """c in the framework's units: c B R is a momentum in MeV/c for B in
    tesla and R in mm (KELM.Units)."""
    global _momentum_per_tesla_mm
    if _momentum_per_tesla_mm is None:
        # The native module's own copy of the two units: no ROOT to load.
        from KELM import _chunks

        _momentum_per_tesla_mm = _chunks.SPEED_OF_LIGHT * _chunks.TESLA
    return _momentum_per_tesla_mm


def transverse_momentum(field: Floats, radius: Floats) -> Floats:
    """The transverse momentum in MeV/c of a track of ``radius`` (mm) in
    ``field`` (tesla)."""
    return momentum_per_tesla_mm() * np.abs(field) * radius


def signed_transverse_momentum(charge: Charges, field: Floats, radius: Floats) -> Floats:
    """P = -q c B R: the transverse momentum signed by -q and by B."""
    return -charge * momentum_per_tesla_mm() * field * radius


def correlated_covariances(rng: np.random.Generator, sigmas: Floats) -> Floats:
    """(n, k, k) covariance matrices with standard deviations ``sigmas``
    (n, k) and random correlations: the correlation matrices of A·Aᵀ + k·I
    for Gaussian A, which are positive definite. Exactly symmetric."""
    n, k = sigmas.shape
    a = rng.standard_normal((n, k, k))
    m = a @ np.swapaxes(a, 1, 2) + k * np.eye(k)
    m = 0.5 * (m + np.swapaxes(m, 1, 2))
    scale = sigmas / np.sqrt(np.diagonal(m, axis1=1, axis2=2))
    return cast("Floats", scale[:, :, None] * scale[:, None, :] * m)


def multivariate_normal(rng: np.random.Generator, means: Floats, covariances: Floats) -> Floats:
    """One draw for each row of ``means`` (n, k) from the normal
    distribution of its covariance (n, k, k)."""
    lower = np.linalg.cholesky(covariances)
    return cast("Floats", means + np.einsum("nij,nj->ni", lower, rng.standard_normal(means.shape)))


def intercept_slope_covariances(arc_slope_covariances: Floats, seed_distance: Floats) -> Floats:
    """(n, 2, 2) covariances of (c0, m) of s-z lines from those of (s at
    the seed plane, m): c0 = s - m d. Exactly symmetric."""
    ss, sm, mm = (arc_slope_covariances[:, i, j] for i, j in ((0, 0), (0, 1), (1, 1)))
    d = seed_distance
    cm = sm - d * mm
    first = np.stack([ss - 2.0 * d * sm + d * d * mm, cm], axis=-1)
    return np.stack([first, np.stack([cm, mm], axis=-1)], axis=1)


def true_helices(rng: np.random.Generator, seed_distance: Floats, field: Floats) -> tuple[Charges, Floats]:
    """(charge (n,), (n, 5) helix parameters in HELIX_PARAMETERS' order) of
    muons inside the tracker, fields (tesla) not zero, the phase at the
    seed plane within a turn."""
    n = len(seed_distance)
    charge = 2 * rng.integers(0, 2, n) - 1
    radius = rng.uniform(*RADIUS_RANGE, n)
    centre_r = rng.uniform(0.0, 1.0, n) * (TRACKER_RADIUS - radius)
    centre_angle = rng.uniform(0.0, 2.0 * math.pi, n)
    pz = rng.uniform(*PZ_RANGE, n)
    phase = rng.uniform(-math.pi, math.pi, n)
    slope = signed_transverse_momentum(charge, field, radius) / pz
    helix = np.stack(
        [
            centre_r * np.cos(centre_angle),
            centre_r * np.sin(centre_angle),
            radius,
            phase * radius - slope * seed_distance,
            slope,
        ],
        axis=-1,
    )
    return charge, helix


def helices_at_seed_plane(charge: Charges, helix: Floats, seed_distance: Floats, field: Floats) -> State:
    """(x, y, px, py, pz) arrays of helices at z = ``seed_distance``."""
    centre_x, centre_y, radius, intercept, slope = helix.T
    phi = (intercept + slope * seed_distance) / radius
    p = signed_transverse_momentum(charge, field, radius)
    return (
        centre_x + radius * np.cos(phi),
        centre_y + radius * np.sin(phi),
        -p * np.sin(phi),
        p * np.cos(phi),
        p / slope,
    )


def helical_states(charge: Charges, helix: Floats, seed_distance: Floats, field: Floats) -> Floats:
    """(n, 5) seed states (x, px, y, py, q/pz) of helices at the seed plane."""
    x, y, px, py, pz = helices_at_seed_plane(charge, helix, seed_distance, field)
    return np.stack([x, px, y, py, charge / pz], axis=-1)


def drawn_helix_fits(rng: np.random.Generator, helix: Floats, seed_distance: Floats) -> tuple[Floats, Floats]:
    """(fitted helices, (n, 13) fit covariances) of fits of ``helix`` to
    hits near the seed plane: covariances drawn, and the fitted parameters
    drawn around the true ones from them."""
    n = len(helix)
    centre_sigmas = rng.uniform(*CENTRE_SIGMA_RANGE, (n, 2))
    radius_sigma = helix[:, 2] * rng.uniform(*RADIUS_RELATIVE_SIGMA_RANGE, n)
    circle = correlated_covariances(rng, np.column_stack([centre_sigmas, radius_sigma]))
    arc_slope_sigmas = np.column_stack(
        [rng.uniform(*ARC_SIGMA_RANGE, n), np.abs(helix[:, 4]) * rng.uniform(*SLOPE_RELATIVE_SIGMA_RANGE, n)]
    )
    sz = intercept_slope_covariances(correlated_covariances(rng, arc_slope_sigmas), seed_distance)
    fitted = np.column_stack(
        [multivariate_normal(rng, helix[:, :3], circle), multivariate_normal(rng, helix[:, 3:], sz)]
    )
    return fitted, _blocks(circle, sz)


def hit_helix_fits(
    rng: np.random.Generator, charge: Charges, helix: Floats, seed_distance: Floats, field: Floats, scattering: bool
) -> tuple[Charges, Floats, Floats]:
    """(fitted charges, fitted helices, (n, 19) fit covariances: the circle
    block, the s-z block and the block between them) of helices fitted to
    the hits of the true ``helix`` simulated through the stations."""
    z = hits.station_z(seed_distance)
    field_momentum = momentum_per_tesla_mm() * field
    x, y, px, py, pz = helices_at_seed_plane(charge, helix, seed_distance, field)
    points = hits.simulated_points(rng, (x, y, px, py, pz), z, charge * field_momentum, scattering)
    true_phase = (helix[:, 3:4] + helix[:, 4:5] * z) / helix[:, 2:3]
    fitted_charge, circle, line, circle_covariance, line_covariance, circle_line_covariance = hits.fit_helices(
        points, z, field_momentum, true_phase, scattering
    )
    covariance = _blocks(circle_covariance, line_covariance, circle_line_covariance)
    return fitted_charge, np.column_stack([circle, line]), covariance


def true_lines(rng: np.random.Generator, n: int) -> tuple[Floats, Floats]:
    """((n, 4) lines (x, dx/dz, y, dy/dz) at the seed plane inside the
    tracker, (n,) pz)."""
    r = TRACKER_RADIUS * np.sqrt(rng.random(n))
    angle = rng.uniform(0.0, 2.0 * math.pi, n)
    gradients = rng.uniform(*GRADIENT_RANGE, (n, 2))
    pz = rng.uniform(*PZ_RANGE, n)
    return np.column_stack([r * np.cos(angle), gradients[:, 0], r * np.sin(angle), gradients[:, 1]]), pz


def drawn_line_fits(rng: np.random.Generator, lines: Floats) -> tuple[Floats, Floats]:
    """(fitted lines, (n, 8) fit covariances): covariances of (x, dx/dz)
    and (y, dy/dz) drawn, the fitted lines drawn from them."""
    n = len(lines)
    blocks = [
        correlated_covariances(rng, np.column_stack([rng.uniform(*sigmas, n) for sigmas in LINE_SIGMA_RANGES]))
        for _ in "xy"
    ]
    fitted = np.column_stack([multivariate_normal(rng, lines[:, 2 * i : 2 * i + 2], blocks[i]) for i in (0, 1)])
    return fitted, _blocks(*blocks)


def hit_line_fits(
    rng: np.random.Generator, lines: Floats, pz: Floats, seed_distance: Floats, scattering: bool
) -> tuple[Floats, Floats]:
    """(fitted lines, (n, 8) fit covariances) of lines fitted to the hits
    of the true ``lines`` simulated through the stations without field."""
    z = hits.station_z(seed_distance)
    state = (lines[:, 0], lines[:, 2], lines[:, 1] * pz, lines[:, 3] * pz, pz)
    points = hits.simulated_points(rng, state, z, np.zeros(len(lines)), scattering)
    fitted, covariance = hits.fit_lines(points, z, seed_distance, pz, scattering)
    return fitted, _blocks(covariance[:, 0], covariance[:, 1])


def _blocks(*blocks: Floats) -> Floats:
    """(n, Σ kᵢ lᵢ) of (n, kᵢ, lᵢ) blocks, each row after row."""
    return np.column_stack([block.reshape(len(block), -1) for block in blocks])
