"""The seeds of a seeded run against the truth of its generated tracks:
reading the seeds, matching them to their true tracks, and the report of
bias and pulls per track model and state component, and of the
full-covariance chi-square per track model and charge.

A seed matches the true track that its own track stands for: same run,
spill, reconstructed event, track list and position in the list. Seeds and
truths that match nothing are counted, never dropped unseen.
"""

from __future__ import annotations

import collections
import json
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from KELM.validation import pulls

if TYPE_CHECKING:
    from KELM.seeds import TrackModel

# Spills read before the seed columns are taken over into arrays.
SPILLS_PER_BLOCK = 500

# The Jacobian of seeds made before the configuration could choose one.
FORMER_JACOBIAN = "convention"

SeedColumns = collections.namedtuple(
    "SeedColumns", "run spill track_event track_list track_index tracker model state sigma covariance flags"
)
SeedColumns.__doc__ = (
    "The seeds of a run, one array entry (state and sigma: one row of five, covariance: five by "
    "five, NaN-padded) per seed; track_list is a KELM.TrackList value or KELM.seeds.NO_TRACK, "
    "flags the seed's KELM.SeedFlag bits."
)

SeededRun = collections.namedtuple("SeededRun", "seeds spills unreadable error_spills configuration")
SeededRun.__doc__ = (
    "The seeds of a seeded file, the number of its spills, the origins of the lines that are "
    "no spill, the number of spills that carry an error record, and the configuration the file "
    "records that its seeds were made with (JSON text; None for a file that records none)."
)

Validation = collections.namedtuple("Validation", "counts summaries pulls chi_squares flags")
Validation.__doc__ = (
    "What validate found: the counts of matching (label -> number, in report order), the "
    "ComponentSummary of each state component by track model, the pulls by track model (one "
    "row per matched seed), the ChiSquareSummary by track model and charge (+1, -1, or None for "
    "all the seeds of the model), and the flags of the matched seeds."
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
        np.array(table.SeedCovariance(), dtype=np.float64).reshape(-1, size, size),
        np.array(table.SeedFlags(), dtype=np.int64),
    )
    table.Clear()
    return columns


def read_seeds(
    path: str, progress: Callable[[int], object] | None = None, configuration: str | None = None
) -> SeededRun:
    """The SeededRun of the seeded file ``path`` (JSON lines or a ROOT file
    written by kelm-seed); ``progress``, if given, is called with the number
    of spills read so far. The seeds' zero-field flag reads the tracker
    fields of the configuration the file records, else of
    ``configuration`` (JSON text, such as the trackers of the truth
    file's header), else none. SpillFileError for a file that cannot be
    read; ValueError for a configuration that is not valid."""
    import KELM
    from KELM.io import sources

    source = sources.open_source(path)
    recorded = source.configuration()
    ROOT = KELM._load()
    geometry = None
    if recorded is not None or configuration is not None:
        try:
            geometry = ROOT.KELM.GlobalsManager.GeometryOf(recorded if recorded is not None else configuration)
        except ROOT.KELM.Exceptions.Exception as error:
            raise ValueError(str(error.GetMessage())) from None
    # The columns are taken over a block of spills at a time, so that the
    # table, which holds whole covariances, stays small.
    table = ROOT.KELM.SeedTable(ROOT.nullptr if geometry is None else geometry)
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
    return SeededRun(seeds, spills, unreadable, error_spills, recorded)


def jacobian_of(run: SeededRun) -> str | None:
    """The helical Jacobian the seeds of a SeededRun were made with, by the
    configuration its file records: "convention" or "derivative"
    (FORMER_JACOBIAN for a file from before the choice); None when the
    file records no configuration (JSON lines)."""
    if run.configuration is None:
        return None
    try:
        return json.loads(run.configuration).get("helical_jacobian", FORMER_JACOBIAN)
    except (ValueError, AttributeError):
        return None


def compare(seeds: SeedColumns, records: list[dict[str, Any]]) -> Validation:
    """The Validation of SeedColumns ``seeds`` against truth records."""
    from KELM.seeds import NO_TRACK, STATE_NAMES, TrackList

    # A truth file's track list word is the name of the seed's track list,
    # whose value is also the track model of the list's seeds.
    codes = {track_list.name: int(track_list) for track_list in TrackList}
    keys = zip(
        seeds.run.tolist(),
        seeds.spill.tolist(),
        seeds.track_event.tolist(),
        seeds.track_list.tolist(),
        seeds.track_index.tolist(),
    )
    seed_keys = [key if key[3] != NO_TRACK else None for key in keys]
    truth_keys = [
        (r["run_number"], r["spill_number"], r["event"], codes[r["track_list"]], r["track_index"]) for r in records
    ]
    found = pulls.match(seed_keys, truth_keys)
    matched = found.truth_of_seed >= 0
    truth_model = np.array([codes[r["track_list"]] for r in records], dtype=np.int64)
    truth_tracker = np.array([r["tracker_number"] for r in records], dtype=np.int64)
    index = np.where(matched, found.truth_of_seed, 0)
    consistent = matched
    if len(records):
        consistent = matched & (truth_model[index] == seeds.model) & (truth_tracker[index] == seeds.tracker)

    counts = {}
    for model in STATE_NAMES:
        counts[f"{model.name} seeds"] = int(np.sum(seeds.model == int(model)))
    counts["seeds of another model"] = int(np.sum(~np.isin(seeds.model, [int(model) for model in STATE_NAMES])))
    counts["seeds without a track"] = int(np.sum(seeds.track_list == NO_TRACK))
    counts["seeds without truth"] = int(np.sum(~matched & (seeds.track_list != NO_TRACK)))
    counts["seeds unlike their truth"] = int(np.sum(matched & ~consistent))
    counts["true tracks"] = len(records)
    counts["truths without seed"] = int(np.sum(found.seeds_of_truth == 0))
    counts["truths with several seeds"] = int(np.sum(found.seeds_of_truth > 1))

    summaries, model_pulls, chi_squares = {}, {}, {}
    for model, names in STATE_NAMES.items():
        rows = np.flatnonzero(consistent & (seeds.model == int(model)))
        counts[f"matched {model.name} seeds"] = int(rows.size)
        size = len(names)
        truths = [records[i] for i in found.truth_of_seed[rows]]
        true_state = np.array([record["state"] for record in truths], dtype=np.float64).reshape(rows.size, size)
        residuals = seeds.state[rows, :size] - true_state
        sigmas = seeds.sigma[rows, :size]
        summaries[model] = [pulls.component_summary(residuals[:, k], sigmas[:, k]) for k in range(size)]
        with np.errstate(divide="ignore", invalid="ignore"):
            model_pulls[model] = residuals / sigmas
        chi_squares[model] = _chi_squares_by_charge(
            residuals, seeds.covariance[rows, :size, :size], [record.get("charge") for record in truths]
        )
    flags = seeds.flags[np.flatnonzero(consistent)]
    return Validation(counts, summaries, model_pulls, chi_squares, flags)


