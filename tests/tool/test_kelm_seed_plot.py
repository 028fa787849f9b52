"""How the seed plot bins a column of values: ranges that cover the bulk,
the values outside them and the non-finite ones counted, and a log scale
only where a distribution spans decades with a long tail."""

import numpy as np
import pytest

from KELM.run.seedplot import BINS, Binning

RNG = np.random.default_rng(5)
NORMAL = RNG.normal(0.0, 1.0, 10_000)
# Resolutions of q/pz: log-normal, a decade and more with a long tail.
LOG_NORMAL = RNG.lognormal(-9.0, 0.6, 10_000)
UNIFORM_POSITIVE = RNG.uniform(1.0, 14.0, 10_000)

CASES = {
    # name: (values, log scale, values expected outside the range at most)
    "normal with outliers": (np.concatenate([NORMAL, [-1e6, 1e6, 2e6]]), False, 0.011),
    "log-normal": (LOG_NORMAL, True, 0.011),
    "uniform, positive": (UNIFORM_POSITIVE, False, 0.011),
    "with non-finite": (np.concatenate([NORMAL, [np.nan, np.inf, -np.inf]]), False, 0.011),
    "one value": (np.full(50, 3.0), False, 0.0),
    "none finite": (np.array([np.nan, np.inf]), False, 0.0),
    "empty": (np.array([]), False, 0.0),
}


@pytest.mark.parametrize("name", CASES)
def test_binning_covers_the_bulk_and_counts_what_it_leaves_out(name):
    values, log, outside_fraction = CASES[name]
    binning = Binning(values)
    finite = values[np.isfinite(values)]
    assert binning.log == log
    assert binning.non_finite == len(values) - len(finite)
    assert binning.below == np.count_nonzero(finite < binning.low)
    assert binning.above == np.count_nonzero(finite > binning.high)
    assert binning.below + binning.above <= outside_fraction * max(len(finite), 1)
    edges = binning.edges()
    assert len(edges) == BINS + 1 and np.all(np.diff(edges) > 0)
    if log:
        # Equal steps in the logarithm.
        assert np.allclose(np.diff(np.log10(edges)), np.log10(binning.high / binning.low) / BINS)
    note = binning.note()
    assert (f"{binning.non_finite} non-finite left out" in note) == bool(binning.non_finite)
    assert (f"{binning.below} below, {binning.above} above range" in note) == bool(binning.below or binning.above)


def test_outliers_do_not_stretch_the_range():
    binning = Binning(CASES["normal with outliers"][0])
    assert -5 < binning.low < -2 and 2 < binning.high < 5
    assert binning.below >= 1 and binning.above >= 2


@pytest.mark.parametrize("values, unit", [(NORMAL, "mm"), (UNIFORM_POSITIVE, "")])
def test_bin_width_in_the_y_title(values, unit):
    binning = Binning(values)
    number, *rest = binning.width_text(unit).split(" ")
    assert rest == ([unit] if unit else [])
    # Two significant digits of the real width.
    assert float(number) * BINS == pytest.approx(binning.high - binning.low, rel=0.05)


def test_log_bins_give_their_width_in_decades():
    binning = Binning(LOG_NORMAL)
    number, unit = binning.width_text("c/MeV").split(" ")
    assert unit == "decades"
    assert float(number) * BINS == pytest.approx(np.log10(binning.high / binning.low), rel=0.05)
