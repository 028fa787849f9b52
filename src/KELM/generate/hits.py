"""Tracks simulated through the stations of a tracker and fitted from their
hits, as the pattern recognition fits them (``kelm-seed generate --hits``).

Geometry. A tracker has five stations, planes across its axis at
z = STATION_FRACTIONS × d (d its seed distance): the last station is the
seed plane. A station is three fibre planes at 120° to one another, each
measuring the coordinate across its fibres with PLANE_RESOLUTION; the
three together give a space point (x, y) of resolution
PLANE_RESOLUTION·√(2/3) in each coordinate, uncorrelated. The stations are
STATION_THICKNESS radiation lengths thick (along z; a track crossing at an
angle α to the axis sees thickness / cos α), the space between them is
empty, and a track loses no energy.

Simulation. The true track is a muon whose state at the seed plane is the
truth: a helix (or straight line) drawn as for drawn fits. It is
followed from the seed plane back through the stations, exactly (a helix in
the field B between stations, a line without field); in the material of
each station between the first and the seed plane its direction takes a
kink of two projected angles, each of width θ0 by the Highland formula

    θ0 = 13.6 MeV / (β c p) · √t · (1 + 0.038 ln(t / β²)),   t = thickness / cos α,

which keeps |p|. (Followed forwards, the particle scatters there and
arrives at the seed plane with the true state; a kink in the last station
happens after its hit and changes nothing measured.) Each fibre plane
measures its coordinate of the hit with its resolution.

Fit. A helix is fitted in two steps, as the pattern recognition does: a
circle in x-y (centre, radius: a least-squares fit of the radial distances
of the points to the circle), then the s-z line through s = R·φ of each
point (φ its angle around the fitted circle, counted in the turn of the
true track: the pattern recognition is taken to have found the right
turns). Both fits weigh the points by the full covariance of the
measurements: the resolution and, between stations, the displacements
that a kink in a station closer to the seed plane gives all the points
behind it, computed from the fitted track itself (first a fit by the
resolution alone, then again with the full covariance along the latest
fit, until the fit it gives moves by less than a tolerance: a track of
small radius and momentum, whose scattering the fit by the resolution
alone misjudges, needs several; one whose fits swing between two keeps
the one whose helix fits its points best). The circle fit is iterated to
convergence, each Gauss-Newton step halved while it raises the
chi-square, the residuals weighed along the radial directions of the
circle it starts from. The circle's
covariance is that of its least-squares fit; the s-z points' covariance is
that of s through the measurements and the circle fit (M V Mᵀ), so the s-z
line's covariance includes the circle's errors. The track carries the two
blocks and the block between them (the circle's parameters against the
s-z line's, through the same points), all three of the fit's own
covariance.
A straight track is fitted with lines x(z) and y(z) through the points,
each weighed by the full covariance of its coordinate.

Everything is done on arrays of tracks.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, cast

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt

    # An array of floats, one or more per track, and the state
    # (x, y, px, py, pz) of tracks as a tuple of such arrays.
    Floats = npt.NDArray[np.float64]
    State = tuple[Floats, Floats, Floats, Floats, Floats]
    Charges = npt.NDArray[np.int_]

STATION_FRACTIONS = (0.0, 0.2, 0.45, 0.7, 1.0)
PLANE_RESOLUTION = 0.43
PLANE_ANGLES = (0.0, 2.0 * np.pi / 3.0, 4.0 * np.pi / 3.0)
STATION_THICKNESS = 0.005
MUON_MASS = 105.6583755
# The circle fit stops when its step is below CIRCLE_TOLERANCE (mm), or
# after CIRCLE_STEP_LIMIT steps; a step that raises the chi-square is halved,
# at most CIRCLE_HALVINGS times.
CIRCLE_TOLERANCE = 1e-7
CIRCLE_STEP_LIMIT = 100
CIRCLE_HALVINGS = 30
# The fits are repeated with the covariance along the latest fit until the
# fit moves by less than FIT_TOLERANCE (a chi-square in the fit's own
# covariance), or FIT_PASS_LIMIT times.
FIT_TOLERANCE = 1e-8
FIT_PASS_LIMIT = 12


def settings(scattering: bool) -> dict[str, Any]:
    """The simulation settings a truth header records."""
    return {
        "kind": "hits",
        "stations": list(STATION_FRACTIONS),
        "planes_per_station": len(PLANE_ANGLES),
        "plane_resolution": PLANE_RESOLUTION,
        "station_thickness": STATION_THICKNESS,
        "scattering": scattering,
        "particle_mass": MUON_MASS,
        # The helical tracks' fit covariance holds the block between the
        # circle and the s-z fit: 19 values.
        "circle_sz_block": True,
    }


def station_z(seed_distance: npt.ArrayLike) -> Floats:
    """(n, S) z of the stations of trackers of seed distance ``seed_distance`` (n,)."""
    return cast("Floats", np.asarray(seed_distance)[:, None] * np.asarray(STATION_FRACTIONS)[None, :])


def highland_width(momentum: Floats, pz: Floats) -> Floats:
    """θ0 of a muon of ``momentum`` crossing a station with ``pz``."""
    beta = momentum / np.hypot(momentum, MUON_MASS)
    path = STATION_THICKNESS * momentum / pz
    return 13.6 / (beta * momentum) * np.sqrt(path) * (1.0 + 0.038 * np.log(path / beta**2))


def _turn_terms(kappa: Floats, delta: Floats, pz: Floats) -> tuple[Floats, Floats, Floats, Floats]:
    """(sin a / κ, (1 - cos a) / κ, cos a, sin a) of the turn a = κ Δ / pz of
    the transverse momentum over Δ in z; the line's limits for κ = 0."""
    a = kappa * delta / pz
    length = delta / pz
    sinc_half = np.sinc(a / (2.0 * np.pi))
    return length * np.sinc(a / np.pi), length * 0.5 * a * sinc_half**2, np.cos(a), np.sin(a)


