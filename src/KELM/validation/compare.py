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
import functools
import itertools
import json
import math
import os
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, cast

import numpy as np

from KELM.validation import pulls

if TYPE_CHECKING:
    from KELM.seeds import TrackModel

# The Jacobian of seeds made before the configuration could choose one.
FORMER_JACOBIAN = "convention"
# The values of a track's fit covariance that KELM::SeedTable gives per seed
# (its kTrackFitCovarianceSize): a helical track's circle block (9), s-z
# block (4) and the block between them (6).
TRACK_FIT_COVARIANCE_SIZE = 19

SeedColumns = collections.namedtuple(
    "SeedColumns",
    "run spill track_event track_list track_index tracker model state sigma covariance flags "
    "track_fit track_fit_covariance",
)
SeedColumns.__doc__ = (
    "The seeds of a run, one array entry (state and sigma: one row of five, covariance: five by "
    "five, NaN-padded) per seed; track_list is a KELM.TrackList value or KELM.seeds.NO_TRACK, "
    "flags the seed's KELM.SeedFlag bits; track_fit (five) and track_fit_covariance "
    "(TRACK_FIT_COVARIANCE_SIZE, NaN-padded) are what the fit of the seed's track found, as "
    "KELM::SeedTable gives them."
)

TruthColumns = collections.namedtuple(
    "TruthColumns", "line run spill event track_list track_index tracker charge state fit"
)
TruthColumns.__doc__ = (
    "True tracks, one array entry per track: the line of the truth file, the members that name "
    "the track (track_list as a KELM.TrackList value), the tracker, the charge (0 for a straight "
    "track), the true seed state (five, NaN-padded) and the true fit parameters (helix: centre_x, "
    "centre_y, radius, sz_intercept, sz_slope; line: x, dx_dz, y, dy_dz; NaN-padded, NaN where "
    "the record has none)."
)

SeededRun = collections.namedtuple(
    "SeededRun", "seeds spills unreadable error_spills configuration recorded_in", defaults=(None,)
)
SeededRun.__doc__ = (
    "The seeds of a seeded file, the number of its spills, the origins of the lines that are "
    "no spill, the number of spills that carry an error record, the configuration the file "
    "or its provenance records that its seeds were made with (JSON text; None for a file that "
    "records none), and where it is recorded, in words (None: the seeded file)."
)

Validation = collections.namedtuple("Validation", "counts summaries pulls chi_squares flags fit_chi_squares bins cells")
Validation.__doc__ = (
    "What validate found: the counts of matching (label -> number, in report order), the "
    "ComponentSummary of each state component by track model, the pulls by track model (one "
    "row per matched seed), the ChiSquareSummary by track model and charge (+1, -1, or None for "
    "all the seeds of the model), the flags of the matched seeds, the ChiSquareSummary of the "
    "tracks' own fit against the true fit parameters by track model and charge, and the seeds' "
    "chi-square / ndf in bins of the true helix (binned_chi_squares) and in its |phi| x R cells "
    "(cell_chi_squares) by track model."
)

# The members of a truth record's helix and line, in the order of the
# track's fit parameters and of their covariance.
HELIX_MEMBERS = ("centre_x", "centre_y", "radius", "sz_intercept", "sz_slope")
LINE_MEMBERS = ("x", "dx_dz", "y", "dy_dz")
# The true helix the seeds' chi-square / ndf is binned in: |phi| = |s / R|
# at the seed plane, the transverse momentum (MeV/c) and the radius (mm).
# The last bin of each is open upwards.
BIN_EDGES = {
    "abs_phi": (0.0, 0.5, 1.0, 1.5, 2.0, 2.5, math.pi),
    "pt": (0.0, 20.0, 40.0, 60.0, 80.0, 100.0, math.inf),
    "r": (0.0, 25.0, 50.0, 70.0, 100.0, math.inf),
}
BIN_TITLES = {"abs_phi": "|phi|", "pt": "pT (MeV/c)", "r": "R (mm)"}
# The two variables of the cells of the true helix, each cut at its BIN_EDGES.
CELL_VARIABLES = ("abs_phi", "r")


def _take_columns(table: Any) -> SeedColumns:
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
        np.array(table.SeedTrackFit(), dtype=np.float64).reshape(-1, size),
        np.array(table.SeedTrackFitCovariance(), dtype=np.float64).reshape(-1, int(table.kTrackFitCovarianceSize)),
    )
    table.Clear()
    return columns


def concatenated(parts: Sequence[Any], kind: Any) -> Any:
    """The namedtuple ``kind`` (SeedColumns, TruthColumns) of the parts one
    after the other."""
    return kind(*(np.concatenate(columns) for columns in zip(*parts)))


def seed_table(configuration: str | None) -> Any:
    """A KELM::SeedTable whose zero-field flag reads the tracker fields of
    ``configuration`` (JSON text; None: none). ValueError for a
    configuration that is not valid."""
    import KELM

    ROOT = KELM._load()
    geometry = None
    if configuration is not None:
        try:
            geometry = ROOT.KELM.GlobalsManager.GeometryOf(configuration)
        except ROOT.KELM.Exceptions.Exception as error:
            raise ValueError(str(error.GetMessage())) from None
    return ROOT.KELM.SeedTable(ROOT.nullptr if geometry is None else geometry)


