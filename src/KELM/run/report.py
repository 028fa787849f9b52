"""What kelm-seed tells a person of a seeding run: the listing of seeds per
event and the run summary (the progress bar is KELM.run.progress's). The
listing works on spill digests (KELM.execution.columns.SpillDigest), the
summary on the digests of whole chunks."""

from __future__ import annotations

import json
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Protocol, TypeVar, cast

from KELM.seeds import (
    HELICAL,
    MODEL_NAMES,
    STATE_NAMES,
    STRAIGHT,
    SeedFlag,
    TrackModel,
    flags_text,
    jacobian_text,
)
from KELM.tool import plural

T = TypeVar("T")


class ChunkCounts(Protocol):
    """What the summary counts of a chunk's seeded spills: the columns of
    its ChunkDigest (KELM.execution.columns) that it reads."""

    def __len__(self) -> int: ...

    @property
    def daq_event_type(self) -> Sequence[str]: ...

    @property
    def errors(self) -> Sequence[Sequence[str]]: ...

    @property
    def bare_non_finite(self) -> int: ...

    def value_counts(self, name: str) -> dict[Any, int]:
        """{value: count} of the column ``name``: event_has_tracker,
        event_helical, event_straight, seed_model or seed_flags."""
        ...


class SpillNumbers(Protocol):
    """What names a spill in a line of text: its run and spill numbers,
    and whether its text gave them (a SpillDigest of KELM.execution.columns,
    or the ErrorSpill of a chunk tallied on a worker)."""

    @property
    def run_number(self) -> int: ...

    @property
    def spill_number(self) -> int: ...

    @property
    def numbers_known(self) -> bool: ...


if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from KELM.execution.columns import SpillDigest


def seed_line(
    number: int, tracker: int, model: int, state: npt.NDArray[np.float64], sigmas: npt.NDArray[np.float64]
) -> str:
    """One listing line of a seed: tracker, model, and each state value
    with its standard deviation."""
    names = _by_number(STATE_NAMES).get(model, tuple(f"p{i}" for i in range(len(state))))
    values = "  ".join(f"{name} {value:.6g} ± {sigma:.3g}" for name, value, sigma in zip(names, state, sigmas))
    return f"    seed {number}: tracker {tracker} {_by_number(MODEL_NAMES).get(model, f'model {model}')}  {values}"


def _by_number(by_model: Mapping[TrackModel, T]) -> Mapping[int, T]:
    """``by_model`` looked up by a track model's number, as the seed table
    gives it (a TrackModel is its number, so the same mapping serves)."""
    return cast("Mapping[int, T]", by_model)


def numbers_text(spill: SpillNumbers) -> str:
    """ "run R spill S", with question marks where the numbers are unknown."""
    if not spill.numbers_known:
        return "run ? spill ?"
    return f"run {spill.run_number} spill {spill.spill_number}"


def spill_listing(index: int, spill: SpillDigest) -> list[str]:
    """The listing lines of one seeded spill (a SpillDigest), the index-th
    of the input."""
    import numpy as np

    header = f"spill {index}: {numbers_text(spill)}, {spill.daq_event_type or 'no DAQ event type'}"
    lines = [header + (f", {plural(int(spill.event_count), 'event')}" if spill.has_events else ", no event list")]
    lines.extend(f"  error {message}" for message in spill.errors)
    seed_event = spill.seed_event
    sizes = spill.seed_state_size
    states, sigmas = spill.seed_state, spill.seed_sigma
    trackers, models = spill.seed_tracker, spill.seed_model
    for number, (tracker_record, helical, straight) in enumerate(
        zip(spill.has_tracker, spill.helical_tracks, spill.straight_tracks)
    ):
        if not tracker_record:
            lines.append(f"  event {number}: no tracker record")
            continue
        rows = np.flatnonzero(seed_event == number)
        lines.append(f"  event {number}: {helical} helical, {straight} straight, {plural(len(rows), 'seed')}")
        lines.extend(
            seed_line(i, int(trackers[row]), int(models[row]), states[row, : sizes[row]], sigmas[row, : sizes[row]])
            for i, row in enumerate(rows)
        )
    return lines


def geometry_lines(configuration_text: str) -> list[str]:
    """The tracker geometry of a resolved configuration (JSON text, see
    KELM.configuration), one line per tracker, and the Jacobian of its
    helical seeds."""
    configuration = json.loads(configuration_text)
    lines = [
        f"tracker {t['tracker_number']}: seed distance {t['seed_distance']:g} mm, field {t['axial_field']:g} T"
        for t in configuration.get("trackers", [])
    ]
    if "helical_jacobian" in configuration:
        lines.append(f"helical Jacobian: {jacobian_text(configuration['helical_jacobian'])}")
    return lines