def _chi_squares_by_charge(
    residuals: np.ndarray, covariances: np.ndarray, charges: Sequence[int | None]
) -> dict[int | None, pulls.ChiSquareSummary]:
    """{charge: ChiSquareSummary} of the seeds of each true charge (+1, -1),
    when there are charges, and {None: ...} of all of them."""
    by_charge: dict[int | None, pulls.ChiSquareSummary] = {}
    charge_of_seed = np.array([0 if charge is None else charge for charge in charges], dtype=np.int64)
    for charge in (1, -1):
        rows = charge_of_seed == charge
        if rows.any():
            by_charge[charge] = pulls.chi_square_summary(residuals[rows], covariances[rows])
    by_charge[None] = pulls.chi_square_summary(residuals, covariances)
    return by_charge


def _cell(statistics):
    return pulls.format_with_error(statistics.mean, statistics.mean_error)


def _jacobian_fact(run: SeededRun) -> str:
    from KELM.seeds import jacobian_text

    jacobian = jacobian_of(run)
    if jacobian is None:
        return "not recorded (JSON lines carry no configuration; a ROOT output does)"
    return f"{jacobian_text(jacobian)}, as the seeded file records"


def _table(header: Sequence[str], rows: Sequence[Sequence[str]]) -> list[str]:
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    return ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in [header, *rows]]


def _chi_square_lines(validation: Validation) -> list[str]:
    """The table of the full-covariance chi-square / ndf by track model and
    charge, or nothing when no seed has one."""
    header = ("model", "charge", "seeds", "chi2/ndf (full covariance)", "above 99% quantile", "left out")
    rows = []
    for model, by_charge in validation.chi_squares.items():
        for charge, summary in by_charge.items():
            if not summary.seeds:
                continue
            rows.append(
                (
                    model.name,
                    "all" if charge is None else f"{charge:+d}",
                    str(summary.seeds),
                    pulls.format_with_error(summary.mean, summary.mean_error, signed=False),
                    f"{100 * summary.tail_fraction:.1f}%",
                    str(summary.left_out),
                )
            )
    return ["", *_table(header, rows)] if rows else []


def report_lines(run: SeededRun, validation: Validation, units: Mapping[TrackModel, Sequence[str]]) -> list[str]:
    """The report: what was read and matched, the Jacobian of the helical
    seeds and the flagged seeds, then the table of bias and pulls of each
    track model with matched seeds, and that of the full-covariance
    chi-square per track model and charge; ``units`` gives each track
    model's state units."""
    from KELM.seeds import STATE_NAMES, count_flags, flags_text
    from KELM.tool import plural

    facts = [
        (
            "seeded spills",
            f"{run.spills} ({len(run.unreadable)} not a spill, "
            f"{plural(run.error_spills, 'spill')} with an error record)",
        ),
        ("helical Jacobian", _jacobian_fact(run)),
    ]
    facts += list(validation.counts.items())
    flagged, flag_counts = count_flags(validation.flags)
    facts.append(("flagged matched seeds", flags_text(flagged, flag_counts)))
    label_width = max(len(label) for label, _ in facts) + 2
    lines = [f"{label:<{label_width}}{value}" for label, value in facts]
    if flagged:
        lines.append(
            f"note: {plural(flagged, 'matched seed')} {'is' if flagged == 1 else 'are'} degenerate (flags != 0): "
            "their pulls and chi-square are left out where they are not finite"
        )
    header = (
        "model",
        "state",
        "seeds",
        "bias (seed - truth)",
        "pull mean",
        "pull RMS",
        "robust width",
        f"|pull|>{pulls.TAIL_PULL:g}",
        "left out",
    )
    rows = []
    for model, summaries in validation.summaries.items():
        if not summaries or not summaries[0].seeds:
            continue
        for name, unit, summary in zip(STATE_NAMES[model], units[model], summaries):
            bias = _cell(summary.bias) + (f" {unit}" if unit else "")
            rms = pulls.format_with_error(summary.pull.width, summary.pull.width_error, signed=False)
            robust = pulls.format_with_error(summary.robust_pull.width, summary.robust_pull.error, signed=False)
            rows.append(
                (
                    model.name,
                    name,
                    str(summary.seeds),
                    bias,
                    _cell(summary.pull),
                    rms,
                    robust,
                    f"{100 * summary.tail_fraction:.1f}%",
                    str(summary.left_out),
                )
            )
    if not rows:
        return lines
    return [*lines, "", *_table(header, rows), *_chi_square_lines(validation)]