SeedPiece = collections.namedtuple("SeedPiece", "seeds spills unreadable error_spills")
SeedPiece.__doc__ = (
    "The SeedColumns of a piece of work, its spills, the origins of its unreadable lines, and its "
    "spills with an error record."
)


def read_piece(piece: Any, table: Any, progress: Callable[[int], object] | None = None) -> SeedPiece:
    """The SeedPiece of a piece of work of a seeded file (KELM.io.sources),
    read through the empty KELM::SeedTable ``table``; ``progress``, if
    given, is called with each spill read."""
    import KELM
    from KELM.io import sources

    spills, unreadable = 0, []
    for origin, spill in sources.chunk_spills(piece):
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
            progress(1)
    error_spills = sum(1 for errors in table.SpillErrors() if errors.size())
    return SeedPiece(_take_columns(table), spills, unreadable, error_spills)


def read_place(place: Any, configuration: str | None) -> SeedPiece:
    """The SeedPiece of a place of a seeded JSON lines file
    (KELM.io.sources.Place), read natively as read_piece reads its spills,
    through a seed table whose zero-field flag reads the trackers of
    ``configuration`` (JSON text, or None). SpillFileError when the file
    cannot be read, ValueError for a configuration that is not valid."""
    from KELM import _chunks
    from KELM.io.formats import SpillFileError

    try:
        columns, spills, unreadable, error_spills = _chunks.seed_columns(
            place.path,
            place.start,
            place.stop,
            place.first_line,
            place.max_spill_size,
            source=place.name,
            configuration=configuration,
        )
    except OSError as error:
        raise SpillFileError(str(error)) from None
    integers, (state, sigma, covariance), (flags,), (fit, fit_covariance) = (
        [np.frombuffer(column, np.int32 if kind in (0, 2) else np.float64) for column in group]
        for kind, group in enumerate(columns)
    )
    seeds = SeedColumns._make(
        [
            *(column.astype(np.int64) for column in integers),
            state.reshape(-1, 5),
            sigma.reshape(-1, 5),
            covariance.reshape(-1, 5, 5),
            flags.astype(np.int64),
            fit.reshape(-1, 5),
            fit_covariance.reshape(-1, TRACK_FIT_COVARIANCE_SIZE),
        ]
    )
    return SeedPiece(seeds, spills, [f"{place.name}:{number}" for number in unreadable], error_spills)


def jacobian_of(run: SeededRun) -> str | None:
    """The helical Jacobian the seeds of a SeededRun were made with, by the
    configuration its file records: "convention" or "derivative"
    (FORMER_JACOBIAN for a file from before the choice); None when the
    file records no configuration (JSON lines)."""
    if run.configuration is None:
        return None
    try:
        return cast("str | None", json.loads(run.configuration).get("helical_jacobian", FORMER_JACOBIAN))
    except (ValueError, AttributeError):
        return None


def _padded(values: Any, size: int) -> list[float]:
    values = list(values) if isinstance(values, list) else []
    return [float(v) if isinstance(v, (int, float)) else math.nan for v in values[:size]] + [math.nan] * (
        size - min(len(values), size)
    )


def _fit_parameters(record: Mapping[str, Any]) -> list[float]:
    """The true fit parameters of a truth record, NaN where it has none."""
    helical = record["track_list"] == "helical_tracks"
    given = record.get("helix" if helical else "line")
    members = given if isinstance(given, dict) else {}
    return _padded([members.get(name, math.nan) for name in (HELIX_MEMBERS if helical else LINE_MEMBERS)], 5)


_LOWEST, _HIGHEST = -(1 << 63), (1 << 63) - 1


def _charge_of(record: Mapping[str, Any]) -> int:
    """A helical truth record's integer charge; 0 for none."""
    charge = record.get("charge", 0) if record["track_list"] == "helical_tracks" else 0
    return charge if isinstance(charge, int) and not isinstance(charge, bool) else 0


def truth_columns(records: Sequence[Mapping[str, Any]], lines: Sequence[int] | None = None) -> TruthColumns:
    """The TruthColumns of checked truth records (KELM.validation.truth),
    read from the truth file's lines ``lines`` (default: 0 for each)."""
    from KELM.seeds import TrackList

    codes = {track_list.name: int(track_list) for track_list in TrackList}

    def integers(values: Iterable[int]) -> np.ndarray:
        # Numbers beyond 64 bits name no seed's track (whose are 32 bits).
        return np.array([min(max(value, _LOWEST), _HIGHEST) for value in values], dtype=np.int64)

    return TruthColumns(
        integers(lines if lines is not None else [0] * len(records)),
        integers(r["run_number"] for r in records),
        integers(r["spill_number"] for r in records),
        integers(r["event"] for r in records),
        integers(codes[r["track_list"]] for r in records),
        integers(r["track_index"] for r in records),
        integers(r["tracker_number"] for r in records),
        integers(_charge_of(r) for r in records),
        np.array([_padded(r["state"], 5) for r in records], dtype=np.float64).reshape(-1, 5),
        np.array([_fit_parameters(r) for r in records], dtype=np.float64).reshape(-1, 5),
    )


