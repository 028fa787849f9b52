"""What the second-order seed covariance is worth on helices fitted to
simulated hits, cell by cell in |phase| and radius, with the fit's two
blocks alone (its circle block and its s-z block, nothing between them,
which is what a track of 13 values carries) and with the fit's whole
covariance (the block between the circle and the s-z line too, which
`generate --hits` writes as values 13 to 18 of a track's 19).

    .venv/bin/python bench/second_order_cells.py [--tracks 40000] [--seed 5] [--draws 400]

The tracks are made by the generator's own functions (KELM.generate.tracks
and KELM.generate.hits, trackers at d = 1100 mm in 3 T, with scattering):
true helices, their hits through the stations, and the generator's two
fits, with the covariances of the last fit. The seed state and its
derivatives are worked out here with numpy alone: f(p) the helix state at
the seed plane, J and the Hessians H_a by central differences.

For each covariance C (the two blocks, and the whole one) it prints the mean
chi-square / ndf of the fitted parameters against the true ones, and of
the seeds (r = f(fitted) - f(true)) against V = J C Jᵀ ("linear"),
V + ½ tr(H_a C H_b C) ("second"), and the mean of (f(p + e) - f(p))
(f(p + e) - f(p))ᵀ over draws e ~ N(0, C) ("exact": the propagation of
C through the map itself, no expansion; the inverse of a covariance from N
draws puts some 6 / N on its chi-square / ndf); then the spread of the fitted
phase against its error from each C, and the pulls of the fitted parameters,
in the cells where the radius is small.
"""

import argparse
import itertools
import math

import numpy as np

from KELM.generate import hits, tracks

SEED_DISTANCE = 1100.0
FIELD = 3.0
PHASE_EDGES = (0.0, 0.5, 1.0, 1.5, 2.0, 2.5, math.pi)
RADIUS_EDGES = (0.0, 25.0, 50.0, 70.0, 100.0)
MIN_CELL = 200


def fitted_tracks(rng, count):
    """(true charge, true helices, (n, 5, 2) points, the (n, 10, 10)
    covariance V the last fit weighs them by, station z, c B, the true
    phases at the stations, the first fit's circle) of helices simulated
    and fitted as the generator does it."""
    distance = np.full(count, SEED_DISTANCE)
    field = np.full(count, FIELD)
    charge, helix = tracks.true_helices(rng, distance, field)
    field_momentum = tracks.momentum_per_tesla_mm() * field
    z = hits.station_z(distance)
    state = tracks.helices_at_seed_plane(charge, helix, distance, field)
    points = hits.simulated_points(rng, state, z, charge * field_momentum, True)
    phase = (helix[:, 3:4] + helix[:, 4:5] * z) / helix[:, 2:3]
    first_charge, circle, line, *_ = hits._helix_fit(
        points, z, field_momentum, phase, hits._resolution_covariance(*z.shape), hits._algebraic_circle(points)
    )
    along = hits.helix_states(circle, line, z, -first_charge * field_momentum * circle[:, 2])
    covariance = hits.measurement_covariance(along, z, first_charge * field_momentum, True)
    return charge, helix, points, covariance, z, field_momentum, phase, circle


def last_fit(points, covariance, z, field_momentum, phase, start):
    """(charge, (n, 5) helix, (n, 5, 5) the two blocks alone, (n, 5, 5) the
    fit's whole covariance, the block between them as well) of the
    generator's last fit, weighed by ``covariance``."""
    charge, circle, line, circle_cov, line_cov, between = hits._helix_fit(
        points, z, field_momentum, phase, covariance, start
    )
    blocks = np.zeros((len(points), 5, 5))
    blocks[:, :3, :3] = circle_cov
    blocks[:, 3:, 3:] = line_cov
    whole = blocks.copy()
    whole[:, :3, 3:] = between
    whole[:, 3:, :3] = np.swapaxes(between, 1, 2)
    return charge, np.column_stack([circle, line]), blocks, whole


def seed_state(charge, helix):
    """(…, 5) (x, px, y, py, q/pz) of helices (…, 5) at the seed plane."""
    xc, yc, radius, intercept, slope = np.moveaxis(helix, -1, 0)
    phi = (intercept + slope * SEED_DISTANCE) / radius
    p = -charge * tracks.momentum_per_tesla_mm() * FIELD * radius
    return np.stack(
        [xc + radius * np.cos(phi), -p * np.sin(phi), yc + radius * np.sin(phi), p * np.cos(phi), charge * slope / p],
        axis=-1,
    )


def _steps(helix, relative):
    return relative * np.maximum(np.abs(helix), 1e-2)


def jacobians(charge, helix):
    """(n, 5, 5) derivatives of the seed state by the helix parameters."""
    steps = _steps(helix, 1e-6)
    result = np.zeros((len(helix), 5, 5))
    for k in range(5):
        shift = np.zeros_like(helix)
        shift[:, k] = steps[:, k]
        result[:, :, k] = (seed_state(charge, helix + shift) - seed_state(charge, helix - shift)) / (
            2 * steps[:, k, None]
        )
    return result


def hessians(charge, helix):
    """(n, 5, 5, 5) H[n, a, k, m], the second derivatives of state entry a."""
    steps = _steps(helix, 1e-4)
    result = np.zeros((len(helix), 5, 5, 5))
    for k in range(5):
        for m in range(5):
            ek, el = np.zeros_like(helix), np.zeros_like(helix)
            ek[:, k], el[:, m] = steps[:, k], steps[:, m]
            corners = (
                seed_state(charge, helix + ek + el)
                - seed_state(charge, helix + ek - el)
                - seed_state(charge, helix - ek + el)
                + seed_state(charge, helix - ek - el)
            )
            result[:, :, k, m] = corners / (4 * steps[:, k, None] * steps[:, m, None])
    return result