def _total(counts: Mapping[int, int]) -> int:
    """The sum of a column's values from their counts ({value: count})."""
    return sum(value * count for value, count in counts.items())


class Summary:
    """Counts over a run's seeded spills; ``executor``, when set, says
    where they were seeded (see KELM.run.seeding_run.executor_text)."""

    def __init__(self) -> None:
        self.executor: str | None = None
        self.spills = 0
        self.physics_spills = 0
        self.events = 0
        self.events_without_tracker = 0
        self.tracks = {"helical": 0, "straight": 0}
        self.seeds = {"helical": 0, "straight": 0, "other": 0}
        self.flagged_seeds = 0
        self.flag_counts = dict.fromkeys(SeedFlag, 0)
        self.error_spills = 0
        self.bare_non_finite_spills = 0

    def add(self, chunk: ChunkCounts) -> None:
        """Counts the seeded spills of a ChunkDigest (KELM.execution.columns)."""
        self.spills += len(chunk)
        self.physics_spills += sum(kind == "physics_event" for kind in chunk.daq_event_type)
        self.error_spills += sum(1 for errors in chunk.errors if errors)
        self.bare_non_finite_spills += chunk.bare_non_finite
        has_tracker = chunk.value_counts("event_has_tracker")
        self.events += sum(has_tracker.values())
        self.events_without_tracker += has_tracker.get(False, 0)
        self.tracks["helical"] += _total(chunk.value_counts("event_helical"))
        self.tracks["straight"] += _total(chunk.value_counts("event_straight"))
        models = chunk.value_counts("seed_model")
        helical, straight = models.get(HELICAL, 0), models.get(STRAIGHT, 0)
        self.seeds["helical"] += helical
        self.seeds["straight"] += straight
        self.seeds["other"] += sum(models.values()) - helical - straight
        flags = chunk.value_counts("seed_flags")
        self.flagged_seeds += sum(count for value, count in flags.items() if value)
        for flag in SeedFlag:
            self.flag_counts[flag] += sum(count for value, count in flags.items() if value & flag)

    def merge(self, other: Summary) -> None:
        """Adds the counts of ``other``, the Summary of other spills."""
        self.spills += other.spills
        self.physics_spills += other.physics_spills
        self.events += other.events
        self.events_without_tracker += other.events_without_tracker
        for counts, others in ((self.tracks, other.tracks), (self.seeds, other.seeds)):
            for name, count in others.items():
                counts[name] += count
        self.flagged_seeds += other.flagged_seeds
        for flag, count in other.flag_counts.items():
            self.flag_counts[flag] += count
        self.error_spills += other.error_spills
        self.bare_non_finite_spills += other.bare_non_finite_spills

    def lines(self, seconds: float, geometry: Iterable[str] = (), json_output: bool = False) -> list[str]:
        """The summary as text lines, for a run that took ``seconds``, with
        the geometry lines (see geometry_lines) it seeded with; for a run
        whose output is JSON (``json_output``), a line on the spills written
        with bare non-finite numbers, if any."""
        rate = self.spills / seconds if seconds > 0 else float("inf")
        seeds = f"helical {self.seeds['helical']}, straight {self.seeds['straight']}"
        if self.seeds["other"]:
            seeds += f", other {self.seeds['other']}"
        lines = [
            "summary:",
            f"  spills read          {self.spills}",
            f"  physics spills       {self.physics_spills}",
            f"  events               {self.events} ({self.events_without_tracker} without a tracker record)",
            f"  tracks               helical {self.tracks['helical']}, straight {self.tracks['straight']}",
            f"  seeds                {seeds}",
            f"  flagged seeds        {flags_text(self.flagged_seeds, self.flag_counts)}",
            f"  spills with errors   {self.error_spills}",
        ]
        if json_output and self.bare_non_finite_spills:
            lines.append(f"  non-finite numbers   {bare_non_finite_note(self.bare_non_finite_spills)}")
        lines += [f"  geometry             {line}" for line in geometry]
        if self.executor:
            lines.append(f"  seeded by            {self.executor}")
        lines.append(f"  time                 {seconds:.2f} s, {rate:.0f} spills per second")
        return lines


def bare_non_finite_note(spills: int) -> str:
    """What the summary says of ``spills`` spills written with NaN or
    Infinity as bare words, and how to write and read them otherwise."""
    return (
        f"{plural(spills, 'spill')} hold NaN or Infinity written bare, which strict JSON readers refuse: "
        'with --json-nonfinite string, ak.from_json(FILE, line_delimited=True, nan_string="NaN", '
        'posinf_string="Infinity", neginf_string="-Infinity") reads them'
    )