_KEY_NAMES = ("run", "spill", "event", "track_list", "track_index")
_KEY = np.dtype([(name, "<i8") for name in _KEY_NAMES])


def _keys(columns: Any) -> np.ndarray:
    keys = np.empty(len(columns.run), dtype=_KEY)
    for name, values in zip(
        _KEY_NAMES,
        (
            columns.run,
            columns.spill,
            columns.track_event if isinstance(columns, SeedColumns) else columns.event,
            columns.track_list,
            columns.track_index,
        ),
    ):
        keys[name] = values
    return keys


class TruthIndex:
    """The true tracks, ordered by their names for lookup, and how many
    seeds have matched each so far."""

    def __init__(self, truths: TruthColumns) -> None:
        self.truths = truths
        keys = _keys(truths)
        self._order = np.argsort(keys, kind="stable")
        self._sorted = keys[self._order]
        self.seeds_of_truth = np.zeros(len(keys), dtype=np.int64)

    def repeated(self) -> tuple[int, int] | None:
        """(line, line of its first naming) of the first line that names a
        track named before, or None."""
        same = np.flatnonzero(self._sorted[1:] == self._sorted[:-1])
        if not same.size:
            return None
        lines = self.truths.line
        later = self._order[same + 1]
        first = np.argmin(lines[later])
        group_start = same[first]
        while group_start > 0 and self._sorted[group_start - 1] == self._sorted[group_start]:
            group_start -= 1
        return int(lines[later[first]]), int(lines[self._order[group_start]])

    def find(self, seeds: SeedColumns) -> np.ndarray:
        """The truth row of each seed (-1 for none)."""
        from KELM.seeds import NO_TRACK

        if not len(self._sorted):
            return np.full(len(seeds.run), -1, dtype=np.int64)
        keys = _keys(seeds)
        at = np.minimum(np.searchsorted(self._sorted, keys), len(self._sorted) - 1)
        found = (self._sorted[at] == keys) & (seeds.track_list != NO_TRACK)
        return np.where(found, self._order[at], -1)

    def count(self, rows: np.ndarray) -> None:
        """Counts the seeds matched to the truth rows ``rows`` (-1: none)."""
        np.add.at(self.seeds_of_truth, rows[rows >= 0], 1)


Part = collections.namedtuple("Part", "counts figures")
Part.__doc__ = (
    "What a block of seeds gave: counts, and per track model {name: array} of its matched seeds, "
    "one row per seed (FIGURE_NAMES)."
)
# The figures of each matched seed: residuals and sigmas (one column per
# state entry), the chi-square, why it is left out and whether the seed is
# flagged (pulls.ChiSquares), the same of its track's fit, the true charge,
# the true helix (|phi|, pT, R) and the seed's flags.
FIGURE_NAMES = (
    "residuals",
    "sigmas",
    "chi2",
    "chi2_reason",
    "chi2_flagged",
    "fit_chi2",
    "fit_reason",
    "fit_flagged",
    "charges",
    "helices",
    "flags",
)


# The type of each figure (and of what a run without matched seeds gives).
FIGURE_TYPES = {
    "chi2_reason": np.int8,
    "fit_reason": np.int8,
    "chi2_flagged": np.bool_,
    "fit_flagged": np.bool_,
    "charges": np.int8,
    "flags": np.int64,
}


def empty_seeds() -> SeedColumns:
    """SeedColumns of no seed."""
    columns: list[np.ndarray] = [np.zeros(0, np.int64) for _ in range(7)]
    columns += [np.zeros((0, 5)), np.zeros((0, 5)), np.zeros((0, 5, 5)), np.zeros(0, np.int64)]
    return SeedColumns._make([*columns, np.zeros((0, 5)), np.zeros((0, TRACK_FIT_COVARIANCE_SIZE))])


