"""A page of pull histograms: one pad per seed state component, helical
seeds in the first row and straight seeds in the second, each with a
Gaussian fit and, dashed, the unit Gaussian that an honest seed gives.
Drawn with ROOT in batch mode."""

from __future__ import annotations

import math
import os
from typing import TYPE_CHECKING, Any

import numpy as np

from KELM.seeds import STATE_NAMES

if TYPE_CHECKING:
    from KELM.validation.compare import Validation

PULL_RANGE = 5.0
BINS = 50
PAD_SIZE = (420, 340)
# Room above the highest bar, as a fraction of it, for the statistics box.
HEADROOM = 1.7


def _pull_histogram(ROOT, model, name, values):
    """The histogram of one component's finite pulls; pulls beyond the range
    land in the under- and overflow, which the statistics box counts."""
    width = 2 * PULL_RANGE / BINS
    axis = f"({name}_{{seed}} #minus {name}_{{true}}) / #sigma"
    h = ROOT.TH1D(
        f"pull_{model.name}_{name}".replace("/", "_"),
        f"{model.name} seeds: pull of {name};{axis};seeds / {width:g}",
        BINS,
        -PULL_RANGE,
        PULL_RANGE,
    )
    h.SetDirectory(0)
    finite = values[np.isfinite(values)]
    if finite.size:
        h.FillN(finite.size, np.ascontiguousarray(finite, dtype=np.float64), np.ones(finite.size))
    return h, finite.size


def _unit_gaussian(ROOT, name, entries):
    """The pull distribution of an honest seed for ``entries`` pulls, in
    seeds per bin."""
    width = 2 * PULL_RANGE / BINS
    unit = ROOT.TF1(name, "[0]*exp(-0.5*x*x)", -PULL_RANGE, PULL_RANGE)
    unit.SetParameter(0, entries * width / math.sqrt(2 * math.pi))
    unit.SetLineStyle(2)
    unit.SetLineColor(ROOT.kGray + 2)
    unit.SetNpx(200)
    return unit


def _fit_gaussian(ROOT, h):
    """The Gaussian fitted to ``h`` over the pull range, drawn with it; None
    for too few pulls in range."""
    if h.Integral() < 3:
        return None
    h.Fit("gaus", "Q0", "", -PULL_RANGE, PULL_RANGE)
    fit = h.GetFunction("gaus")
    fit.SetLineColor(ROOT.kRed + 1)
    fit.SetLineWidth(2)
    fit.ResetBit(ROOT.TF1.kNotDraw)
    return fit


def _statistics_box(ROOT, h, values, fit):
    """The numbers of a pad: pulls, their RMS, those out of range, and the
    Gaussian fit."""
    box = ROOT.TPaveText(0.56, 0.6, 0.97, 0.91, "NDC")
    box.SetFillColor(0)
    box.SetBorderSize(1)
    box.SetTextAlign(12)
    box.SetTextFont(42)
    box.SetTextSize(0.05)
    outside = int(h.GetBinContent(0) + h.GetBinContent(BINS + 1))
    rms = float(np.std(values)) if values.size else math.nan
    box.AddText(f"pulls {values.size}, RMS {rms:.3f}")
    box.AddText(f"beyond #pm{PULL_RANGE:g}: {outside}")
    if fit:
        box.AddText(f"fit #mu {fit.GetParameter(1):+.3f} #pm {fit.GetParError(1):.3f}")
        box.AddText(f"fit #sigma {abs(fit.GetParameter(2)):.3f} #pm {fit.GetParError(2):.3f}")
        box.AddText(f"#chi^{{2}}/ndf {fit.GetChisquare():.1f}/{fit.GetNDF()}")
    return box


def _draw_pad(ROOT, model, name, values, keep):
    h, entries = _pull_histogram(ROOT, model, name, values)
    h.SetFillColor(ROOT.kAzure - 9 if model.name == "helical" else ROOT.kOrange - 9)
    h.SetStats(False)
    for axis in (h.GetXaxis(), h.GetYaxis()):
        axis.SetTitleSize(0.05)
        axis.SetLabelSize(0.045)
    h.GetXaxis().SetTitleOffset(1.2)
    h.GetYaxis().SetTitleOffset(1.3)
    unit = _unit_gaussian(ROOT, f"unit_{h.GetName()}", entries)
    h.SetMaximum(HEADROOM * max(h.GetMaximum(), unit.GetParameter(0), 1.0))
    fit = _fit_gaussian(ROOT, h)
    h.Draw("HIST")
    if fit:
        fit.Draw("SAME")
    unit.Draw("SAME")
    box = _statistics_box(ROOT, h, values[np.isfinite(values)], fit)
    box.Draw()
    keep.extend((h, unit, box))


def _draw_key(ROOT, validation, keep):
    key = ROOT.TPaveText(0.04, 0.12, 0.96, 0.88, "NDC")
    key.SetFillColor(0)
    key.SetTextAlign(12)
    key.SetTextFont(42)
    key.SetTextSize(0.06)
    counts = validation.counts
    for model in STATE_NAMES:
        key.AddText(f"{model.name}: {counts[f'matched {model.name} seeds']} matched seeds")
    key.AddText(f"seeds without truth: {counts['seeds without truth'] + counts['seeds without a track']}")
    key.AddText(f"truths without seed: {counts['truths without seed']}")
    key.AddText("#color[633]{solid}: Gaussian fit")
    key.AddText("#color[922]{dashed}: unit Gaussian (honest seeds)")
    key.Draw()
    keep.append(key)


def plot_pulls(validation: Validation, path: str) -> bool:
    """Writes the page of pull histograms of a Validation to ``path`` (an
    image format ROOT knows from the suffix); False if ROOT wrote nothing."""
    import ROOT

    ROOT.gROOT.SetBatch(True)
    ROOT.gStyle.SetTitleFontSize(0.06)
    columns = max(len(names) for names in STATE_NAMES.values())
    canvas = ROOT.TCanvas("kelm_pulls", "KELM seed pulls", PAD_SIZE[0] * columns, PAD_SIZE[1] * len(STATE_NAMES))
    canvas.Divide(columns, len(STATE_NAMES))
    keep: list[Any] = []
    for row, (model, names) in enumerate(STATE_NAMES.items()):
        for column, name in enumerate(names):
            pad = canvas.cd(row * columns + column + 1)
            pad.SetLeftMargin(0.14)
            pad.SetBottomMargin(0.14)
            _draw_pad(ROOT, model, name, validation.pulls[model][:, column], keep)
    free = [row * columns + len(names) + 1 for row, names in enumerate(STATE_NAMES.values()) if len(names) < columns]
    if free:
        canvas.cd(free[0])
        _draw_key(ROOT, validation, keep)
    # ROOT reports a failed write only in its log: the page goes to a
    # temporary file of the same format beside the target, which takes its
    # place once it holds something.
    folder, name = os.path.split(os.path.abspath(path))
    temporary = os.path.join(folder, f".{os.getpid()}-{name}")
    ignore_level = ROOT.gErrorIgnoreLevel
    ROOT.gErrorIgnoreLevel = ROOT.kFatal  # neither the "file has been created" notice nor ROOT's own error
    try:
        canvas.SaveAs(temporary)
    finally:
        ROOT.gErrorIgnoreLevel = ignore_level
    canvas.Close()
    if not os.path.exists(temporary):
        return False
    if os.path.getsize(temporary) == 0:
        os.remove(temporary)
        return False
    os.replace(temporary, path)
    return True