def transported(state: State, delta: Floats, kappa: Floats) -> State:
    """The state (x, y, px, py, pz), a tuple of arrays, moved by ``delta``
    in z through the field of κ = q c B (0 without field)."""
    x, y, px, py, pz = state
    sk, ck, c, s = _turn_terms(kappa, delta, pz)
    return (x + px * sk + py * ck, y - px * ck + py * sk, px * c + py * s, -px * s + py * c, pz)


def _kink_basis(px: Floats, py: Floats, pz: Floats) -> Floats:
    """(n, 3, 2): the momentum changes |p|·e1 and |p|·e2 of unit kinks in
    the two directions across the momentum."""
    p = np.sqrt(px**2 + py**2 + pz**2)
    pt = np.hypot(px, py)
    e1 = np.stack([-py / pt, px / pt, np.zeros_like(px)], axis=-1)
    u = np.stack([px, py, pz], axis=-1) / p[:, None]
    e2 = np.cross(u, e1)
    return p[:, None, None] * np.stack([e1, e2], axis=-1)


def _kinked(state: State, angles: Floats) -> State:
    """``state`` with its momentum turned by the projected ``angles`` (n, 2), |p| kept."""
    x, y, px, py, pz = state
    p = np.sqrt(px**2 + py**2 + pz**2)
    turned = np.stack([px, py, pz], axis=-1) + np.einsum("nij,nj->ni", _kink_basis(px, py, pz), angles)
    turned *= (p / np.linalg.norm(turned, axis=1))[:, None]
    return (x, y, turned[:, 0], turned[:, 1], turned[:, 2])


