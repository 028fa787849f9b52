"""Seeds against the truth: the
statistics of the residuals (seed - truth) and pulls (seed - truth) / sigma
of one state component, and the full-covariance chi-square of whole states.

An honest seed, whose covariance describes how far its state lies from the
truth, gives pulls of mean 0 and width 1, and a chi-square r^T V^-1 r
(r = seed - truth, V the seed covariance) that follows the chi-square
distribution of as many degrees of freedom as the state has entries: its
mean per degree of freedom is 1. The pulls see only the diagonal of V; the
chi-square sees its correlations too.
"""

from __future__ import annotations

import collections
import math
from typing import cast

import numpy as np
from numpy.typing import ArrayLike

# A pull beyond this many sigmas counts as a tail.
TAIL_PULL = 3.0
# The quantiles of a Gaussian at -1 and +1 sigma: half the range between
# them is the robust width of a sample.
ROBUST_QUANTILES = (0.5 * math.erfc(1 / math.sqrt(2)), 0.5 * math.erfc(-1 / math.sqrt(2)))
# A chi-square above the quantile of this probability counts as a tail.
CHI_SQUARE_TAIL_PROBABILITY = 0.99

Statistics = collections.namedtuple("Statistics", "count mean mean_error width width_error")
Statistics.__doc__ = (
    "Mean and width (sample standard deviation) of a sample, each with its standard error; "
    "NaN where the sample is too small."
)

Width = collections.namedtuple("Width", "width error")
Width.__doc__ = "A robust width of a sample and its standard error; NaN where the sample is too small."

ComponentSummary = collections.namedtuple("ComponentSummary", "seeds left_out bias pull robust_pull tail_fraction")
ComponentSummary.__doc__ = (
    "One state component over matched seeds: the number of seeds, how many were left out for a non-finite "
    "residual or pull, the Statistics of the residuals (the bias) and of the pulls (whose width is their "
    "RMS about the mean), the robust Width of the pulls, and the fraction of pulls "
    f"beyond ±{TAIL_PULL:g}."
)

ChiSquareSummary = collections.namedtuple(
    "ChiSquareSummary", "seeds left_out ndf per_ndf mean mean_error tail_fraction tail_quantile reasons"
)
ChiSquareSummary.__doc__ = (
    "The full-covariance chi-square of a set of seeds: the number of seeds, how many were left out (a "
    "non-finite residual, or a covariance that is not finite and positive definite), the degrees of freedom, "
    "each kept seed's chi-square / ndf (an array), their mean with its standard error, and the fraction of "
    f"seeds whose chi-square is above the {100 * CHI_SQUARE_TAIL_PROBABILITY:g}% quantile of the chi-square "
    "distribution (tail_quantile, in chi-square / ndf); reasons counts the left-out seeds by LEFT_OUT_REASONS "
    "and how many of them are flagged."
)

# Why a seed's chi-square is left out, in the order they are looked at.
LEFT_OUT_REASONS = ("residual not finite", "covariance not finite", "covariance not positive definite")
FLAGGED = "flagged"


class ChiSquares(collections.namedtuple("ChiSquares", "values reasons flagged")):
    """Each seed's chi-square (NaN where left out), the index into
    LEFT_OUT_REASONS of why it is left out (-1: kept), and whether the
    seed is flagged."""

    def select(self, rows: np.ndarray) -> ChiSquares:
        """The ChiSquares of the seeds ``rows`` (a mask or indices)."""
        return ChiSquares(self.values[rows], self.reasons[rows], self.flagged[rows])


def statistics(values: ArrayLike) -> Statistics:
    """The Statistics of ``values`` (all finite). The error of the width
    comes from the sample's fourth central moment, so that it holds for
    tails heavier than a Gaussian's too: for a Gaussian it is
    width / sqrt(2 n)."""
    x = np.asarray(values, dtype=np.float64)
    n = x.size
    if n == 0:
        return Statistics(0, math.nan, math.nan, math.nan, math.nan)
    mean = float(x.mean())
    if n < 2:
        return Statistics(1, mean, math.nan, math.nan, math.nan)
    deviations = x - mean
    variance = float(deviations @ deviations) / (n - 1)
    width = math.sqrt(variance)
    # The fourth powers in place: the deviations are not needed after them.
    fourth = float(np.mean(np.power(deviations, 4, out=deviations)))
    # Var(s^2) = (m4 - s^4 (n - 3) / (n - 1)) / n, and Var(s) = Var(s^2) / (2 s)^2.
    variance_of_variance = max(fourth - variance * variance * (n - 3) / (n - 1), 0.0) / n
    width_error = math.sqrt(variance_of_variance) / (2.0 * width) if width > 0 else math.nan
    return Statistics(n, mean, width / math.sqrt(n), width, width_error)


