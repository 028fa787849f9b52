"""A page of histograms of seeds: the state parameters and the square roots of
the covariance diagonal, one pad per parameter, helical and straight seeds in
rows of their own. Drawn with ROOT in batch mode."""

import math

from KELM import TrackModel
from KELM.report import STATE_NAMES

UNITS = {TrackModel.helical: ("mm", "MeV/c", "mm", "MeV/c", "c/MeV"),
         TrackModel.straight: ("mm", "", "mm", "")}
# The fill colours, by name for the key; ROOT's own values are set in plot_seeds.
COLOUR_NAMES = {TrackModel.helical: "blue", TrackModel.straight: "orange"}
BINS = 50
PAD_SIZE = (400, 330)
# Room above the highest bar, as a fraction of it, for the statistics box
# in the top right corner of each pad.
HEADROOM = 1.3
# Up to this many seeds per bin, the count axis has a tick per seed.
WHOLE_TICKS_UP_TO = 10


class SeedColumns:
    """The seed values of a run, gathered spill by spill: per track model, a
    list of values per state parameter, then one of standard deviations per
    parameter. Only helical and straight seeds are kept."""

    def __init__(self):
        self.columns = {model: [[] for _ in range(2 * len(names))] for model, names in STATE_NAMES.items()}

    def add(self, digest):
        """Adds the seeds of one spill digest."""
        for event in digest["events"] or []:
            for _, model, state, sigmas in (event or {}).get("seeds", []):
                if model not in self.columns or len(state) != len(STATE_NAMES[model]):
                    continue
                for column, value in zip(self.columns[model], state + sigmas):
                    column.append(value)


def histogram_range(values):
    """(low, high) covering the finite values, with a margin; (0, 1) for
    none."""
    finite = [v for v in values if math.isfinite(v)]
    if not finite:
        return 0.0, 1.0
    low, high = min(finite), max(finite)
    margin = 0.05 * (high - low) or 0.5 * abs(low) or 0.5
    return low - margin, high + margin


def _axis_title(name, unit):
    return f"{name} [{unit}]" if unit else name


def _histograms(ROOT, model, columns):
    names = STATE_NAMES[model]
    parameters = list(zip(names, UNITS[model])) + [(f"#sigma({name})", unit) for name, unit in zip(names, UNITS[model])]
    histograms = []
    for (name, unit), values in zip(parameters, columns):
        low, high = histogram_range(values)
        axis = _axis_title(name, unit)
        title = f"{model.name} seeds: {axis}" + ("" if values else " (none)")
        # The statistics box shows the name; the pad title already names the
        # track model, and a longer name shrinks the box's text.
        h = ROOT.TH1D(name.replace("#sigma", "sigma"), f"{title};{axis};seeds", BINS, low, high)
        h.SetDirectory(0)
        for value in values:
            if math.isfinite(value):
                h.Fill(value)
        _scale_count_axis(h)
        histograms.append(h)
    return histograms


def _scale_count_axis(h):
    # Bars stay clear of the statistics box, and a few seeds per bin are
    # counted on whole-number ticks rather than 0.5, 1.5, ...
    peak = h.GetMaximum()
    top = max(math.ceil(HEADROOM * peak), peak + 1)
    h.SetMaximum(top)
    if top <= WHOLE_TICKS_UP_TO:
        h.GetYaxis().SetNdivisions(int(top), False)


def _draw_key(ROOT, seed_columns):
    """A text box that says what the page shows, in a pad left free."""
    key = ROOT.TPaveText(0.05, 0.25, 0.95, 0.75, "NDC")
    key.SetFillColor(0)
    key.SetTextAlign(12)
    key.SetTextFont(42)
    key.SetTextSize(0.07)
    for model in (TrackModel.helical, TrackModel.straight):
        seeds = len(seed_columns.columns[model][0])
        key.AddText(f"{model.name} seeds ({COLOUR_NAMES[model]}): {seeds}")
    key.AddText("#sigma: #sqrt{covariance diagonal}")
    # The pad deletes it when the canvas closes.
    ROOT.SetOwnership(key, False)
    key.SetBit(ROOT.kCanDelete)
    key.Draw()


def plot_seeds(seed_columns, path):
    """Writes the page of histograms of the SeedColumns ``seed_columns`` to
    ``path`` (an image format ROOT knows from the suffix, such as .png)."""
    import ROOT

    ROOT.gROOT.SetBatch(True)
    columns = seed_columns.columns
    models = (TrackModel.helical, TrackModel.straight)
    histograms = {model: _histograms(ROOT, model, columns[model]) for model in models}
    # Rows: helical states, helical deviations, straight states, straight deviations.
    rows = [(model, half) for model in models for half in (0, 1)]
    width = max(len(STATE_NAMES[model]) for model in models)
    canvas = ROOT.TCanvas("kelm_seeds", "KELM seeds", PAD_SIZE[0] * width, PAD_SIZE[1] * len(rows))
    canvas.Divide(width, len(rows))
    fill_colours = {TrackModel.helical: ROOT.kAzure - 9, TrackModel.straight: ROOT.kOrange - 9}
    for row_number, (model, half) in enumerate(rows):
        n = len(STATE_NAMES[model])
        for column_number, h in enumerate(histograms[model][half * n:(half + 1) * n]):
            canvas.cd(row_number * width + column_number + 1)
            h.SetFillColor(fill_colours[model])
            h.Draw("HIST")
    free_pads = [row * width + len(STATE_NAMES[model]) + 1 for row, (model, _) in enumerate(rows)
                 if len(STATE_NAMES[model]) < width]
    if free_pads:
        canvas.cd(free_pads[0])
        _draw_key(ROOT, seed_columns)
    ignore_level = ROOT.gErrorIgnoreLevel
    ROOT.gErrorIgnoreLevel = ROOT.kWarning  # no "file has been created" notice
    try:
        canvas.SaveAs(path)
    finally:
        ROOT.gErrorIgnoreLevel = ignore_level
    canvas.Close()