def simulated_points(rng: np.random.Generator, state: State, z: Floats, kappa: Floats, scattering: bool) -> Floats:
    """(n, S, 2) measured points of tracks whose true state at the last
    station z[:, -1] is ``state`` (x, y, px, py, pz)."""
    n, stations = z.shape
    points = np.empty((n, stations, 2))
    points[:, -1, 0], points[:, -1, 1] = state[0], state[1]
    current = state
    for k in range(stations - 2, -1, -1):
        current = transported(current, z[:, k] - z[:, k + 1], kappa)
        points[:, k, 0], points[:, k, 1] = current[0], current[1]
        if scattering and k > 0:
            px, py, pz = current[2:]
            width = highland_width(np.sqrt(px**2 + py**2 + pz**2), pz)
            current = _kinked(current, rng.standard_normal((n, 2)) * width[:, None])
    normals = np.stack([np.cos(PLANE_ANGLES), np.sin(PLANE_ANGLES)], axis=-1)
    plane_noise = rng.standard_normal((n, stations, len(PLANE_ANGLES))) * PLANE_RESOLUTION
    # The least-squares point of three planes at 120°: (2/3) Σ n_j u_j.
    return cast("Floats", points + (2.0 / len(PLANE_ANGLES)) * plane_noise @ normals)


def point_resolution() -> float:
    """The resolution of a station's point in x and in y."""
    return cast(float, PLANE_RESOLUTION * np.sqrt(2.0 / len(PLANE_ANGLES)))


def _resolution_covariance(n: int, stations: int) -> Floats:
    size = 2 * stations
    return np.broadcast_to(np.eye(size) * point_resolution() ** 2, (n, size, size))


def measurement_covariance(states: State, z: Floats, kappa: Floats, scattering: bool) -> Floats:
    """(n, 2S, 2S) covariance of the points (x0, y0, x1, y1, ...) of tracks
    whose state at each station is ``states`` (a tuple of (n, S) arrays):
    resolution, and the displacements behind each kink."""
    n, stations = z.shape
    covariance = _resolution_covariance(n, stations).copy()
    if not scattering:
        return covariance
    _, _, px, py, pz = states
    for i in range(1, stations - 1):
        basis = _kink_basis(px[:, i], py[:, i], pz[:, i])
        width = highland_width(np.sqrt(px[:, i] ** 2 + py[:, i] ** 2 + pz[:, i] ** 2), pz[:, i])
        shifts = np.zeros((n, 2 * stations, 2))
        for j in range(i):
            sk, ck, _, _ = _turn_terms(kappa, z[:, j] - z[:, i], pz[:, i])
            length = (z[:, j] - z[:, i]) / pz[:, i] ** 2
            moved = transported(cast("State", tuple(component[:, i] for component in states)), z[:, j] - z[:, i], kappa)
            by_momentum = np.stack(
                [
                    np.stack([sk, ck, -moved[2] * length], axis=-1),
                    np.stack([-ck, sk, -moved[3] * length], axis=-1),
                ],
                axis=1,
            )
            shifts[:, 2 * j : 2 * j + 2, :] = by_momentum @ basis
        shifts *= width[:, None, None]
        covariance += shifts @ np.swapaxes(shifts, 1, 2)
    return covariance


def _algebraic_circle(points: Floats) -> Floats:
    """(n, 3) centre and radius of the circles that fit x² + y² = 2 a x + 2 b y + c."""
    x, y = points[..., 0], points[..., 1]
    design = np.stack([2.0 * x, 2.0 * y, np.ones_like(x)], axis=-1)
    target = x**2 + y**2
    normal = np.swapaxes(design, 1, 2) @ design
    a, b, c = _solved(normal, np.einsum("nki,nk->ni", design, target)).T
    return np.stack([a, b, np.sqrt(c + a**2 + b**2)], axis=-1)


def _radial_terms(points: Floats, circle: Floats, covariance: Floats) -> tuple[Floats, Floats, Floats, Floats]:
    """(N, A, W⁻¹, residuals) of the radial fit of ``circle`` to ``points``:
    N (n, S, 2S) the radial directions, A (n, S, 3) the derivatives of the
    residuals by (xc, yc, R), W⁻¹ the inverse covariance of the residuals."""
    n, stations, _ = points.shape
    offset = points - circle[:, None, :2]
    rho = np.linalg.norm(offset, axis=-1)
    radial = offset / rho[..., None]
    directions = np.zeros((n, stations, 2 * stations))
    index = np.arange(stations)
    directions[:, index, 2 * index] = radial[..., 0]
    directions[:, index, 2 * index + 1] = radial[..., 1]
    design = np.concatenate([-radial, -np.ones((n, stations, 1))], axis=-1)
    weight = cast("Floats", np.linalg.inv(directions @ covariance @ np.swapaxes(directions, 1, 2)))
    return directions, design, weight, cast("Floats", rho - circle[:, 2:3])