def robust_width(values: ArrayLike) -> Width:
    """The Width of ``values`` (all finite): half the range between their
    15.9% and 84.1% quantiles, which is the sigma of a Gaussian and is not
    pulled up by a few far tails, as the RMS is.

    The error is free of any assumed distribution: each quantile's spread
    is half the range of the order statistics one binomial standard
    deviation of rank either side of it, and the two quantiles of one
    sample are correlated by p (1 - q) / sqrt(p (1 - p) q (1 - q)) for the
    probabilities p < q."""
    x = np.sort(np.asarray(values, dtype=np.float64))
    n = x.size
    if n < 2:
        return Width(math.nan, math.nan)
    low, high = ROBUST_QUANTILES
    spreads = []
    for p in (low, high):
        rank_spread = math.sqrt(n * p * (1 - p))
        below = min(max(math.floor(n * p - rank_spread), 0), n - 1)
        above = min(max(math.ceil(n * p + rank_spread), 0), n - 1)
        spreads.append(0.5 * float(x[above] - x[below]))
    correlation = low * (1 - high) / math.sqrt(low * (1 - low) * high * (1 - high))
    variance = spreads[0] ** 2 + spreads[1] ** 2 - 2 * correlation * spreads[0] * spreads[1]
    width = 0.5 * float(np.quantile(x, high) - np.quantile(x, low))
    return Width(width, 0.5 * math.sqrt(max(variance, 0.0)))