class Figures:
    """The figures of the matched seeds of a run, block after block, in
    seed order: held in memory, or (with ``folder``) appended to a file per
    figure and column there, so that only one column at a time is read
    back."""

    def __init__(self, folder: str | None = None) -> None:
        self._folder = folder
        self._blocks: list[dict[Any, dict[str, np.ndarray]]] = []
        self._kinds: dict[tuple[Any, str], tuple[np.dtype, int | None]] = {}

    def _path(self, model: TrackModel, name: str, k: int | None) -> str:
        """The file of column ``k`` of a figure, in the folder (figures with one only)."""
        return os.path.join(cast(str, self._folder), f"{model.name}.{name}" + ("" if k is None else f".{k}"))

    def add(self, figures: Mapping[Any, Mapping[str, np.ndarray]]) -> None:
        """Appends the figures of a block ({model: {name: array}})."""
        for model, named in figures.items():
            for name, values in named.items():
                self._kinds.setdefault((model, name), (values.dtype, values.shape[1] if values.ndim == 2 else None))
        if self._folder is None:
            self._blocks.append({model: dict(named) for model, named in figures.items()})
            return
        for model, named in figures.items():
            for name, values in named.items():
                columns = [None] if values.ndim == 1 else range(values.shape[1])
                for k in columns:
                    with open(self._path(model, name, k), "ab") as stream:
                        np.ascontiguousarray(values if k is None else values[:, k]).tofile(stream)

    def column(self, model: Any, name: str, k: int | None = None) -> np.ndarray:
        """Figure ``name`` of every matched seed of ``model`` (its column
        ``k`` for a figure of several)."""
        dtype, _ = self._kinds.get((model, name), (np.dtype(FIGURE_TYPES.get(name, np.float64)), None))
        if self._folder is None:
            parts = [block[model][name] if k is None else block[model][name][:, k] for block in self._blocks]
            return np.concatenate(parts) if parts else np.zeros(0, dtype)
        path = self._path(model, name, k)
        return np.fromfile(path, dtype) if os.path.exists(path) else np.zeros(0, dtype)

    def chi_squares(self, model: Any, prefix: str) -> pulls.ChiSquares:
        """The pulls.ChiSquares of the seeds' ("chi2") or their tracks' fit
        ("fit") chi-square."""
        names = (
            ("chi2", "chi2_reason", "chi2_flagged") if prefix == "chi2" else ("fit_chi2", "fit_reason", "fit_flagged")
        )
        return pulls.ChiSquares(*(self.column(model, name) for name in names))


class PullColumns:
    """The pulls (seed - truth) / sigma of the matched seeds, by track model
    and state entry, worked out from Figures when asked for."""

    def __init__(self, figures: Figures, sizes: Mapping[Any, int]) -> None:
        self._figures = figures
        self._sizes = sizes

    def column(self, model: Any, k: int) -> np.ndarray:
        """The pulls of state entry ``k`` of the seeds of ``model``."""
        with np.errstate(divide="ignore", invalid="ignore"):
            return cast(
                "np.ndarray", self._figures.column(model, "residuals", k) / self._figures.column(model, "sigmas", k)
            )

    def __getitem__(self, model: Any) -> np.ndarray:
        """The pulls of the seeds of ``model``, one row per seed."""
        size = self._sizes[model]
        return np.stack([self.column(model, k) for k in range(size)], axis=1).reshape(-1, size)

    def __len__(self) -> int:
        return len(self._sizes)


def _seed_distance_and_field(trackers: Sequence[Mapping[str, Any]]) -> dict[int, tuple[float, float]]:
    return {int(t["tracker_number"]): (float(t["seed_distance"]), float(t["axial_field"])) for t in trackers}


def _fit_residuals(
    model: TrackModel,
    seeds: SeedColumns,
    rows: np.ndarray,
    truths: TruthColumns,
    truth_rows: np.ndarray,
    geometry: Mapping[int, tuple[float, float]],
) -> tuple[np.ndarray, np.ndarray]:
    """(fit - truth residuals, fit covariances) of the tracks of the seeds
    ``rows`` of ``model``: the helix centre is where the track's position
    lies back from the seed plane's phase. A helical track's covariance is
    its whole one where it carries the block between its circle and s-z
    fits (not all NaN), its two blocks alone otherwise."""
    fit = seeds.track_fit[rows]
    e = seeds.track_fit_covariance[rows]
    true = truths.fit[truth_rows]
    if int(model) == 1:
        distance = np.array([geometry.get(int(t), (math.nan, math.nan))[0] for t in seeds.tracker[rows]])
        x, y, radius, intercept, slope = fit.T
        with np.errstate(divide="ignore", invalid="ignore"):
            phi = (intercept + slope * distance) / radius
        parameters = np.stack([x - radius * np.cos(phi), y - radius * np.sin(phi), radius, intercept, slope], axis=1)
        covariance = np.zeros((rows.size, 5, 5))
        covariance[:, :3, :3] = e[:, :9].reshape(-1, 3, 3)
        covariance[:, 3:, 3:] = e[:, 9:13].reshape(-1, 2, 2)
        between = e[:, 13:19].reshape(-1, 3, 2)
        carried = ~np.all(np.isnan(between), axis=(1, 2))
        covariance[carried, :3, 3:] = between[carried]
        covariance[carried, 3:, :3] = np.swapaxes(between[carried], 1, 2)
        return parameters - true, covariance
    covariance = np.zeros((rows.size, 4, 4))
    covariance[:, :2, :2] = e[:, :4].reshape(-1, 2, 2)
    covariance[:, 2:, 2:] = e[:, 4:8].reshape(-1, 2, 2)
    return fit[:, :4] - true[:, :4], covariance