def _circle_chi2(points: Floats, circle: Floats, weight: Floats) -> Floats:
    """(n,) chi-square of the radial distances of ``points`` to ``circle`` weighed by ``weight``."""
    residuals = np.linalg.norm(points - circle[:, None, :2], axis=-1) - circle[:, 2:3]
    return cast("Floats", np.einsum("ni,nij,nj->n", residuals, weight, residuals))


def _circle_step(points: Floats, circle: Floats, covariance: Floats, weight: Floats) -> Floats:
    """(n, 3) the Gauss-Newton step that ``circle`` takes, its radial
    residuals weighed by ``weight``, halved while it raises the chi-square."""
    _, design, _, residuals = _radial_terms(points, circle, covariance)
    design_t = np.swapaxes(design, 1, 2)
    step = -_solved(design_t @ weight @ design, np.einsum("nik,nk->ni", design_t @ weight, residuals))
    before = _circle_chi2(points, circle, weight)
    for _ in range(CIRCLE_HALVINGS):
        worse = _circle_chi2(points, circle + step, weight) > before
        if not worse.any():
            break
        step[worse] *= 0.5
    return step


def fitted_circle(points: Floats, covariance: Floats, start: Floats) -> tuple[Floats, Floats, Floats]:
    """((n, 3) circle (xc, yc, R), its (n, 3, 3) covariance, (n, 3, 2S) the
    derivatives of the circle by the points) of the least-squares fit of
    the radial distances, weighed by ``covariance`` of the points along
    the radial directions of ``start``, iterated to convergence."""
    circle = start.copy()
    weight = _radial_terms(points, start, covariance)[2]
    active = np.arange(len(points))
    for _ in range(CIRCLE_STEP_LIMIT):
        step = _circle_step(points[active], circle[active], covariance[active], weight[active])
        circle[active] += step
        active = active[np.abs(step).max(axis=1) > CIRCLE_TOLERANCE]
        if not len(active):
            break
    directions, design, weight, _ = _radial_terms(points, circle, covariance)
    design_t = np.swapaxes(design, 1, 2)
    circle_covariance = _symmetric(cast("Floats", np.linalg.inv(design_t @ weight @ design)))
    by_points = -circle_covariance @ design_t @ weight @ directions
    return circle, circle_covariance, by_points


def arc_lengths(points: Floats, circle: Floats, reference_phase: Floats) -> tuple[Floats, Floats]:
    """((n, S) s = R φ of the points around ``circle``, (n, S) φ), φ in the
    turn nearest ``reference_phase``."""
    offset = points - circle[:, None, :2]
    phase = np.arctan2(offset[..., 1], offset[..., 0])
    phase += 2.0 * np.pi * np.round((reference_phase - phase) / (2.0 * np.pi))
    return circle[:, 2:3] * phase, phase


def arc_derivatives(points: Floats, circle: Floats, phase: Floats, by_points: Floats) -> Floats:
    """(n, S, 2S) derivatives of the arc lengths by the points, directly
    and through the circle fit (``by_points``)."""
    n, stations, _ = points.shape
    offset = points - circle[:, None, :2]
    rho = np.linalg.norm(offset, axis=-1)
    scale = circle[:, 2:3] / rho
    tangent = np.stack([-offset[..., 1], offset[..., 0]], axis=-1) / rho[..., None]
    index = np.arange(stations)
    direct = np.zeros((n, stations, 2 * stations))
    direct[:, index, 2 * index] = scale * tangent[..., 0]
    direct[:, index, 2 * index + 1] = scale * tangent[..., 1]
    by_circle = np.concatenate([-scale[..., None] * tangent, phase[..., None]], axis=-1)
    return cast("Floats", direct + by_circle @ by_points)


