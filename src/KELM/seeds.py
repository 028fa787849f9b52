"""The words of a seed: its track model, the list of its track, the names
and units of its state entries by model, the Jacobians of a helical seed,
and the flags of a degenerate seed. Plain Python: importing this loads
nothing native.

A helical seed's state is (x, px, y, py, q/pz), a straight seed's
(x, dx/dz, y, dy/dz). Units: mm, MeV/c, q/pz in c/MeV (1/(MeV/c)).
"""

from __future__ import annotations

import enum
from collections.abc import Mapping
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from numpy.typing import ArrayLike


class TrackModel(enum.IntEnum):
    """The track model of a seed (SciFiSeed::TrackModel)."""

    straight = 0
    helical = 1


class TrackList(enum.IntEnum):
    """The list of a seed's pattern-recognition track (KELM::TrackList).

    The names are the words of the truth file's ``track_list`` and of the
    JSON address of a track (``#/recon_events/E/sci_fi_event/helical_tracks/I``);
    the values are those of the track model of the seeds made from the
    list, so that ``track_list`` and ``track_model`` of a seed agree.
    ``TrackList["helical_tracks"]`` is 1 and ``TrackList(1).name`` is
    "helical_tracks". The ``track_list`` column of the ``seeds`` tree and of
    ``seed_arrays`` holds these values, or NO_TRACK.
    """

    straight_tracks = TrackModel.straight
    helical_tracks = TrackModel.helical


# The track_list of a seed without a track of its spill (SeedTable::kNoTrack).
NO_TRACK = -1

HELICAL = TrackModel.helical
STRAIGHT = TrackModel.straight
MODEL_NAMES = {model: model.name for model in TrackModel}
# The state parameters of a seed, and their units, by track model.
STATE_NAMES = {HELICAL: ("x", "px", "y", "py", "q/pz"), STRAIGHT: ("x", "dx/dz", "y", "dy/dz")}
UNITS = {HELICAL: ("mm", "MeV/c", "mm", "MeV/c", "c/MeV"), STRAIGHT: ("mm", "", "mm", "")}

# The Jacobians that carry a helical track's fit covariance to its seed,
# as the configuration key "helical_jacobian" names them, and what each is.
JACOBIAN_TEXTS = {
    "convention": "the seed convention",
    "derivative": "the derivative of the seed state",
}


def jacobian_text(name: str) -> str:
    """ "convention (the seed convention)", or the name alone for one this
    package does not know."""
    return f"{name} ({JACOBIAN_TEXTS[name]})" if name in JACOBIAN_TEXTS else str(name)


class SeedFlag(enum.IntFlag):
    """The bits of a seed's ``seed_flags`` (KELM::SeedFlag): why its numbers
    mean nothing. A seed is built whatever its track holds; an analysis
    keeps the seeds whose flags are 0."""

    zero_charge = 1 << 0
    charge_not_unit = 1 << 1
    bad_radius = 1 << 2
    zero_field = 1 << 3
    zero_pz = 1 << 4
    non_finite_covariance = 1 << 5
    not_positive_definite = 1 << 6
    non_finite_state = 1 << 7


# What each flag says, as the summaries print it.
FLAG_TEXTS = {
    SeedFlag.zero_charge: "zero charge",
    SeedFlag.charge_not_unit: "|charge| ≠ 1",
    SeedFlag.bad_radius: "radius ≤ 0 or not finite",
    SeedFlag.zero_field: "zero field",
    SeedFlag.zero_pz: "pz = 0",
    SeedFlag.non_finite_covariance: "non-finite covariance",
    SeedFlag.not_positive_definite: "covariance not positive definite",
    SeedFlag.non_finite_state: "non-finite state",
}


def count_flags(flags: ArrayLike) -> tuple[int, dict[SeedFlag, int]]:
    """(number of flagged seeds, {SeedFlag: number of seeds carrying it})
    of an integer array of seed flags."""
    import numpy as np

    flags = np.asarray(flags, dtype=np.int64)
    return int(np.count_nonzero(flags)), {flag: int(np.count_nonzero(flags & int(flag))) for flag in SeedFlag}


def flags_text(flagged: int, counts: Mapping[SeedFlag, int]) -> str:
    """The flagged seeds in a few words: "0", or "3 (zero field 3,
    non-finite covariance 3)" for a count and a count per flag as
    count_flags gives them."""
    parts = [f"{FLAG_TEXTS[flag]} {counts[flag]}" for flag in SeedFlag if counts.get(flag)]
    return f"{flagged} ({', '.join(parts)})" if flagged else "0"