def _true_helix(
    truths: TruthColumns, truth_rows: np.ndarray, trackers: np.ndarray, geometry: Mapping[int, tuple[float, float]]
) -> np.ndarray:
    """(|phi|, pT, R) of the true helices of ``truth_rows``."""
    _centre_x, _centre_y, radius, intercept, slope = truths.fit[truth_rows].T
    distance, field = (np.array([geometry.get(int(t), (math.nan, math.nan))[i] for t in trackers]) for i in (0, 1))
    from KELM.generate.tracks import transverse_momentum

    with np.errstate(divide="ignore", invalid="ignore"):
        phase = np.abs((intercept + slope * distance) / radius)
    return np.stack([phase, transverse_momentum(field, radius), radius], axis=1)


def match_block(
    seeds: SeedColumns, index: TruthIndex, trackers: Sequence[Mapping[str, Any]], truth_of_seed: np.ndarray
) -> Part:
    """The Part of a block of seeds whose truth rows in ``index`` are
    ``truth_of_seed`` (TruthIndex.find); ``trackers`` (seed distance and
    field by tracker, as the truth header gives them) place the helices."""
    from KELM.seeds import NO_TRACK, STATE_NAMES

    truths = index.truths
    matched = truth_of_seed >= 0
    at = np.where(matched, truth_of_seed, 0)
    consistent = matched
    if len(truths.run):
        consistent = matched & (truths.track_list[at] == seeds.model) & (truths.tracker[at] == seeds.tracker)
    counts = {}
    for model in STATE_NAMES:
        counts[f"{model.name} seeds"] = int(np.sum(seeds.model == int(model)))
    counts["seeds of another model"] = int(np.sum(~np.isin(seeds.model, [int(model) for model in STATE_NAMES])))
    counts["seeds without a track"] = int(np.sum(seeds.track_list == NO_TRACK))
    counts["seeds without truth"] = int(np.sum(~matched & (seeds.track_list != NO_TRACK)))
    counts["seeds unlike their truth"] = int(np.sum(matched & ~consistent))
    geometry = _seed_distance_and_field(trackers)
    figures = {}
    for model, names in STATE_NAMES.items():
        rows = np.flatnonzero(consistent & (seeds.model == int(model)))
        size = len(names)
        truth_rows = truth_of_seed[rows]
        residuals = seeds.state[rows, :size] - truths.state[truth_rows, :size]
        flagged = seeds.flags[rows] != 0
        covariances = seeds.covariance[rows, :size, :size]
        found = pulls.chi_squares_with_reasons(residuals, covariances, flagged)
        fit_residuals, fit_covariances = _fit_residuals(model, seeds, rows, truths, truth_rows, geometry)
        fit = pulls.chi_squares_with_reasons(fit_residuals, fit_covariances, flagged)
        figures[model] = {
            "residuals": residuals,
            "sigmas": seeds.sigma[rows, :size],
            "chi2": found.values,
            "chi2_reason": found.reasons,
            "chi2_flagged": found.flagged,
            "fit_chi2": fit.values,
            "fit_reason": fit.reasons,
            "fit_flagged": fit.flagged,
            "charges": truths.charge[truth_rows].astype(np.int8),
            "helices": _true_helix(truths, truth_rows, seeds.tracker[rows], geometry),
            "flags": seeds.flags[rows],
        }
    return Part(counts, figures)


def _component_summary(figures: Figures, model: Any, k: int) -> pulls.ComponentSummary:
    """The ComponentSummary of state entry ``k`` of the seeds of ``model``."""
    return pulls.component_summary(figures.column(model, "residuals", k), figures.column(model, "sigmas", k))


def _chi_squares_by_charge(
    figures: Figures, model: Any, size: int, prefix: str, keep: bool, keep_all: bool
) -> dict[int | None, pulls.ChiSquareSummary]:
    """_by_charge of the seeds' ("chi2") or their tracks' fit ("fit") chi-squares of ``model``."""
    return _by_charge(figures.chi_squares(model, prefix), size, figures.column(model, "charges"), keep, keep_all)


def _helix_bins(figures: Figures, model: Any, size: int) -> Any:
    """binned_chi_squares of the seeds of ``model``."""
    charges = figures.column(model, "charges")
    return binned_chi_squares(
        figures.chi_squares(model, "chi2"), size, charges, _FigureColumns(figures, model, "helices")
    )


def _helix_cells(figures: Figures, model: Any, size: int) -> Any:
    """cell_chi_squares of the seeds of ``model``."""
    return cell_chi_squares(figures.chi_squares(model, "chi2"), size, _FigureColumns(figures, model, "helices"))


def _called(task: Callable[[], Any]) -> Any:
    return task()


# What runs the tasks of combine: map, or the map of a pool of processes.
Mapper = Callable[[Callable[[Callable[[], Any]], Any], Iterable[Callable[[], Any]]], Iterable[Any]]


