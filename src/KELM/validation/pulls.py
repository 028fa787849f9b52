"""Seeds against the truth: which seed belongs to which true track, and the
statistics of the residuals (seed - truth) and pulls (seed - truth) / sigma
of one state component.

An honest seed, whose covariance describes how far its state lies from the
truth, gives pulls of mean 0 and width 1.
"""

from __future__ import annotations

import collections
import math
from collections.abc import Hashable, Sequence

import numpy as np
from numpy.typing import ArrayLike

# A pull beyond this many sigmas counts as a tail.
TAIL_PULL = 3.0

Match = collections.namedtuple("Match", "truth_of_seed seeds_of_truth")
Match.__doc__ = (
    "Seeds matched to true tracks: for each seed the index of its truth (-1 for none), for each "
    "truth the number of seeds matched to it."
)

Statistics = collections.namedtuple("Statistics", "count mean mean_error width width_error")
Statistics.__doc__ = (
    "Mean and width (sample standard deviation) of a sample, each with its standard error; "
    "NaN where the sample is too small."
)

ComponentSummary = collections.namedtuple("ComponentSummary", "seeds left_out bias pull tail_fraction")
ComponentSummary.__doc__ = (
    "One state component over matched seeds: the number of seeds, how many were left out for a non-finite "
    "residual or pull, the Statistics of the residuals (the bias) and of the pulls, and the fraction of pulls "
    f"beyond ±{TAIL_PULL:g}."
)


def match(seed_keys: Sequence[Hashable | None], truth_keys: Sequence[Hashable]) -> Match:
    """The Match of seeds to true tracks by key (any hashable, such as
    (run, spill, event, track list, index)); a seed key of None matches
    nothing. ValueError if a truth key is given twice."""
    index_of: dict[Hashable, int] = {}
    for index, key in enumerate(truth_keys):
        if index_of.setdefault(key, index) != index:
            raise ValueError(f"the true track {key} is given twice")
    truth_of_seed = np.array([-1 if key is None else index_of.get(key, -1) for key in seed_keys], dtype=np.int64)
    matched = truth_of_seed[truth_of_seed >= 0]
    seeds_of_truth = np.bincount(matched, minlength=len(index_of)) if len(index_of) else np.zeros(0, np.int64)
    return Match(truth_of_seed, seeds_of_truth)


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
    fourth = float(np.mean(deviations**4))
    # Var(s^2) = (m4 - s^4 (n - 3) / (n - 1)) / n, and Var(s) = Var(s^2) / (2 s)^2.
    variance_of_variance = max(fourth - variance * variance * (n - 3) / (n - 1), 0.0) / n
    width_error = math.sqrt(variance_of_variance) / (2.0 * width) if width > 0 else math.nan
    return Statistics(n, mean, width / math.sqrt(n), width, width_error)


def component_summary(residuals: ArrayLike, sigmas: ArrayLike) -> ComponentSummary:
    """The ComponentSummary of one state component, from the residuals
    (seed - truth) and the seeds' sigmas, one of each per matched seed."""
    residuals = np.asarray(residuals, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        pulls = residuals / np.asarray(sigmas, dtype=np.float64)
    kept = np.isfinite(residuals) & np.isfinite(pulls)
    pull = statistics(pulls[kept])
    tails = float(np.mean(np.abs(pulls[kept]) > TAIL_PULL)) if pull.count else math.nan
    return ComponentSummary(residuals.size, int(residuals.size - kept.sum()), statistics(residuals[kept]), pull, tails)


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
