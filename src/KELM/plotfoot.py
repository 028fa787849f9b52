"""The line at the foot of a page of plots that says what was plotted: its
inputs, the configuration or Jacobian, this package's version, the date.
Shared by the seed page (KELM.run.seedplot) and the pull page
(KELM.validation.pullplot)."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

# The strip at the foot of a page, as a fraction of its height.
FOOT_HEIGHT = 0.025


def provenance_text(provenance: Mapping[str, object]) -> str:
    """The foot line from a dict of what was plotted: "name: value", three
    spaces apart."""
    return "   ".join(f"{name}: {value}" for name, value in provenance.items())


def draw_foot(ROOT: Any, canvas: Any, provenance: Mapping[str, object]) -> None:
    """Writes the foot line of ``provenance`` into the strip at the foot of
    ``canvas``, whose pads must leave FOOT_HEIGHT free; the pad owns it."""
    canvas.cd()
    foot = ROOT.TLatex(0.01, FOOT_HEIGHT * 0.3, provenance_text(provenance))
    foot.SetNDC()
    foot.SetTextFont(42)
    foot.SetTextSize(FOOT_HEIGHT * 0.6)
    ROOT.SetOwnership(foot, False)
    foot.SetBit(ROOT.kCanDelete)
    foot.Draw()