def combine(
    counted: Mapping[str, int], figures: Figures, seeds_of_truth: np.ndarray, mapped: Mapper = map
) -> Validation:
    """The Validation of a run whose blocks counted ``counted`` (summed) and
    gave ``figures``, with ``seeds_of_truth`` seeds matched to each true
    track. The figures are read back one column at a time, by tasks that
    each sum up some of them, run by ``mapped`` (the map of a pool of
    processes that can read the figures, say), in order."""
    from KELM.seeds import STATE_NAMES

    counts = dict(counted)
    counts["true tracks"] = len(seeds_of_truth)
    counts["truths without seed"] = int(np.sum(seeds_of_truth == 0))
    counts["truths with several seeds"] = int(np.sum(seeds_of_truth > 1))
    # The tasks by what they give, the longest first.
    tasks: dict[tuple[str, Any, int], Callable[[], Any]] = {}
    for model, names in STATE_NAMES.items():
        size = len(names)
        if int(model) == 1:
            tasks["bins", model, 0] = functools.partial(_helix_bins, figures, model, size)
            tasks["cells", model, 0] = functools.partial(_helix_cells, figures, model, size)
        tasks["chi2", model, 0] = functools.partial(_chi_squares_by_charge, figures, model, size, "chi2", True, False)
        tasks["fit", model, 0] = functools.partial(_chi_squares_by_charge, figures, model, size, "fit", False, True)
        for k in range(size):
            tasks["component", model, k] = functools.partial(_component_summary, figures, model, k)
    done = dict(zip(tasks, mapped(_called, tasks.values())))
    summaries, chi_squares, fit_chi_squares, bins, cells, flags = {}, {}, {}, {}, {}, []
    for model, names in STATE_NAMES.items():
        summaries[model] = [done["component", model, k] for k in range(len(names))]
        counts[f"matched {model.name} seeds"] = summaries[model][0].seeds
        chi_squares[model] = done["chi2", model, 0]
        fit_chi_squares[model] = done["fit", model, 0]
        bins[model] = done.get(("bins", model, 0), {})
        cells[model] = done.get(("cells", model, 0), [])
        flags.append(figures.column(model, "flags"))
    pull_columns = PullColumns(figures, {model: len(names) for model, names in STATE_NAMES.items()})
    # The flags of the matched seeds, model after model.
    return Validation(counts, summaries, pull_columns, chi_squares, np.concatenate(flags), fit_chi_squares, bins, cells)


def add_counts(total: dict[str, int], counts: Mapping[str, int]) -> None:
    """Adds a block's ``counts`` into ``total``."""
    for label, number in counts.items():
        total[label] = total.get(label, 0) + number


def compare(seeds: SeedColumns, truths: TruthColumns, trackers: Sequence[Mapping[str, Any]] = ()) -> Validation:
    """The Validation of SeedColumns ``seeds`` against TruthColumns
    ``truths`` in one block; ValueError if a true track is given twice."""
    index = TruthIndex(truths)
    repeated = index.repeated()
    if repeated:
        raise ValueError(f"line {repeated[0]} names the true track of line {repeated[1]} again")
    rows = index.find(seeds)
    index.count(rows)
    part = match_block(seeds, index, trackers, rows)
    figures = Figures()
    figures.add(part.figures)
    return combine(part.counts, figures, index.seeds_of_truth)


def _by_charge(
    values: pulls.ChiSquares, ndf: int, charges: np.ndarray, keep: bool = True, keep_all: bool = True
) -> dict[int | None, pulls.ChiSquareSummary]:
    """{charge: ChiSquareSummary} of the seeds of each true charge (+1, -1),
    when there are charges, and {None: ...} of all of them. Only what a
    plot draws keeps its per-seed chi-squares: with ``keep`` false none,
    with ``keep_all`` false not those of all the seeds when there are
    charges."""
    by_charge: dict[int | None, pulls.ChiSquareSummary] = {}
    for charge in (1, -1):
        rows = charges == charge
        if rows.any():
            by_charge[charge] = _kept(pulls.summary_of_chi_squares(values.select(rows), ndf), keep)
    by_charge[None] = _kept(pulls.summary_of_chi_squares(values, ndf), keep and (keep_all or len(by_charge) == 0))
    return by_charge


def _kept(summary: pulls.ChiSquareSummary, keep: bool) -> pulls.ChiSquareSummary:
    return summary if keep else summary._replace(per_ndf=np.zeros(0))


class _FigureColumns:
    """The columns of a figure of several (Figures.column), each read when
    it is indexed: only one of them need be held at a time."""

    def __init__(self, figures: Figures, model: Any, name: str) -> None:
        self._figures = figures
        self._model = model
        self._name = name

    def __getitem__(self, k: int) -> np.ndarray:
        return self._figures.column(self._model, self._name, k)


def binned_chi_squares(
    values: pulls.ChiSquares, ndf: int, charges: np.ndarray, helices: Sequence[np.ndarray] | _FigureColumns
) -> dict[str, list[tuple[float, float, dict[int | None, pulls.ChiSquareSummary]]]]:
    """{variable: [(low, high, {charge: ChiSquareSummary}), ...]} of the
    seeds in each bin of BIN_EDGES of their true helix (``helices``: the
    columns |phi|, pT and R, one entry per seed each); a bin holds low <=
    value < high."""
    binned = {}
    for column, (name, edges) in enumerate(BIN_EDGES.items()):
        binned[name] = [
            (low, high, _by_charge(values.select(inside), ndf, charges[inside], keep=False))
            for low, high, inside in _bins_of(helices[column], edges)
        ]
    return binned