def fitted_line(z: Floats, values: Floats, covariance: Floats | None) -> tuple[Floats, Floats, Floats]:
    """((n, 2) intercept at z = 0 and slope, (n, 2, 2) covariance, (n, 2, S)
    derivatives of the line by the values) of the least-squares line
    through ``values`` at ``z``, weighed by their (n, S, S) ``covariance``
    (None: equally)."""
    design = np.stack([np.ones_like(z), z], axis=-1)
    design_t = np.swapaxes(design, 1, 2)
    weighted = design_t if covariance is None else design_t @ np.linalg.inv(covariance)
    line_covariance = _symmetric(np.linalg.inv(weighted @ design))
    by_values = line_covariance @ weighted
    return np.einsum("nij,nj->ni", by_values, values), line_covariance, by_values


def _solved(matrices: Floats, vectors: Floats) -> Floats:
    """x of matrices · x = vectors, for (n, k, k) matrices and (n, k) vectors."""
    return cast("Floats", np.linalg.solve(matrices, vectors[..., None])[..., 0])


def _symmetric(matrix: Floats) -> Floats:
    return 0.5 * (matrix + np.swapaxes(matrix, 1, 2))


def helix_states(circle: Floats, line: Floats, z: Floats, signed_pt: Floats) -> State:
    """The states (x, y, px, py, pz), each (n, S), of helices at ``z``."""
    radius = circle[:, 2:3]
    phase = (line[:, 0:1] + line[:, 1:2] * z) / radius
    p = signed_pt[:, None]
    pz = np.broadcast_to(p / line[:, 1:2], z.shape)
    return (
        circle[:, 0:1] + radius * np.cos(phase),
        circle[:, 1:2] + radius * np.sin(phase),
        -p * np.sin(phase),
        p * np.cos(phase),
        pz,
    )


def _helix_fit(
    points: Floats, z: Floats, field_momentum: Floats, reference_phase: Floats, covariance: Floats, start: Floats
) -> tuple[Charges, Floats, Floats, Floats, Floats, Floats]:
    """(charge, circle, s-z line, their covariances, the (n, 3, 2)
    covariance of the circle against the line) of one fit weighed by
    ``covariance``. Both fits are linear in the points to first order: the
    circle by ``by_points``, the line through the arc lengths; the block
    between them is (circle by the points) V (line by the points)ᵀ."""
    circle, circle_covariance, by_points = fitted_circle(points, covariance, start)
    arcs, phase = arc_lengths(points, circle, reference_phase)
    arcs_by_points = arc_derivatives(points, circle, phase, by_points)
    arc_covariance = arcs_by_points @ covariance @ np.swapaxes(arcs_by_points, 1, 2)
    line, line_covariance, line_by_arcs = fitted_line(z, arcs, arc_covariance)
    line_by_points = line_by_arcs @ arcs_by_points
    circle_line_covariance = by_points @ covariance @ np.swapaxes(line_by_points, 1, 2)
    # The slope is signed like -q B.
    charge = -np.sign(line[:, 1] * field_momentum).astype(int)
    return charge, circle, line, circle_covariance, line_covariance, circle_line_covariance


