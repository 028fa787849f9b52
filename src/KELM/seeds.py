"""The words of a seed: its track model, and the names and units of its
state entries by model. Plain Python: importing this loads nothing native.

A helical seed's state is (x, px, y, py, q/pz), a straight seed's
(x, dx/dz, y, dy/dz). Units: mm, MeV/c, q/pz in c/MeV (1/(MeV/c)).
"""

from __future__ import annotations

import enum


class TrackModel(enum.IntEnum):
    """The track model of a seed (SciFiSeed::TrackModel)."""

    straight = 0
    helical = 1


HELICAL = TrackModel.helical
STRAIGHT = TrackModel.straight
MODEL_NAMES = {model: model.name for model in TrackModel}
# The state parameters of a seed, and their units, by track model.
STATE_NAMES = {HELICAL: ("x", "px", "y", "py", "q/pz"), STRAIGHT: ("x", "dx/dz", "y", "dy/dz")}
UNITS = {HELICAL: ("mm", "MeV/c", "mm", "MeV/c", "c/MeV"), STRAIGHT: ("mm", "", "mm", "")}
