"""Sample spills for the seeding map, with the truth of every track.

Units: mm, MeV/c, tesla. A helical track is a helix in the solenoid field B of
its tracker, described by the parameters of the pattern-recognition fit:
circle centre (xc, yc) and radius R, and the s-z line s = c0 + m z. At the
tracker's seed distance d:

    pt = c |B| R                 (c B R in the framework's units, KELM.Units)
    P  = -q c B R                (pt, signed by -q and by B)
    s  = c0 + m d,  phi = s / R
    x = xc + R cos(phi),  px = -P sin(phi)
    y = yc + R sin(phi),  py =  P cos(phi),  pz = P / m

The slope m = ds/dz = P / pz carries the sign of P: the phase turns the way
the transverse momentum points (clockwise seen from +z for q B > 0).

Every track is made twice. The true helix goes to the truth file
(KELM.validation.truth), with its state (x, px, y, py, q/pz) at the seed
plane. The fitted helix is, by default, drawn: its five parameters from the
multivariate normal distribution around the true ones with the fit
covariance that the track carries, a covariance of a fit to hits near the
seed plane (s there and the slope are measured, so the intercept c0 at
z = 0 is strongly anti-correlated with the slope). With simulated hits
(KELM.generate.hits) the track goes through the stations of its tracker and
is fitted from its hits, with the fit's own covariance. Either way the
track's radius, s-z line, position and momentum are those of the fitted
helix, as a pattern recognition gives them.

Straight tracks have the kinematics of a field-off run: a constant direction.
The fit parameters are (x, dx/dz) and (y, dy/dz) at the seed plane, drawn in
the same way around the true line; the momentum is pz (dx/dz, dy/dz, 1). In
a tracker without field every track is straight. The first and last spills
of a file are run markers (non-physics spills), a few calibration spills are
mixed in, and some events carry no tracker record.

The output depends only on the spill count, the seed, the configuration and
how the fits are made: spills come in blocks, each from a random stream of
its own (KELM.generate.spills), so any process can make any block.
"""

from __future__ import annotations

from KELM.generate.spills import (
    GENERATOR_VERSION,
    block_count,
    block_lines,
    generate_block,
    generate_run,
    generate_spills,
    resolved_trackers,
    simulation_settings,
    tracker_fields,
)

__all__ = [
    "GENERATOR_VERSION",
    "block_count",
    "block_lines",
    "generate_block",
    "generate_run",
    "generate_spills",
    "resolved_trackers",
    "simulation_settings",
    "tracker_fields",
]