def fit_helices(
    points: Floats, z: Floats, field_momentum: Floats, reference_phase: Floats, scattering: bool
) -> tuple[Charges, Floats, Floats, Floats, Floats, Floats]:
    """(charge, circle (n, 3), s-z line (n, 2), circle covariance, s-z
    covariance, (n, 3, 2) covariance of the circle against the s-z line)
    of helices fitted to ``points``; ``field_momentum`` is c B (n,), so
    that c B R is the transverse momentum. The first fit weighs by the
    resolution alone; each next one by the full covariance of the
    measurements along the helix of the one before, until they agree. A
    track whose fits still move after FIT_PASS_LIMIT of them (a point so
    far scattered that the weighing along one fit leads to another and
    back) keeps the one whose helix fits its points best."""
    resolution = _resolution_covariance(*z.shape)
    # The charges among the float arrays: they are only indexed and assigned.
    fit = cast(
        "list[Floats]",
        list(_helix_fit(points, z, field_momentum, reference_phase, resolution, _algebraic_circle(points))),
    )
    best = [part.copy() for part in fit]
    best_chi2 = np.full(len(points), np.inf)
    active = np.arange(len(points))
    for _ in range(FIT_PASS_LIMIT):
        charge, circle, line = (part[active] for part in fit[:3])
        at = (points[active], z[active], field_momentum[active], reference_phase[active])
        states = helix_states(circle, line, at[1], -charge * at[2] * circle[:, 2])
        covariance = measurement_covariance(states, at[1], charge * at[2], scattering)
        chi2 = _points_chi2(at[0], states, covariance)
        better = chi2 < best_chi2[active]
        best_chi2[active[better]] = chi2[better]
        for part, value in zip(best, fit):
            part[active[better]] = value[active[better]]
        refit = _helix_fit(*at, covariance, circle)
        moved = _fit_move(np.concatenate([circle, line], axis=1), refit)
        for part, refitted in zip(fit, refit):
            part[active] = refitted
        active = active[moved > FIT_TOLERANCE]
        if not len(active):
            break
    for part, value in zip(fit, best):
        part[active] = value[active]
    return cast("tuple[Charges, Floats, Floats, Floats, Floats, Floats]", tuple(fit))


def _fit_move(before: Floats, fit: tuple[Charges, Floats, Floats, Floats, Floats, Floats]) -> Floats:
    """(n,) chi-square, in the covariance of ``fit``, of the change of the
    helix parameters (n, 5) from ``before`` to ``fit``."""
    _, circle, line, circle_covariance, line_covariance, circle_line_covariance = fit
    covariance = np.block(
        [[circle_covariance, circle_line_covariance], [np.swapaxes(circle_line_covariance, 1, 2), line_covariance]]
    )
    change = np.concatenate([circle, line], axis=1) - before
    return cast("Floats", np.einsum("ni,ni->n", change, _solved(covariance, change)))


def _points_chi2(points: Floats, states: State, covariance: Floats) -> Floats:
    """(n,) chi-square of ``points`` (n, S, 2) against the positions of
    ``states`` (each (n, S)) in the (n, 2S, 2S) ``covariance``."""
    missed = (points - np.stack(states[:2], axis=-1)).reshape(len(points), -1)
    return cast("Floats", np.einsum("ni,ni->n", missed, _solved(covariance, missed)))


def fit_lines(points: Floats, z: Floats, seed_distance: Floats, pz: Floats, scattering: bool) -> tuple[Floats, Floats]:
    """((n, 4) x, dx/dz, y, dy/dz at the seed plane, (n, 2, 2, 2) covariance
    of the x and the y line) of straight lines fitted to ``points``."""
    offset = z - seed_distance[:, None]
    zero = np.zeros(len(z))
    fits = [fitted_line(offset, points[..., axis], None)[0] for axis in (0, 1)]
    states = transported_lines(fits, offset, pz)
    covariance = measurement_covariance(states, z, zero, scattering)
    results = [fitted_line(offset, points[..., axis], covariance[:, axis::2, axis::2]) for axis in (0, 1)]
    parameters = np.concatenate([results[0][0], results[1][0]], axis=1)
    return parameters, np.stack([results[0][1], results[1][1]], axis=1)


def transported_lines(fits: list[Floats], offset: Floats, pz: Floats) -> State:
    """The states (x, y, px, py, pz), each (n, S), of lines (intercept at
    the seed plane, gradient) in x and y at ``offset`` from it."""
    (x, tx), (y, ty) = (fit.T for fit in fits)
    shape = offset.shape
    return (
        x[:, None] + tx[:, None] * offset,
        y[:, None] + ty[:, None] * offset,
        np.broadcast_to((tx * pz)[:, None], shape),
        np.broadcast_to((ty * pz)[:, None], shape),
        np.broadcast_to(pz[:, None], shape),
    )
