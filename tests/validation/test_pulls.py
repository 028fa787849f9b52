"""The statistics of residuals and pulls, and the full-covariance
chi-square, on cases whose answer is known."""

import math
import statistics

import numpy as np
import pytest

from KELM.validation import pulls

# Samples drawn in the test: distribution, its mean and standard deviation.
DISTRIBUTIONS = {
    "unit Gaussian": (lambda rng, n: rng.normal(0.0, 1.0, n), 0.0, 1.0),
    "shifted narrow Gaussian": (lambda rng, n: rng.normal(-0.3, 0.25, n), -0.3, 0.25),
    "wide Gaussian": (lambda rng, n: rng.normal(2.0, 7.0, n), 2.0, 7.0),
    # Kurtosis 6: the width's error is sqrt(5/2) times the Gaussian one.
    "Laplace": (lambda rng, n: rng.laplace(0.5, 2.0 / math.sqrt(2.0), n), 0.5, 2.0),
    "uniform": (lambda rng, n: rng.uniform(-1.0, 1.0, n), 0.0, 1.0 / math.sqrt(3.0)),
}


@pytest.mark.parametrize("name", DISTRIBUTIONS)
def test_mean_and_width_are_found_within_their_errors(name):
    draw, mean, width = DISTRIBUTIONS[name]
    rng = np.random.default_rng(20240611)
    s = pulls.statistics(draw(rng, 4000))
    assert s.count == 4000
    assert abs(s.mean - mean) < 4 * s.mean_error
    assert abs(s.width - width) < 4 * s.width_error


@pytest.mark.parametrize("name", DISTRIBUTIONS)
def test_errors_are_the_spread_of_repeated_samples(name):
    # Over many samples of one size, the estimates scatter as their errors say.
    draw, _, _ = DISTRIBUTIONS[name]
    rng = np.random.default_rng(7)
    results = [pulls.statistics(draw(rng, 500)) for _ in range(400)]
    means = np.array([r.mean for r in results])
    widths = np.array([r.width for r in results])
    assert np.std(means) == pytest.approx(np.mean([r.mean_error for r in results]), rel=0.12)
    assert np.std(widths) == pytest.approx(np.mean([r.width_error for r in results]), rel=0.15)


@pytest.mark.parametrize("values, count, mean", [([], 0, math.nan), ([2.5], 1, 2.5)])
def test_too_small_samples_give_nan_not_an_error(values, count, mean):
    s = pulls.statistics(values)
    assert s.count == count
    assert (math.isnan(s.mean) and math.isnan(mean)) or s.mean == mean
    assert math.isnan(s.width) and math.isnan(s.width_error) and math.isnan(s.mean_error)


def test_component_summary_pulls_are_residuals_over_sigmas():
    rng = np.random.default_rng(3)
    sigmas = rng.uniform(0.1, 10.0, 3000)
    residuals = 0.2 * sigmas + rng.normal(0.0, 1.0, 3000) * 1.5 * sigmas
    summary = pulls.component_summary(residuals, sigmas)
    assert summary.seeds == 3000 and summary.left_out == 0
    assert abs(summary.pull.mean - 0.2) < 4 * summary.pull.mean_error
    assert abs(summary.pull.width - 1.5) < 4 * summary.pull.width_error
    np.testing.assert_allclose(summary.bias.mean, residuals.mean(), rtol=1e-12)
    assert summary.tail_fraction == pytest.approx(np.mean(np.abs(residuals / sigmas) > pulls.TAIL_PULL))


def test_non_finite_residuals_and_sigmas_are_left_out_and_counted():
    residuals = [1.0, -1.0, 2.0, math.nan, 3.0, 4.0, 0.5]
    sigmas = [1.0, 1.0, 0.5, 1.0, math.nan, 0.0, math.inf]
    summary = pulls.component_summary(residuals, sigmas)
    # NaN residual, NaN sigma and zero sigma are left out; an infinite sigma gives a pull of 0.
    assert summary.seeds == 7 and summary.left_out == 3
    assert summary.pull.count == summary.bias.count == 4
    assert summary.pull.mean == pytest.approx((1.0 - 1.0 + 4.0 + 0.0) / 4)
    assert summary.bias.mean == pytest.approx((1.0 - 1.0 + 2.0 + 0.5) / 4)
    assert summary.tail_fraction == pytest.approx(1 / 4)


