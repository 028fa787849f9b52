"""A page of pull histograms: one pad per seed state component, helical
seeds in the first row and straight seeds in the second, each with a
Gaussian fit and, dashed, the unit Gaussian that an honest seed gives; at
the end of each row a pad of the full-covariance chi-square / ndf, by
charge, with the distribution that an honest seed gives, dashed; a third
row with the helical seeds' chi-square / ndf in bins of the true helix's
|phi|, pT and R, by charge; a key, and a line at the foot of the page that
says what was plotted. Drawn with ROOT in batch mode; a ROOT file holds
every pad's histograms beside the canvas, each under its own name."""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, cast

import numpy as np

from KELM.io import images
from KELM.plotfoot import FOOT_HEIGHT, draw_foot
from KELM.seeds import STATE_NAMES
from KELM.validation.pulls import CHI_SQUARE_TAIL_PROBABILITY

if TYPE_CHECKING:
    import numpy.typing as npt

    from KELM.seeds import TrackModel
    from KELM.validation.compare import Validation
    from KELM.validation.pulls import ChiSquareSummary

    # The chi-square / ndf of a model's seeds by charge (None: all), and in
    # the bins (low, high, by charge) of one variable of the true helix.
    ByCharge = Mapping[int | None, ChiSquareSummary]
    Bins = Sequence[tuple[float, float, ByCharge]]

PULL_RANGE = 5.0
BINS = 50
PAD_SIZE = (420, 340)
# Room above the highest bar, as a fraction of it, for the statistics box.
HEADROOM = 1.7
# The chi-square / ndf pads cover 0 to this.
CHI_SQUARE_RANGE = 5.0


def _pull_histogram(ROOT: Any, model: TrackModel, name: str, values: npt.NDArray[np.float64]) -> tuple[Any, int]:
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


def _unit_gaussian(ROOT: Any, name: str, entries: int) -> Any:
    """The pull distribution of an honest seed for ``entries`` pulls, in
    seeds per bin."""
    width = 2 * PULL_RANGE / BINS
    unit = ROOT.TF1(name, "[0]*exp(-0.5*x*x)", -PULL_RANGE, PULL_RANGE)
    unit.SetParameter(0, entries * width / math.sqrt(2 * math.pi))
    unit.SetLineStyle(2)
    unit.SetLineColor(ROOT.kGray + 2)
    unit.SetNpx(200)
    return unit


def _fit_gaussian(ROOT: Any, h: Any) -> Any:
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


def _statistics_box(ROOT: Any, h: Any, values: npt.NDArray[np.float64], fit: Any) -> Any:
    """The numbers of a pad: pulls, their RMS, those out of range, and the
    Gaussian fit."""
    box = _text_box(ROOT, (0.56, 0.6, 0.97, 0.91), 0.05)
    outside = int(h.GetBinContent(0) + h.GetBinContent(BINS + 1))
    rms = float(np.std(values)) if values.size else math.nan
    box.AddText(f"pulls {values.size}, RMS {rms:.3f}")
    box.AddText(f"beyond #pm{PULL_RANGE:g}: {outside}")
    if fit:
        box.AddText(f"fit #mu {fit.GetParameter(1):+.3f} #pm {fit.GetParError(1):.3f}")
        box.AddText(f"fit #sigma {abs(fit.GetParameter(2)):.3f} #pm {fit.GetParError(2):.3f}")
        box.AddText(f"#chi^{{2}}/ndf {fit.GetChisquare():.1f}/{fit.GetNDF()}")
    return box


def _style_axes(h: Any) -> None:
    """No statistics box of ROOT's, and axis texts that read at the page's
    size."""
    h.SetStats(False)
    for axis in (h.GetXaxis(), h.GetYaxis()):
        axis.SetTitleSize(0.05)
        axis.SetLabelSize(0.045)
    h.GetXaxis().SetTitleOffset(1.2)
    h.GetYaxis().SetTitleOffset(1.3)


def _text_box(ROOT: Any, corners: tuple[float, float, float, float], text_size: float) -> Any:
    """An empty box of text lines at ``corners`` (x1, y1, x2, y2 in the
    pad's fractions)."""
    box = ROOT.TPaveText(*corners, "NDC")
    box.SetFillColor(0)
    box.SetBorderSize(1)
    box.SetTextAlign(12)
    box.SetTextFont(42)
    box.SetTextSize(text_size)
    return box


def _draw_pad(ROOT: Any, model: TrackModel, name: str, values: npt.NDArray[np.float64], keep: list[Any]) -> None:
    h, entries = _pull_histogram(ROOT, model, name, values)
    h.SetFillColor(ROOT.kAzure - 9 if model.name == "helical" else ROOT.kOrange - 9)
    _style_axes(h)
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


