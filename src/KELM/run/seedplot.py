"""A page of histograms of seeds for a physicist: the state parameters and
the square roots of the covariance diagonal, one pad per parameter, helical
and straight seeds in rows of their own. Drawn with ROOT in batch mode.

Each pad's range covers the bulk of its values (percentiles), and a note on
the pad counts the few values outside it and the non-finite values left
out; a distribution that spans decades gets logarithmic bins and axis. The
y titles carry the bin width, and a line at the foot of the page says what
was plotted (input, configuration, version, date).
"""

from __future__ import annotations

import json
import math
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np

from KELM.io import images
from KELM.plotfoot import FOOT_HEIGHT, draw_foot
from KELM.seeds import HELICAL, MODEL_NAMES, STATE_NAMES, STRAIGHT, UNITS, TrackModel

if TYPE_CHECKING:
    import numpy.typing as npt

    # Seed values: one column of them, or seeds x parameters.
    Values = npt.NDArray[np.float64]

MODELS = (HELICAL, STRAIGHT)
# The fill colours, by name for the key; ROOT's own values are set in plot_seeds.
COLOUR_NAMES = {HELICAL: "blue", STRAIGHT: "orange"}
BINS = 50
PAD_SIZE = (400, 330)
# The range of a pad covers its values from this percentile to 100 minus it.
RANGE_PERCENTILE = 0.5
# Values spanning more than this factor (all positive), with a tail to
# high values this many times longer than the rest, get a log scale.
LOG_SCALE_SPAN = 10.0
LOG_SCALE_TAIL = 4.0
# Room above the highest bar, as a fraction of it, for the statistics box
# in the top right corner of each pad and the note in the top left.
HEADROOM = 1.45
# Up to this many seeds per bin, the count axis has a tick per seed.
WHOLE_TICKS_UP_TO = 10
# Text sizes, as fractions of a pad's height: big enough to read at the
# image's native size.
STAT_TEXT_SIZE = 0.055
NOTE_TEXT_SIZE = 0.045


class Seeds(Protocol):
    """The seeds of a ChunkDigest or a SpillDigest (KELM.execution.columns),
    one row each: model, state size, and state and standard deviations
    (seeds x 5, NaN-padded)."""

    @property
    def seed_model(self) -> npt.NDArray[np.int64]: ...

    @property
    def seed_state_size(self) -> npt.NDArray[np.int64]: ...

    @property
    def seed_state(self) -> Values: ...

    @property
    def seed_sigma(self) -> Values: ...


class SeedColumns:
    """The seed values of a run, gathered spill by spill: per track model,
    arrays of state values and of standard deviations (seeds × parameters).
    Only helical and straight seeds of their own size are kept."""

    def __init__(self) -> None:
        self._states: dict[TrackModel, list[Values]] = {model: [] for model in MODELS}
        self._sigmas: dict[TrackModel, list[Values]] = {model: [] for model in MODELS}

    def add(self, digest: Seeds) -> None:
        """Adds the seeds of a ChunkDigest (or of one SpillDigest)."""
        models, sizes = digest.seed_model, digest.seed_state_size
        for model in MODELS:
            n = len(STATE_NAMES[model])
            rows = (models == model) & (sizes == n)
            if rows.any():
                self._states[model].append(digest.seed_state[rows, :n])
                self._sigmas[model].append(digest.seed_sigma[rows, :n])

    def columns(self, model: TrackModel) -> tuple[Values, Values]:
        """(states, sigmas) of ``model``: arrays of seeds × parameters."""
        n = len(STATE_NAMES[model])
        empty = np.empty((0, n))
        return (
            np.concatenate(self._states[model]) if self._states[model] else empty,
            np.concatenate(self._sigmas[model]) if self._sigmas[model] else empty,
        )

    def count(self, model: TrackModel) -> int:
        return sum(len(block) for block in self._states[model])