# Distributions of the robust width's cases, and half the range between
# their 15.9% and 84.1% quantiles.
ROBUST_CASES = {
    "unit Gaussian": (lambda rng, n: rng.normal(0.0, 1.0, n), 1.0),
    "wide shifted Gaussian": (lambda rng, n: rng.normal(3.0, 7.0, n), 7.0),
    # Scale b: the quantile q lies at b ln(1 / (2 (1 - q))) from the centre.
    "Laplace": (lambda rng, n: rng.laplace(0.0, 1.0, n), math.log(1.0 / (2.0 * pulls.ROBUST_QUANTILES[0]))),
    "uniform": (lambda rng, n: rng.uniform(-1.0, 1.0, n), pulls.ROBUST_QUANTILES[1] - pulls.ROBUST_QUANTILES[0]),
    # A Gaussian with 2% far outliers, half of them each side: its RMS is
    # above 7, its 84.1% quantile where the Gaussian's cumulative
    # distribution reaches (0.841 - 0.01) / 0.98.
    "Gaussian with far outliers": (
        lambda rng, n: np.where(rng.uniform(size=n) < 0.02, rng.choice([-50.0, 50.0], n), rng.normal(0.0, 1.0, n)),
        statistics.NormalDist().inv_cdf((pulls.ROBUST_QUANTILES[1] - 0.01) / 0.98),
    ),
}


@pytest.mark.parametrize("name", ROBUST_CASES)
def test_robust_width_is_half_the_central_68_percent_within_its_error(name):
    draw, expected = ROBUST_CASES[name]
    values = draw(np.random.default_rng(11), 5000)
    robust = pulls.robust_width(values)
    assert abs(robust.width - expected) < 4 * robust.error


@pytest.mark.parametrize("name", ["unit Gaussian", "Laplace", "uniform"])
def test_robust_width_errors_are_the_spread_of_repeated_samples(name):
    draw, _ = ROBUST_CASES[name]
    rng = np.random.default_rng(5)
    results = [pulls.robust_width(draw(rng, 800)) for _ in range(400)]
    spread = np.std([r.width for r in results])
    assert spread == pytest.approx(np.mean([r.error for r in results]), rel=0.15)


def test_robust_width_of_too_small_samples_is_nan():
    assert all(math.isnan(v) for v in pulls.robust_width([]) + pulls.robust_width([1.0]))


@pytest.mark.parametrize(
    "probability, ndf, quantile",
    [(0.99, 5, 15.086272), (0.99, 4, 13.276704), (0.5, 1, 0.454936), (0.95, 2, 5.991465), (0.01, 5, 0.554298)],
)
def test_chi_square_quantiles(probability, ndf, quantile):
    assert pulls.chi_square_quantile(probability, ndf) == pytest.approx(quantile, abs=2e-6)


CORRELATED = [[1.0, 0.9], [0.9, 1.0]]


@pytest.mark.parametrize(
    "residual, covariance, chi_square",
    [
        ([1.0, 0.0], [[1.0, 0.0], [0.0, 1.0]], 1.0),
        ([2.0, 3.0], [[4.0, 0.0], [0.0, 9.0]], 2.0),
        # Along the correlation a residual costs little, across it much.
        ([1.0, 1.0], CORRELATED, 2.0 / 1.9),
        ([1.0, -1.0], CORRELATED, 2.0 / 0.1),
        # Only the symmetric part counts: this is CORRELATED's.
        ([1.0, -1.0], [[1.0, 1.4], [0.4, 1.0]], 2.0 / 0.1),
        ([math.nan, 0.0], [[1.0, 0.0], [0.0, 1.0]], math.nan),
        ([1.0, 0.0], [[1.0, math.inf], [math.inf, 1.0]], math.nan),
        ([1.0, 0.0], [[1.0, 2.0], [2.0, 1.0]], math.nan),
        ([1.0, 0.0], [[1.0, 0.0], [0.0, 0.0]], math.nan),
        ([1.0, 0.0], [[1.0, 1.0], [1.0, 1.0]], math.nan),
    ],
    ids=[
        "unit",
        "scaled",
        "along a correlation",
        "across a correlation",
        "asymmetric",
        "NaN residual",
        "infinite covariance",
        "negative eigenvalue",
        "zero variance",
        "singular",
    ],
)
def test_chi_squares_of_single_seeds(residual, covariance, chi_square):
    values = pulls.chi_squares([residual, [0.5, 0.5]], [covariance, [[1.0, 0.0], [0.0, 1.0]]])
    assert values[1] == pytest.approx(0.5)
    assert (math.isnan(values[0]) and math.isnan(chi_square)) or values[0] == pytest.approx(chi_square)