def cell_chi_squares(
    values: pulls.ChiSquares, ndf: int, helices: Sequence[np.ndarray] | _FigureColumns
) -> list[tuple[tuple[float, float], tuple[float, float], pulls.ChiSquareSummary]]:
    """[((|phi| low, high), (R low, high), ChiSquareSummary), ...] of the
    seeds of all charges in each cell of the true helix's |phi| and R, cut
    at their BIN_EDGES (``helices`` as binned_chi_squares takes them), |phi|
    row by |phi| row; a cell holds low <= value < high in each."""
    inside = [list(_bins_of(helices[list(BIN_EDGES).index(name)], BIN_EDGES[name])) for name in CELL_VARIABLES]
    return [
        ((phi_low, phi_high), (r_low, r_high), _kept(pulls.summary_of_chi_squares(values.select(phi & r), ndf), False))
        for phi_low, phi_high, phi in inside[0]
        for r_low, r_high, r in inside[1]
    ]


def _bins_of(values: np.ndarray, edges: Sequence[float]) -> Iterator[tuple[float, float, np.ndarray]]:
    """(low, high, which of ``values`` lie in [low, high)) of each bin between ``edges``, in turn."""
    for low, high in itertools.pairwise(edges):
        yield low, high, (values >= low) & (values < high)


def _cell(statistics: pulls.Statistics) -> str:
    return pulls.format_with_error(statistics.mean, statistics.mean_error)


def _jacobian_fact(run: SeededRun) -> str:
    from KELM.seeds import jacobian_text

    jacobian = jacobian_of(run)
    if jacobian is None:
        return "not recorded (the seeded file and the provenance beside it carry no configuration)"
    return f"{jacobian_text(jacobian)}, as {run.recorded_in or 'the seeded file'} records"


def _table(header: Sequence[str], rows: Sequence[Sequence[str]]) -> list[str]:
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    return ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in [header, *rows]]


def _chi_square_text(summary: pulls.ChiSquareSummary) -> str:
    return pulls.format_with_error(summary.mean, summary.mean_error, signed=False)


def _charge_word(charge: int | None) -> str:
    return "all" if charge is None else f"{charge:+d}"


def _chi_square_lines(validation: Validation) -> list[str]:
    """The table of the full-covariance chi-square / ndf by track model and
    charge, beside that of the tracks' own fit against their true fit
    parameters, or nothing when no seed has one."""
    header = (
        "model",
        "charge",
        "seeds",
        "chi2/ndf (full covariance)",
        "track fit chi2/ndf",
        "above 99% quantile",
        "left out",
    )
    rows = []
    for model, by_charge in validation.chi_squares.items():
        for charge, summary in by_charge.items():
            if not summary.seeds:
                continue
            rows.append(
                (
                    model.name,
                    _charge_word(charge),
                    str(summary.seeds),
                    _chi_square_text(summary),
                    _chi_square_text(validation.fit_chi_squares[model][charge]),
                    f"{100 * summary.tail_fraction:.1f}%",
                    str(summary.left_out),
                )
            )
    return ["", *_table(header, rows)] if rows else []


def _range_text(name: str, low: float, high: float) -> str:
    return f">= {low:g}" if math.isinf(high) else f"{low:g}-{high:.3g}" if name == "abs_phi" else f"{low:g}-{high:g}"


def _bin_lines(validation: Validation) -> list[str]:
    """The table of the seeds' chi-square / ndf in bins of the true helix,
    all charges and each charge, or nothing when no bin holds a seed."""
    header = ("model", "binned by", "range", "seeds", "chi2/ndf", "q = +1", "q = -1")
    rows = []
    for model, binned in validation.bins.items():
        for name, bins in binned.items():
            for low, high, by_charge in bins:
                if by_charge[None].seeds == by_charge[None].left_out:
                    continue
                rows.append(
                    (
                        model.name,
                        BIN_TITLES[name],
                        _range_text(name, low, high),
                        str(by_charge[None].seeds),
                        _chi_square_text(by_charge[None]),
                        *(_chi_square_text(by_charge[q]) if q in by_charge else "-" for q in (1, -1)),
                    )
                )
    return ["", *_table(header, rows)] if rows else []


def _cell_lines(validation: Validation) -> list[str]:
    """The table of the seeds' chi-square / ndf in the |phi| x R cells of
    the true helix, all charges, only the cells that hold a seed with a
    chi-square; nothing when none does."""
    header = ("model", BIN_TITLES["abs_phi"], BIN_TITLES["r"], "seeds", "chi2/ndf")
    rows = [
        (
            model.name,
            _range_text("abs_phi", *phi),
            _range_text("r", *r),
            str(summary.seeds),
            _chi_square_text(summary),
        )
        for model, cells in validation.cells.items()
        for phi, r, summary in cells
        if summary.seeds > summary.left_out
    ]
    return ["", *_table(header, rows)] if rows else []