def _chi_square_density(ROOT: Any, name: str, ndf: int, entries: int) -> Any:
    """The distribution of chi-square / ndf that ``entries`` honest seeds
    of ``ndf`` state entries give, in seeds per bin."""
    width = CHI_SQUARE_RANGE / BINS
    density = ROOT.TF1(
        name,
        "[0]*[1]*pow([1]*x,[1]/2-1)*exp(-[1]*x/2)/(pow(2,[1]/2)*TMath::Gamma([1]/2))",
        0.0,
        CHI_SQUARE_RANGE,
    )
    density.SetParameters(entries * width, ndf)
    density.SetLineStyle(2)
    density.SetLineColor(ROOT.kGray + 2)
    density.SetNpx(200)
    return density


def _charge_colour(ROOT: Any, charge: int | None) -> int:
    """The line colour of the chi-square / ndf of a charge (None: all the
    seeds of a model without charges)."""
    return cast(int, {1: ROOT.kAzure + 2, -1: ROOT.kRed + 1, None: ROOT.kOrange + 7}[charge])


def _charge_label(charge: int | None) -> str:
    return "all" if charge is None else f"q = {charge:+d}"


def _charge_name(charge: int | None) -> str:
    """The charge in a histogram's name: qp1, qm1 or all."""
    return "all" if charge is None else f"q{'p' if charge > 0 else 'm'}{abs(charge)}"


# The words of the binned variables on an axis.
_BIN_AXES = {"abs_phi": "|#phi| of the true helix", "pt": "true p_{T} (MeV/c)", "r": "true R (mm)"}


def _bin_edges(bins: Bins) -> npt.NDArray[np.float64]:
    """The bin edges of ``bins`` (low, high, ...), an open last bin drawn as
    wide as the one before it."""
    edges = [low for low, _, _ in bins] + [bins[-1][1]]
    if math.isinf(edges[-1]):
        edges[-1] = 2 * edges[-2] - edges[-3]
    return np.array(edges, dtype=np.float64)


def _draw_bins_pad(ROOT: Any, model: TrackModel, name: str, bins: Bins, keep: list[Any]) -> None:
    """The chi-square / ndf of the seeds of ``model`` in the bins of one
    variable of the true helix: all the seeds, and each charge, with the 1
    an honest seed gives."""
    edges = _bin_edges(bins)
    histograms = []
    for charge in (None, 1, -1):
        h = ROOT.TH1D(
            f"chi2_{model.name}_by_{name}_{_charge_name(charge)}",
            f"{model.name} seeds: #chi^{{2}}/ndf by {_BIN_AXES[name]};{_BIN_AXES[name]};mean #chi^{{2}}/ndf",
            len(edges) - 1,
            edges,
        )
        h.SetDirectory(0)
        for number, (_, _, by_charge) in enumerate(bins, 1):
            summary = by_charge.get(charge)
            if summary is not None and math.isfinite(summary.mean):
                h.SetBinContent(number, summary.mean)
                h.SetBinError(number, summary.mean_error if math.isfinite(summary.mean_error) else 0.0)
        h.SetLineColor(_charge_colour(ROOT, charge))
        h.SetMarkerColor(_charge_colour(ROOT, charge))
        h.SetMarkerStyle(20 if charge is None else 24)
        h.SetLineWidth(2)
        _style_axes(h)
        histograms.append(h)
    top = max(max(h.GetBinContent(i) + h.GetBinError(i) for i in range(1, h.GetNbinsX() + 1)) for h in histograms)
    for number, h in enumerate(histograms):
        h.SetMinimum(0.0)
        h.SetMaximum(HEADROOM * max(top, 1.0))
        h.Draw("E1" if number == 0 else "E1 SAME")
    honest = ROOT.TLine(edges[0], 1.0, edges[-1], 1.0)
    honest.SetLineStyle(2)
    honest.SetLineColor(ROOT.kGray + 2)
    honest.Draw()
    box = _text_box(ROOT, (0.6, 0.74, 0.97, 0.91), 0.045)
    for charge, h in zip((None, 1, -1), histograms):
        box.AddText(f"#color[{h.GetLineColor()}]{{{_charge_label(charge)}}}")
    box.Draw()
    keep.extend([*histograms, honest, box])