class Binning:
    """How one column of values is binned: (low, high), logarithmic or not,
    and what falls outside: counts of values below and above the range and
    of non-finite values."""

    def __init__(self, values: Values) -> None:
        finite = values[np.isfinite(values)]
        self.non_finite = len(values) - len(finite)
        self.log = False
        if not len(finite):
            self.low, self.high = 0.0, 1.0
        else:
            low, median, high = (
                float(v) for v in np.percentile(finite, [RANGE_PERCENTILE, 50.0, 100.0 - RANGE_PERCENTILE])
            )
            if low > 0 and high / low > LOG_SCALE_SPAN and high - median > LOG_SCALE_TAIL * (median - low):
                self.log = True
                self.low, self.high = low / 1.2, high * 1.2
            else:
                margin = 0.05 * (high - low) or 0.5 * abs(low) or 0.5
                self.low, self.high = low - margin, high + margin
        self.below = int(np.count_nonzero(finite < self.low))
        self.above = int(np.count_nonzero(finite > self.high))

    def edges(self) -> Values:
        """BINS + 1 bin edges."""
        if self.log:
            return np.geomspace(self.low, self.high, BINS + 1)
        return np.linspace(self.low, self.high, BINS + 1)

    def width_text(self, unit: str) -> str:
        """The bin width for the y title: "0.5 mm", "0.01" for a parameter
        without unit, or in decades for log bins."""
        if self.log:
            return f"{math.log10(self.high / self.low) / BINS:.2g} decades"
        width = f"{(self.high - self.low) / BINS:.2g}"
        return f"{width} {unit}" if unit else width

    def note(self) -> str:
        """What the pad leaves out, or ""."""
        parts = []
        if self.below or self.above:
            parts.append(f"{self.below} below, {self.above} above range")
        if self.non_finite:
            parts.append(f"{self.non_finite} non-finite left out")
        return "#splitline{" + "}{".join(parts) + "}" if len(parts) == 2 else "".join(parts)


def _parameters(model: TrackModel) -> list[tuple[str, str]]:
    names = STATE_NAMES[model]
    units = UNITS[model]
    return list(zip(names, units)) + [(f"#sigma({name})", unit) for name, unit in zip(names, units)]


def _axis_title(name: str, unit: str) -> str:
    return f"{name} [{unit}]" if unit else name


def _histogram(ROOT: Any, model: TrackModel, name: str, unit: str, values: Values) -> tuple[Any, Binning]:
    binning = Binning(values)
    axis = _axis_title(name, unit)
    title = f"{MODEL_NAMES[model]} seeds: {axis}" + ("" if len(values) else " (none)")
    edges = binning.edges()
    key = f"{MODEL_NAMES[model]}_{name}".replace("#sigma", "sigma").replace("/", "_")
    h = ROOT.TH1D(key, f"{title};{axis};seeds / {binning.width_text(unit)}", BINS, edges)
    h.SetDirectory(0)
    finite = values[np.isfinite(values)]
    if len(finite):
        h.FillN(len(finite), np.ascontiguousarray(finite, dtype=np.float64), ROOT.nullptr)
    _scale_count_axis(h)
    return h, binning


def _scale_count_axis(h: Any) -> None:
    # Bars stay clear of the statistics box and the note, and a few seeds
    # per bin are counted on whole-number ticks rather than 0.5, 1.5, ...
    peak = h.GetMaximum()
    top = max(math.ceil(HEADROOM * peak), peak + 1)
    h.SetMaximum(top)
    if top <= WHOLE_TICKS_UP_TO:
        h.GetYaxis().SetNdivisions(int(top), False)


def _owned_by_pad(ROOT: Any, primitive: Any) -> None:
    # The pad deletes it when the canvas closes.
    ROOT.SetOwnership(primitive, False)
    primitive.SetBit(ROOT.kCanDelete)
    primitive.Draw()


def _draw_note(ROOT: Any, text: str) -> None:
    note = ROOT.TLatex(0.16, 0.85, text)
    note.SetTextAlign(13)
    note.SetNDC()
    note.SetTextFont(42)
    note.SetTextSize(NOTE_TEXT_SIZE)
    note.SetTextColor(ROOT.kRed + 1)
    _owned_by_pad(ROOT, note)