def exact_propagation(rng, charge, helix, covariance, draws):
    """(n, 5, 5) mean of (f(p + e) - f(p)) (f(p + e) - f(p))ᵀ, e ~ N(0, C)."""
    lower = np.linalg.cholesky(covariance)
    centre = seed_state(charge, helix)
    total = np.zeros_like(covariance)
    batch = 100
    for _ in range(draws // batch):
        e = np.einsum("nij,ndj->ndi", lower, rng.standard_normal((len(helix), batch, 5)))
        moved = seed_state(charge[:, None], helix[:, None, :] + e) - centre[:, None, :]
        total += np.einsum("ndi,ndj->nij", moved, moved)
    return total / (batch * (draws // batch))


def chi_square(residual, covariance):
    solved = np.linalg.solve(covariance, residual[..., None])[..., 0]
    return np.einsum("ni,ni->n", residual, solved) / residual.shape[1]


def phase_gradient(helix):
    """(n, 5) derivative of φ = (c0 + m d) / R by the helix parameters."""
    radius, arc = helix[:, 2], helix[:, 3] + helix[:, 4] * SEED_DISTANCE
    zero = np.zeros(len(helix))
    return np.stack([zero, zero, -arc / radius**2, 1.0 / radius, SEED_DISTANCE / radius], axis=-1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tracks", type=int, default=40000)
    parser.add_argument("--seed", type=int, default=5)
    parser.add_argument("--draws", type=int, default=400)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    charge, helix, points, covariance, z, field_momentum, phase, start = fitted_tracks(rng, args.tracks)
    fitted_charge, fitted, blocks, whole = last_fit(points, covariance, z, field_momentum, phase, start)
    kept = fitted_charge == charge
    print(f"{args.tracks} helices, {np.count_nonzero(~kept)} with the wrong fitted charge left out")
    residual = seed_state(charge, fitted) - seed_state(charge, helix)
    jacobian, hessian = jacobians(charge, fitted), hessians(charge, fitted)
    columns = {}
    for name, c in (("blocks", blocks), ("whole", whole)):
        linear = jacobian @ c @ np.swapaxes(jacobian, 1, 2)
        hc = np.einsum("naij,njk->naik", hessian, c)
        second = linear + 0.5 * np.einsum("naij,nbji->nab", hc, hc)
        columns[f"{name}: fit"] = chi_square(fitted - helix, c)
        columns[f"{name}: linear"] = chi_square(residual, linear)
        columns[f"{name}: second"] = chi_square(residual, second)
        columns[f"{name}: exact"] = chi_square(residual, exact_propagation(rng, charge, fitted, c, args.draws))
    true_phase = (helix[:, 3] + helix[:, 4] * SEED_DISTANCE) / helix[:, 2]
    radius = helix[:, 2]
    print("\nchi-square / ndf, C the fit's two blocks alone (circle and s-z) or its whole covariance")
    print(f"{'|phi|':>9} {'R (mm)':>8} {'n':>6} " + " ".join(f"{name:>16}" for name in columns))

    def line(phase_label, radius_label, chosen):
        values = " ".join(f"{np.mean(v[chosen]):16.3f}" for v in columns.values())
        print(f"{phase_label:>9} {radius_label:>8} {np.count_nonzero(chosen):6d} {values}")

    line("all", "all", kept)
    for q in (1, -1):
        line(f"q = {q:+d}", "", kept & (charge == q))
    for low, high in itertools.pairwise(PHASE_EDGES):
        for r_low, r_high in itertools.pairwise(RADIUS_EDGES):
            chosen = kept & (np.abs(true_phase) >= low) & (np.abs(true_phase) < high)
            chosen &= (radius >= r_low) & (radius < r_high)
            if np.count_nonzero(chosen) >= MIN_CELL:
                line(f"{low:.1f}-{high:.1f}", f"{r_low:.0f}-{r_high:.0f}", chosen)
    gradient = phase_gradient(fitted)
    fitted_phase = (fitted[:, 3] + fitted[:, 4] * SEED_DISTANCE) / fitted[:, 2]
    print("\nfitted phase - true phase at R < 25 mm: RMS of it over its sigma from each C, median sigma")
    for low, high in itertools.pairwise(PHASE_EDGES):
        chosen = kept & (np.abs(true_phase) >= low) & (np.abs(true_phase) < high) & (radius < RADIUS_EDGES[1])
        figures = []
        for c in (blocks, whole):
            sigma = np.sqrt(np.einsum("ni,nij,nj->n", gradient, c, gradient))[chosen]
            spread = np.sqrt(np.mean(((fitted_phase - true_phase)[chosen] / sigma) ** 2))
            figures.append(f"{spread:.2f} (sigma {np.median(sigma):.3f})")
        print(f"  |phi| {low:.1f}-{high:.1f}: two blocks {figures[0]}, whole C {figures[1]}")
    print("\npull RMS of the fitted (x_c, y_c, R, c0, m) at R < 25 mm, by the fit's covariance")
    errors = np.sqrt(np.diagonal(blocks, axis1=1, axis2=2))
    for low, high in itertools.pairwise(PHASE_EDGES):
        chosen = kept & (np.abs(true_phase) >= low) & (np.abs(true_phase) < high) & (radius < RADIUS_EDGES[1])
        widths = np.sqrt(np.mean(((fitted - helix) / errors)[chosen] ** 2, axis=0))
        print(f"  |phi| {low:.1f}-{high:.1f}: " + " ".join(f"{width:.2f}" for width in widths))


if __name__ == "__main__":
    main()
