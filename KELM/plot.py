"""A page of histograms of seeds: the state parameters and the square roots of
the covariance diagonal, one pad per parameter, helical and straight seeds in
rows of their own. Drawn with ROOT in batch mode."""

import math

from KELM.report import HELICAL_MODEL, STATE_NAMES, STRAIGHT_MODEL

UNITS = {HELICAL_MODEL: ("mm", "MeV/c", "mm", "MeV/c", "c/MeV"),
         STRAIGHT_MODEL: ("mm", "", "mm", "")}
ROW_TITLES = {HELICAL_MODEL: "helical", STRAIGHT_MODEL: "straight"}
BINS = 50
PAD_SIZE = (400, 330)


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
        title = f"{ROW_TITLES[model]} seeds: {axis}" + ("" if values else " (none)")
        # The statistics box shows the name: keep it readable.
        h = ROOT.TH1D(f"{ROW_TITLES[model]} {name.replace('#sigma', 'sigma')}", f"{title};{axis};seeds",
                      BINS, low, high)
        h.SetDirectory(0)
        for value in values:
            if math.isfinite(value):
                h.Fill(value)
        histograms.append(h)
    return histograms


def plot_seeds(seed_columns, path):
    """Writes the page of histograms of the SeedColumns ``seed_columns`` to
    ``path`` (an image format ROOT knows from the suffix, such as .png)."""
    import ROOT

    ROOT.gROOT.SetBatch(True)
    columns = seed_columns.columns
    models = (HELICAL_MODEL, STRAIGHT_MODEL)
    histograms = {model: _histograms(ROOT, model, columns[model]) for model in models}
    # Rows: helical states, helical deviations, straight states, straight deviations.
    rows = [(model, half) for model in models for half in (0, 1)]
    width = max(len(STATE_NAMES[model]) for model in models)
    canvas = ROOT.TCanvas("kelm_seeds", "KELM seeds", PAD_SIZE[0] * width, PAD_SIZE[1] * len(rows))
    canvas.Divide(width, len(rows))
    for row_number, (model, half) in enumerate(rows):
        n = len(STATE_NAMES[model])
        for column_number, h in enumerate(histograms[model][half * n:(half + 1) * n]):
            canvas.cd(row_number * width + column_number + 1)
            h.SetFillColor(ROOT.kAzure - 9 if model == HELICAL_MODEL else ROOT.kOrange - 9)
            h.Draw("HIST")
    ignore_level = ROOT.gErrorIgnoreLevel
    ROOT.gErrorIgnoreLevel = ROOT.kWarning  # no "file has been created" notice
    try:
        canvas.SaveAs(path)
    finally:
        ROOT.gErrorIgnoreLevel = ignore_level
    canvas.Close()
