"""The seeds of a seeded run against the truth of its generated tracks:
reading the seeds, matching them to their true tracks, and the report of
bias and pulls per track model and state component.

A seed matches the true track that its own track stands for: same run,
spill, reconstructed event, track list and position in the list. Seeds and
truths that match nothing are counted, never dropped unseen.
"""

from __future__ import annotations

import collections
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from KELM.validation import pulls, truth

if TYPE_CHECKING:
    from KELM.seeds import TrackModel

# Spills read before the seed columns are taken over into arrays.
SPILLS_PER_BLOCK = 500

SeedColumns = collections.namedtuple(
    "SeedColumns", "run spill track_event track_list track_index tracker model state sigma"
)
SeedColumns.__doc__ = (
    "The seeds of a run, one array entry (state and sigma: one row of five, NaN-padded) per "
    "seed; track_list is a KELM::TrackList value or SeedTable::kNoTrack."
)

SeededRun = collections.namedtuple("SeededRun", "seeds spills unreadable error_spills")
SeededRun.__doc__ = (
    "The seeds of a seeded file, the number of its spills, the origins of the lines that are "
    "no spill, and the number of spills that carry an error record."
)

Validation = collections.namedtuple("Validation", "counts summaries pulls")
Validation.__doc__ = (
    "What validate found: the counts of matching (label -> number, in report order), the "
    "ComponentSummary of each state component by track model, and the pulls by track model "
    "(one row per matched seed)."
)


def _take_columns(table):
    """The seeds of a KELM::SeedTable as SeedColumns of numpy arrays; the
    table is emptied."""
    size = int(table.kStateSize)
    columns = SeedColumns(
        np.array(table.SeedRunNumber(), dtype=np.int64),
        np.array(table.SeedSpillNumber(), dtype=np.int64),
        np.array(table.SeedTrackEvent(), dtype=np.int64),
        np.array(table.SeedTrackList(), dtype=np.int64),
        np.array(table.SeedTrackIndex(), dtype=np.int64),
        np.array(table.SeedTracker(), dtype=np.int64),
        np.array(table.SeedTrackModel(), dtype=np.int64),
        np.array(table.SeedState(), dtype=np.float64).reshape(-1, size),
        np.array(table.SeedSigma(), dtype=np.float64).reshape(-1, size),
    )
    table.Clear()
    return columns


def read_seeds(path: str, progress: Callable[[int], object] | None = None) -> SeededRun:
    """The SeededRun of the seeded file ``path`` (JSON lines or a ROOT file
    written by kelm-seed); ``progress``, if given, is called with the number
    of spills read so far. SpillFileError for a file that cannot be read."""
    import KELM
    from KELM.io import sources

    source = sources.open_source(path)
    # The columns are taken over a block of spills at a time, so that the
    # table, which holds whole covariances, stays small.
    table = KELM._load().KELM.SeedTable()
    blocks, spills, unreadable, error_spills = [], 0, [], 0
    for chunk in source.chunks(SPILLS_PER_BLOCK):
        for origin, spill in sources.chunk_spills(chunk):
            spills += 1
            if isinstance(spill, (sources.OversizedLine, sources.UnreadableEntry)):
                unreadable.append(origin)
                continue
            if isinstance(spill, bytes):
                try:
                    spill = KELM.data_from_json(spill)
                except ValueError:
                    unreadable.append(origin)
                    continue
            table.Append(spill)
            if progress:
                progress(spills)
        error_spills += sum(1 for errors in table.SpillErrors() if errors.size())
        blocks.append(_take_columns(table))
    blocks.append(_take_columns(table))
    seeds = SeedColumns(*(np.concatenate(parts) for parts in zip(*blocks)))
    return SeededRun(seeds, spills, unreadable, error_spills)


def _track_list_codes():
    """Truth file track list -> KELM::TrackList value."""
    import KELM

    lists = KELM._load().KELM.TrackList
    return {truth.HELICAL_LIST: int(lists.helical), truth.STRAIGHT_LIST: int(lists.straight)}


def _model_of_list():
    """Truth file track list -> the track model of its seeds."""
    from KELM import TrackModel

    return {truth.HELICAL_LIST: int(TrackModel.helical), truth.STRAIGHT_LIST: int(TrackModel.straight)}