def _draw_chi_square_pad(ROOT: Any, model: TrackModel, by_charge: ByCharge, keep: list[Any]) -> None:
    """The chi-square / ndf of the seeds of ``model`` ({charge:
    ChiSquareSummary}), one line per charge (or one for all, without
    charges), with the honest distribution and a box of their means."""
    shown: dict[int | None, ChiSquareSummary] = {
        charge: summary for charge, summary in by_charge.items() if charge is not None and summary.per_ndf.size
    }
    if not shown:
        shown = {None: by_charge[None]}
    histograms = []
    for charge, summary in shown.items():
        h = ROOT.TH1D(
            f"chi2_{model.name}_{_charge_name(charge)}",
            f"{model.name} seeds: full-covariance #chi^{{2}}/ndf;#chi^{{2}}/ndf (ndf {summary.ndf});seeds / "
            f"{CHI_SQUARE_RANGE / BINS:g}",
            BINS,
            0.0,
            CHI_SQUARE_RANGE,
        )
        h.SetDirectory(0)
        if summary.per_ndf.size:
            values = np.ascontiguousarray(summary.per_ndf, dtype=np.float64)
            h.FillN(values.size, values, np.ones(values.size))
        h.SetLineColor(_charge_colour(ROOT, charge))
        h.SetLineWidth(2)
        _style_axes(h)
        histograms.append((charge, summary, h))
    largest = max(summary.per_ndf.size for _, summary, _ in histograms)
    ndf = histograms[0][1].ndf
    density = _chi_square_density(ROOT, f"honest_chi2_{model.name}", ndf, largest)
    peak = max(max(h.GetMaximum() for _, _, h in histograms), density.GetMaximum(0.05, CHI_SQUARE_RANGE), 1.0)
    for number, (_, _, h) in enumerate(histograms):
        h.SetMaximum(HEADROOM * peak)
        h.Draw("HIST" if number == 0 else "HIST SAME")
    density.Draw("SAME")
    box = _text_box(ROOT, (0.5, 0.91 - 0.1 * len(histograms), 0.97, 0.91), 0.045)
    for charge, summary, h in histograms:
        beyond = int(h.GetBinContent(BINS + 1))
        label = f"#color[{h.GetLineColor()}]{{{_charge_label(charge)}}}"
        box.AddText(f"{label}: mean {summary.mean:.3g} #pm {summary.mean_error:.2g}")
        box.AddText(f"  >99%: {100 * summary.tail_fraction:.1f}%, >{CHI_SQUARE_RANGE:g}: {beyond}")
    box.Draw()
    keep.extend([h for _, _, h in histograms] + [density, box])


def _draw_key(ROOT: Any, validation: Validation, keep: list[Any]) -> None:
    key = ROOT.TPaveText(0.04, 0.12, 0.96, 0.88, "NDC")
    key.SetFillColor(0)
    key.SetTextAlign(12)
    key.SetTextFont(42)
    key.SetTextSize(0.055)
    counts = validation.counts
    for model in STATE_NAMES:
        key.AddText(f"{model.name}: {counts[f'matched {model.name} seeds']} matched seeds")
    key.AddText(f"seeds without truth: {counts['seeds without truth'] + counts['seeds without a track']}")
    key.AddText(f"truths without seed: {counts['truths without seed']}")
    key.AddText("#color[633]{solid}: Gaussian fit, its #sigma")
    key.AddText("RMS: of all the pulls")
    key.AddText("#color[922]{dashed}: what honest seeds give")
    key.AddText(f">99%: above the {100 * CHI_SQUARE_TAIL_PROBABILITY:g}% quantile")
    key.Draw()
    keep.append(key)


def plot_pulls(validation: Validation, path: str, provenance: Mapping[str, object] | None = None) -> None:
    """Writes the page of pull and chi-square histograms of a Validation to
    ``path`` (an image format ROOT knows from the suffix), with
    ``provenance`` (a dict: seeded file, truth file, Jacobian, version,
    date) in a line at its foot; OSError, one line naming ``path``, if it
    cannot be written whole (see KELM.io.images)."""
    import ROOT

    ROOT.gROOT.SetBatch(True)
    ROOT.gStyle.SetTitleFontSize(0.06)
    columns = max(len(names) for names in STATE_NAMES.values()) + 1
    binned = [(model, bins) for model, bins in validation.bins.items() if bins]
    rows = len(STATE_NAMES) + len(binned)
    canvas = ROOT.TCanvas(
        "kelm_pulls", "KELM seed pulls", PAD_SIZE[0] * columns, int(PAD_SIZE[1] * rows / (1 - FOOT_HEIGHT))
    )
    body = ROOT.TPad("body", "", 0.0, FOOT_HEIGHT, 1.0, 1.0)
    body.Draw()
    body.Divide(columns, rows)
    keep: list[Any] = [body]

    def pad(row: int, column: int) -> Any:
        chosen = body.cd(row * columns + column + 1)
        chosen.SetLeftMargin(0.14)
        chosen.SetBottomMargin(0.14)
        return chosen

    for row, (model, names) in enumerate(STATE_NAMES.items()):
        for column, name in enumerate(names):
            pad(row, column)
            _draw_pad(ROOT, model, name, validation.pulls.column(model, column), keep)
        pad(row, len(names))
        _draw_chi_square_pad(ROOT, model, validation.chi_squares[model], keep)
    free = [
        row * columns + len(names) + 2 for row, names in enumerate(STATE_NAMES.values()) if len(names) + 1 < columns
    ]
    for row, (model, bins) in enumerate(binned, len(STATE_NAMES)):
        for column, (name, variable_bins) in enumerate(bins.items()):
            pad(row, column)
            _draw_bins_pad(ROOT, model, name, variable_bins, keep)
    if free:
        body.cd(free[0])
        _draw_key(ROOT, validation, keep)
    if provenance:
        draw_foot(ROOT, canvas, provenance)
    try:
        images.save_canvas(canvas, path, [kept for kept in keep if isinstance(kept, ROOT.TH1D)])
    finally:
        canvas.Close()