def _draw_key(ROOT: Any, seed_columns: SeedColumns) -> None:
    """A text box that says what the page shows, in a pad left free."""
    key = ROOT.TPaveText(0.05, 0.2, 0.95, 0.8, "NDC")
    key.SetFillColor(0)
    key.SetTextAlign(12)
    key.SetTextFont(42)
    key.SetTextSize(0.07)
    for model in MODELS:
        key.AddText(f"{MODEL_NAMES[model]} seeds ({COLOUR_NAMES[model]}): {seed_columns.count(model)}")
    key.AddText("#sigma: #sqrt{covariance diagonal}")
    key.AddText(f"ranges: {RANGE_PERCENTILE:g}% to {100 - RANGE_PERCENTILE:g}% of the values")
    _owned_by_pad(ROOT, key)


def _style(ROOT: Any) -> None:
    style = ROOT.gStyle
    style.SetOptStat("emr")
    style.SetStatFont(42)
    style.SetStatFontSize(STAT_TEXT_SIZE)
    style.SetStatW(0.3)
    style.SetStatH(0.2)
    style.SetStatY(0.9)
    style.SetTitleFontSize(0.065)
    style.SetLabelSize(0.05, "XY")
    # Labels such as -0.008 run into each other at ROOT's ten divisions on
    # a pad this narrow.
    style.SetNdivisions(505, "X")
    style.SetTitleSize(0.05, "XY")
    style.SetTitleOffset(1.3, "Y")
    style.SetPadLeftMargin(0.14)
    style.SetPadBottomMargin(0.14)


def with_jacobian(provenance: dict[str, Any]) -> dict[str, Any]:
    """``provenance`` with, after its configuration, the Jacobian of the
    helical seeds of the configuration in use (KELM.configuration)."""
    import KELM

    in_use = KELM.configuration()
    if in_use is None:
        return provenance
    items = list(provenance.items())
    place = next((i + 1 for i, (name, _) in enumerate(items) if name == "configuration"), len(items))
    items.insert(place, ("helical Jacobian", json.loads(in_use)["helical_jacobian"]))
    return dict(items)


def plot_seeds(seed_columns: SeedColumns, path: str, provenance: dict[str, Any] | None = None) -> None:
    """Writes the page of histograms of the SeedColumns ``seed_columns`` to
    ``path`` (an image format ROOT knows from the suffix, such as .png),
    with ``provenance`` (a dict: input, configuration, version, date) and
    the helical Jacobian the seeds were made with in a line at its foot.
    OSError, one line naming ``path``, if it cannot be written whole (see
    KELM.io.images)."""
    import ROOT

    ROOT.gROOT.SetBatch(True)
    _style(ROOT)
    rows = [(model, half) for model in MODELS for half in (0, 1)]
    width = max(len(STATE_NAMES[model]) for model in MODELS)
    canvas = ROOT.TCanvas(
        "kelm_seeds", "KELM seeds", PAD_SIZE[0] * width, int(PAD_SIZE[1] * len(rows) / (1 - FOOT_HEIGHT))
    )
    body = ROOT.TPad("body", "", 0.0, FOOT_HEIGHT, 1.0, 1.0)
    body.Draw()
    body.Divide(width, len(rows))
    fill_colours = {HELICAL: ROOT.kAzure - 9, STRAIGHT: ROOT.kOrange - 9}
    keep = []
    for model in MODELS:
        states, sigmas = seed_columns.columns(model)
        values = np.hstack([states, sigmas])
        n = len(STATE_NAMES[model])
        for column, (name, unit) in enumerate(_parameters(model)):
            row = rows.index((model, column // n))
            pad = body.cd(row * width + column % n + 1)
            h, binning = _histogram(ROOT, model, name, unit, values[:, column])
            h.SetFillColor(fill_colours[model])
            h.Draw("HIST")
            if binning.log:
                pad.SetLogx()
            if binning.note():
                _draw_note(ROOT, binning.note())
            keep.append(h)
    free_pads = [
        row * width + len(STATE_NAMES[model]) + 1
        for row, (model, _) in enumerate(rows)
        if len(STATE_NAMES[model]) < width
    ]
    if free_pads:
        body.cd(free_pads[0])
        _draw_key(ROOT, seed_columns)
    if provenance:
        draw_foot(ROOT, canvas, with_jacobian(provenance))
    try:
        images.save_canvas(canvas, path)
    finally:
        canvas.Close()