def compare(seeds: SeedColumns, records: list[dict[str, Any]]) -> Validation:
    """The Validation of SeedColumns ``seeds`` against truth records."""
    from KELM.seeds import STATE_NAMES

    codes, models = _track_list_codes(), _model_of_list()
    keys = zip(
        seeds.run.tolist(),
        seeds.spill.tolist(),
        seeds.track_event.tolist(),
        seeds.track_list.tolist(),
        seeds.track_index.tolist(),
    )
    seed_keys = [key if key[3] >= 0 else None for key in keys]
    truth_keys = [
        (r["run_number"], r["spill_number"], r["event"], codes[r["track_list"]], r["track_index"]) for r in records
    ]
    found = pulls.match(seed_keys, truth_keys)
    matched = found.truth_of_seed >= 0
    truth_model = np.array([models[r["track_list"]] for r in records], dtype=np.int64)
    truth_tracker = np.array([r["tracker_number"] for r in records], dtype=np.int64)
    index = np.where(matched, found.truth_of_seed, 0)
    consistent = matched
    if len(records):
        consistent = matched & (truth_model[index] == seeds.model) & (truth_tracker[index] == seeds.tracker)

    counts = {}
    for model in STATE_NAMES:
        counts[f"{model.name} seeds"] = int(np.sum(seeds.model == int(model)))
    counts["seeds of another model"] = int(np.sum(~np.isin(seeds.model, [int(model) for model in STATE_NAMES])))
    counts["seeds without a track"] = int(np.sum(seeds.track_list < 0))
    counts["seeds without truth"] = int(np.sum(~matched & (seeds.track_list >= 0)))
    counts["seeds unlike their truth"] = int(np.sum(matched & ~consistent))
    counts["true tracks"] = len(records)
    counts["truths without seed"] = int(np.sum(found.seeds_of_truth == 0))
    counts["truths with several seeds"] = int(np.sum(found.seeds_of_truth > 1))

    summaries, model_pulls = {}, {}
    for model, names in STATE_NAMES.items():
        rows = np.flatnonzero(consistent & (seeds.model == int(model)))
        counts[f"matched {model.name} seeds"] = int(rows.size)
        size = len(names)
        true_state = np.array([records[i]["state"] for i in found.truth_of_seed[rows]], dtype=np.float64)
        true_state = true_state.reshape(rows.size, size)
        residuals = seeds.state[rows, :size] - true_state
        sigmas = seeds.sigma[rows, :size]
        summaries[model] = [pulls.component_summary(residuals[:, k], sigmas[:, k]) for k in range(size)]
        with np.errstate(divide="ignore", invalid="ignore"):
            model_pulls[model] = residuals / sigmas
    return Validation(counts, summaries, model_pulls)


def _cell(statistics):
    return pulls.format_with_error(statistics.mean, statistics.mean_error)


def report_lines(run: SeededRun, validation: Validation, units: Mapping[TrackModel, Sequence[str]]) -> list[str]:
    """The report: what was read and matched, then the table of bias and
    pulls of each track model with matched seeds; ``units`` gives each
    track model's state units."""
    from KELM.seeds import STATE_NAMES
    from KELM.tool import plural

    facts = [
        (
            "seeded spills",
            f"{run.spills} ({len(run.unreadable)} not a spill, "
            f"{plural(run.error_spills, 'spill')} with an error record)",
        )
    ]
    facts += list(validation.counts.items())
    label_width = max(len(label) for label, _ in facts) + 2
    lines = [f"{label:<{label_width}}{value}" for label, value in facts]
    header = (
        "model",
        "state",
        "seeds",
        "bias (seed - truth)",
        "pull mean",
        "pull width",
        f"|pull|>{pulls.TAIL_PULL:g}",
        "left out",
    )
    rows = []
    for model, summaries in validation.summaries.items():
        if not summaries or not summaries[0].seeds:
            continue
        for name, unit, summary in zip(STATE_NAMES[model], units[model], summaries):
            bias = _cell(summary.bias) + (f" {unit}" if unit else "")
            width = pulls.format_with_error(summary.pull.width, summary.pull.width_error, signed=False)
            rows.append(
                (
                    model.name,
                    name,
                    str(summary.seeds),
                    bias,
                    _cell(summary.pull),
                    width,
                    f"{100 * summary.tail_fraction:.1f}%",
                    str(summary.left_out),
                )
            )
    if not rows:
        return lines
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    lines.append("")
    for row in [header, *rows]:
        lines.append("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    return lines