def _left_out_notes(validation: Validation) -> list[str]:
    """A note per track model whose seeds' chi-square leaves some out:
    how many, why, and how many of them are flagged."""
    from KELM.tool import plural

    notes = []
    for model, by_charge in validation.chi_squares.items():
        summary = by_charge[None]
        if not summary.left_out:
            continue
        why = ", ".join(
            f"{reason} {summary.reasons[reason]}" for reason in pulls.LEFT_OUT_REASONS if summary.reasons[reason]
        )
        notes.append(
            f"note: {plural(summary.left_out, f'matched {model.name} seed')} left out of the chi-square ({why}); "
            f"{summary.reasons[pulls.FLAGGED]} of them flagged"
        )
    return notes


def report_lines(run: SeededRun, validation: Validation, units: Mapping[TrackModel, Sequence[str]]) -> list[str]:
    """The report: what was read and matched, the Jacobian of the helical
    seeds and the flagged seeds, then the table of bias and pulls of each
    track model with matched seeds, that of the full-covariance
    chi-square per track model and charge beside the tracks' own fit, and
    that of the chi-square in bins of the true helix and in its |phi| x R
    cells; ``units`` gives each track model's state units."""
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
            f"note: {plural(flagged, 'matched seed')} {'is' if flagged == 1 else 'are'} degenerate (seed_flags != 0): "
            "their pulls and chi-square are left out where they are not finite"
        )
    lines += _left_out_notes(validation)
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
    return [
        *lines,
        "",
        *_table(header, rows),
        *_chi_square_lines(validation),
        *_bin_lines(validation),
        *_cell_lines(validation),
    ]


def _number(value: float) -> float | None:
    """A figure as JSON holds it: None for NaN or an infinity."""
    return float(value) if math.isfinite(value) else None


def _chi_square_document(summary: pulls.ChiSquareSummary) -> dict[str, Any]:
    return {
        "n": summary.seeds,
        "chi2_ndf": _number(summary.mean),
        "chi2_ndf_error": _number(summary.mean_error),
        "above_99_percent": _number(summary.tail_fraction),
        "left_out": summary.left_out,
        "left_out_reasons": dict(summary.reasons),
    }


def _statistics_document(statistics: pulls.Statistics) -> dict[str, Any]:
    return {"mean": _number(statistics.mean), "mean_error": _number(statistics.mean_error)}


def report_document(run: SeededRun, validation: Validation) -> dict[str, Any]:
    """Every figure of the report as one JSON object: the counts, per track
    model its pulls by state component, its chi-square / ndf by charge
    ("+1", "-1", "all"), in bins of the true helix and in its |phi| x R
    cells ("bins_2d", helical seeds only), and the tracks' own fit;
    figures that are not finite are null."""
    from KELM.seeds import STATE_NAMES, count_flags

    flagged, flag_counts = count_flags(validation.flags)
    document: dict[str, Any] = {
        "seeded_spills": run.spills,
        "not_a_spill": len(run.unreadable),
        "spills_with_an_error_record": run.error_spills,
        "helical_jacobian": jacobian_of(run),
        "counts": dict(validation.counts),
        "flagged": flagged,
        "flags": {flag.name: count for flag, count in flag_counts.items()},
        "excluded": {model.name: by_charge[None].left_out for model, by_charge in validation.chi_squares.items()},
        "fit": {},
    }
    for model, names in STATE_NAMES.items():
        entry: dict[str, Any] = {
            _charge_word(charge): _chi_square_document(summary)
            for charge, summary in validation.chi_squares[model].items()
        }
        entry["ndf"] = len(names)
        entry["components"] = {
            name: {
                "n": summary.seeds,
                "left_out": summary.left_out,
                "bias": _statistics_document(summary.bias),
                "pull": {
                    **_statistics_document(summary.pull),
                    "rms": _number(summary.pull.width),
                    "rms_error": _number(summary.pull.width_error),
                },
                "robust_width": _number(summary.robust_pull.width),
                "robust_width_error": _number(summary.robust_pull.error),
                "beyond_3": _number(summary.tail_fraction),
            }
            for name, summary in zip(names, validation.summaries[model])
        }
        entry["bins"] = {
            name: [
                {
                    "low": low,
                    "high": _number(high),
                    **dict(_chi_square_document(by_charge[None]).items()),
                    **{_charge_word(q): _chi_square_document(by_charge[q]) for q in (1, -1) if q in by_charge},
                }
                for low, high, by_charge in bins
            ]
            for name, bins in validation.bins[model].items()
        }
        if validation.cells[model]:
            entry["bins_2d"] = {
                "_".join(CELL_VARIABLES): [
                    {
                        **{name: [low, _number(high)] for name, (low, high) in zip(CELL_VARIABLES, (phi, r))},
                        **_chi_square_document(summary),
                    }
                    for phi, r, summary in validation.cells[model]
                ]
            }
        document[model.name] = entry
        document["fit"][model.name] = {
            **_chi_square_document(validation.fit_chi_squares[model][None]),
            **{
                _charge_word(q): _chi_square_document(summary)
                for q, summary in validation.fit_chi_squares[model].items()
                if q is not None
            },
        }
    return document