@pytest.mark.parametrize("scale, mean", [(1.0, 1.0), (0.25, 4.0)])
def test_chi_square_summary_of_correlated_gaussian_residuals(scale, mean):
    # Residuals drawn from V; covariances that claim scale * V.
    rng = np.random.default_rng(23)
    V = np.array([[4.0, 1.8, 0.0, 0.3, 0.0], [1.8, 1.0, 0.1, 0.0, 0.0], [0.0, 0.1, 2.0, -0.9, 0.0]])
    V = np.vstack([V, [[0.3, 0.0, -0.9, 1.0, 0.0], [0.0, 0.0, 0.0, 0.0, 1e-6]]])
    residuals = rng.multivariate_normal(np.zeros(5), V, 20000)
    summary = pulls.chi_square_summary(residuals, np.broadcast_to(scale * V, (20000, 5, 5)))
    assert summary.seeds == 20000 and summary.left_out == 0 and summary.ndf == 5
    assert abs(summary.mean - mean) < 4 * summary.mean_error
    if scale == 1.0:
        assert abs(summary.tail_fraction - 0.01) < 4 * math.sqrt(0.01 * 0.99 / 20000)
    assert summary.tail_quantile == pytest.approx(15.086272 / 5, abs=1e-6)


def test_chi_square_summary_counts_what_it_leaves_out():
    summary = pulls.chi_square_summary([[1.0, 0.0], [math.nan, 0.0], [1.0, 1.0]], [np.eye(2), np.eye(2), -np.eye(2)])
    assert (summary.seeds, summary.left_out, summary.per_ndf.tolist()) == (3, 2, [0.5])


@pytest.mark.parametrize(
    "value, error, signed, text",
    [
        (0.0021, 0.019, True, "+0.002 ± 0.019"),
        (-12.345, 0.27, True, "-12.35 ± 0.27"),
        (1.0234, 0.0196, False, "1.023 ± 0.020"),
        (1234.5, 56.0, True, "+1234 ± 56"),
        (-1.5e-6, 5.5e-6, True, "(-1.5 ± 5.5)e-06"),
        (1.26e-4, 9.2e-5, True, "(+1.26 ± 0.92)e-04"),
        (3.0e6, 2.0e4, False, "(3.000 ± 0.020)e+06"),
        (0.5, math.nan, True, "+0.5 ± nan"),
    ],
)
def test_values_are_shown_to_the_precision_of_their_errors(value, error, signed, text):
    assert pulls.format_with_error(value, error, signed) == text


def test_each_left_out_chi_square_says_why():
    # Kept, a NaN residual, a NaN covariance, a zero variance, a covariance
    # with a negative eigenvalue (correlation above 1): the last four are left out.
    residuals = [[1.0, 0.0], [math.nan, 0.0], [1.0, 0.0], [1.0, 0.0], [1.0, 0.0]]
    covariances = [
        np.eye(2),
        np.eye(2),
        [[1.0, math.nan], [math.nan, 1.0]],
        [[1.0, 0.0], [0.0, 0.0]],
        [[1.0, 2.0], [2.0, 1.0]],
    ]
    flagged = [False, True, False, True, True]
    found = pulls.chi_squares_with_reasons(residuals, covariances, flagged)
    assert found.values[0] == pytest.approx(1.0) and np.isnan(found.values[1:]).all()
    assert found.reasons.tolist() == [-1, 0, 1, 2, 2]
    summary = pulls.summary_of_chi_squares(found, 2)
    assert summary.left_out == 4
    assert summary.reasons == {
        "residual not finite": 1,
        "covariance not finite": 1,
        "covariance not positive definite": 2,
        "flagged": 3,
    }