def component_summary(residuals: ArrayLike, sigmas: ArrayLike) -> ComponentSummary:
    """The ComponentSummary of one state component, from the residuals
    (seed - truth) and the seeds' sigmas, one of each per matched seed."""
    residuals = np.asarray(residuals, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        pulls = residuals / np.asarray(sigmas, dtype=np.float64)
    kept = np.isfinite(residuals) & np.isfinite(pulls)
    # All kept (the common case): the arrays themselves, not copies.
    chosen = slice(None) if kept.all() else kept
    pull = statistics(pulls[chosen])
    tails = float(np.mean(np.abs(pulls[chosen]) > TAIL_PULL)) if pull.count else math.nan
    return ComponentSummary(
        kept.size,
        int(kept.size - kept.sum()),
        statistics(residuals[chosen]),
        pull,
        robust_width(pulls[chosen]),
        tails,
    )


def _regularised_lower_gamma(a: float, x: float) -> float:
    """P(a, x), the regularised lower incomplete gamma function, by its
    series x^a e^-x / Gamma(a + 1) (1 + x / (a + 1) + x^2 / ((a + 1)(a + 2)) + ...)."""
    if x <= 0:
        return 0.0
    term = total = 1.0 / a
    k = 0
    while term > total * 1e-17:
        k += 1
        term *= x / (a + k)
        total += term
    return min(1.0, total * math.exp(a * math.log(x) - x - math.lgamma(a)))


def chi_square_quantile(probability: float, ndf: int) -> float:
    """The ``probability`` quantile of the chi-square distribution of
    ``ndf`` degrees of freedom (15.09 for 0.99 and 5), by bisection of its
    cumulative distribution P(ndf / 2, x / 2)."""
    low, high = 0.0, ndf + 20.0 * math.sqrt(2.0 * ndf) + 50.0
    for _ in range(200):
        middle = 0.5 * (low + high)
        if _regularised_lower_gamma(0.5 * ndf, 0.5 * middle) < probability:
            low = middle
        else:
            high = middle
    return 0.5 * (low + high)


def chi_squares_with_reasons(
    residuals: ArrayLike, covariances: ArrayLike, flagged: ArrayLike | None = None
) -> ChiSquares:
    """The ChiSquares of seeds with residuals r (seeds × n) and covariances
    V (seeds × n × n, taken by its symmetric part, the part a quadratic form
    sees): r^T V^-1 r, NaN for a non-finite residual or a covariance that is
    not finite and positive definite; ``flagged`` marks flagged seeds."""
    r = np.asarray(residuals, dtype=np.float64)
    V = np.asarray(covariances, dtype=np.float64)
    V = 0.5 * (V + np.swapaxes(V, -1, -2))
    result = np.full(r.shape[0], np.nan)
    reasons = np.full(r.shape[0], -1, dtype=np.int8)
    marks = np.zeros(r.shape[0], dtype=bool) if flagged is None else np.asarray(flagged, dtype=bool)
    finite_residual = np.isfinite(r).all(axis=1)
    diagonal = np.diagonal(V, axis1=1, axis2=2)
    finite_covariance = np.isfinite(V).all(axis=(1, 2))
    reasons[~finite_residual] = 0
    reasons[finite_residual & ~finite_covariance] = 1
    usable = finite_residual & finite_covariance
    reasons[usable & ~(diagonal > 0).all(axis=1)] = 2
    usable &= (diagonal > 0).all(axis=1)
    if not usable.any():
        return ChiSquares(result, reasons, marks)
    # Positive definite: the correlation matrix, which has the scale of
    # the entries divided out, has no eigenvalue at or below 0.
    scale = 1.0 / np.sqrt(diagonal[usable])
    correlation = V[usable] * scale[:, :, None] * scale[:, None, :]
    positive = np.linalg.eigvalsh(correlation).min(axis=1) > 0
    reasons[np.flatnonzero(usable)[~positive]] = 2
    rows = np.flatnonzero(usable)[positive]
    if rows.size:
        solved = np.linalg.solve(V[rows], r[rows][:, :, None])[:, :, 0]
        result[rows] = np.einsum("ij,ij->i", r[rows], solved)
    return ChiSquares(result, reasons, marks)


def chi_squares(residuals: ArrayLike, covariances: ArrayLike) -> np.ndarray:
    """Each seed's full-covariance chi-square r^T V^-1 r (see
    chi_squares_with_reasons)."""
    return cast("np.ndarray", chi_squares_with_reasons(residuals, covariances).values)


def summary_of_chi_squares(found: ChiSquares, ndf: int) -> ChiSquareSummary:
    """The ChiSquareSummary of the ChiSquares of seeds of ``ndf`` state
    entries."""
    values = found.values
    kept = values[np.isfinite(values)]
    quantile = chi_square_quantile(CHI_SQUARE_TAIL_PROBABILITY, ndf) if ndf else math.nan
    per_ndf = kept / ndf if ndf else kept
    mean = statistics(per_ndf)
    tails = float(np.mean(kept > quantile)) if kept.size else math.nan
    left_out = found.reasons >= 0
    reasons = {reason: int(np.sum(found.reasons == number)) for number, reason in enumerate(LEFT_OUT_REASONS)}
    reasons[FLAGGED] = int(np.sum(left_out & found.flagged))
    return ChiSquareSummary(
        values.size,
        int(values.size - kept.size),
        ndf,
        per_ndf,
        mean.mean,
        mean.mean_error,
        tails,
        quantile / ndf if ndf else math.nan,
        reasons,
    )


def chi_square_summary(residuals: ArrayLike, covariances: ArrayLike) -> ChiSquareSummary:
    """The ChiSquareSummary of seeds with residuals (seeds × n) and
    covariances (seeds × n × n)."""
    r = np.asarray(residuals, dtype=np.float64)
    ndf = r.shape[1] if r.ndim == 2 else 0
    found = (
        chi_squares_with_reasons(r, covariances)
        if r.size
        else ChiSquares(np.zeros(0), np.zeros(0, np.int8), np.zeros(0, bool))
    )
    return summary_of_chi_squares(found, ndf)


def format_with_error(value: float, error: float, signed: bool = True) -> str:
    """``value ± error``, the error to two significant digits and the value
    to the same decimal place; in powers of ten, "(v ± e)e-06", where fixed
    decimals would be too long or too many. The value has a sign unless
    ``signed`` is false."""
    sign = "+" if signed else ""
    if not (math.isfinite(value) and math.isfinite(error) and error > 0):
        return f"{value:{sign}.4g} ± {error:.2g}"
    error_exponent = math.floor(math.log10(error))
    largest = max(abs(value), error)
    if error_exponent >= -4 and largest < 1e5:
        decimals = max(0, 1 - error_exponent)
        return f"{value:{sign}.{decimals}f} ± {error:.{decimals}f}"
    exponent = math.floor(math.log10(largest))
    scale = 10.0**exponent
    decimals = max(0, 1 - (error_exponent - exponent))
    return f"({value / scale:{sign}.{decimals}f} ± {error / scale:.{decimals}f})e{exponent:+03d}"
