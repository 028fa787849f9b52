"""kelm-seed validate end to end: generate -> seed -> validate, as a user runs
them. The generator's tracks scatter around the truth by their own fit
covariance, so every seed component whose covariance the seed formulas
propagate honestly has pulls of mean 0 and width 1. With the seed
convention (the default), the px and py rows of the seed's Jacobian take
K = +q c B in the radius column where dP/dR is -q c B: their pulls have the
width that the honest propagation of the same fit covariance predicts
instead, and the full-covariance chi-square / ndf is far above 1. With
"helical_jacobian": "derivative" every component is honest and the
chi-square / ndf is near 1 for both charges."""

import gzip
import json
import math
import os
import re
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import KELM
from KELM.seeds import JACOBIAN_TEXTS
from KELM.validation import truth

# Nearly every test reads the runs of one module fixture: they stay on one
# xdist worker.
pytestmark = pytest.mark.xdist_group("validate_runs")

COMMAND = [sys.executable, "-m", "KELM.seed"]
SPILLS = 300

REVERSED_AND_UNEQUAL = [
    {"tracker_number": 0, "seed_distance": 900.0, "axial_field": -2.0},
    {"tracker_number": 1, "seed_distance": 1300.0, "axial_field": 4.0},
]
CONFIGS = {
    "defaults": None,
    "reversed and unequal fields": {"trackers": REVERSED_AND_UNEQUAL},
    "derivative": {"helical_jacobian": "derivative", "trackers": REVERSED_AND_UNEQUAL},
}
HELICAL_NAMES = ("x", "px", "y", "py", "q/pz")
STRAIGHT_NAMES = ("x", "dx/dz", "y", "dy/dz")
# Helical components whose Jacobian row carries the seed convention.
CONVENTION = ("px", "py")


def jacobian(config):
    return (config or {}).get("helical_jacobian", "convention")


def honest(config):
    """The components whose seed covariance is the honest propagation of
    the fit's, by model."""
    helical = HELICAL_NAMES if jacobian(config) == "derivative" else ("x", "y", "q/pz")
    return {"helical": helical, "straight": STRAIGHT_NAMES}


# Agreement within this many standard errors.
SIGMAS = 4


def start(*args):
    return subprocess.Popen([*COMMAND, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(process, expect=0):
    stdout, stderr = process.communicate(timeout=300)
    result = subprocess.CompletedProcess(process.args, process.returncode, stdout.decode(), stderr.decode())
    assert expect is None or result.returncode == expect, result.stderr
    return result


def number_with_error(text):
    """(value, error) of "v ± e" or "(v ± e)e-06", a unit after it or not."""
    found = re.fullmatch(r"\(?([-+]?[0-9.na]+) ± ([0-9.na]+)\)?(e[-+][0-9]+)?( .*)?", text.strip())
    assert found, text
    scale = float("1" + found.group(3)) if found.group(3) else 1.0
    return float(found.group(1)) * scale, float(found.group(2)) * scale


def report(stdout):
    """(counts by label, pull table rows by (model, component), chi-square
    table rows by (model, charge)) of validate's report: blocks of lines
    apart from each other by a blank line."""
    blocks = [block.splitlines() for block in stdout.split("\n\n")]
    counts = {}
    for line in blocks[0]:
        if not line.startswith("note: "):
            label, value = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            counts[label] = value

    def table_rows(block):
        return [re.split(r"\s{2,}", line.strip()) for line in block[1:] if line.startswith(("helical", "straight"))]

    rows, chi_squares = {}, {}
    for model, name, seeds, bias, mean, rms, robust, _tails, left_out in table_rows(
        blocks[1] if len(blocks) > 1 else []
    ):
        rows[model, name] = {
            "seeds": int(seeds),
            "bias": number_with_error(bias),
            "mean": number_with_error(mean),
            "width": number_with_error(rms),
            "robust": number_with_error(robust),
            "left out": int(left_out),
        }
    for model, charge, seeds, chi_square, fit, above, left_out in table_rows(blocks[2] if len(blocks) > 2 else []):
        chi_squares[model, charge] = {
            "seeds": int(seeds),
            "chi2/ndf": number_with_error(chi_square),
            "fit chi2/ndf": number_with_error(fit),
            "above": float(above.rstrip("%")) / 100,
            "left out": int(left_out),
        }
    return counts, rows, chi_squares


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("validate")


@pytest.fixture(scope="module")
def runs(folder):
    """Per configuration: (config, generated spills, truth, seeded spills,
    validate's stdout), the runs of all configurations side by side."""
    paths = {}
    for number, (name, config) in enumerate(CONFIGS.items()):
        case = folder / f"config-{number}"
        case.mkdir()
        config_args = []
        if config is not None:
            (case / "config.json").write_text(json.dumps(config))
            config_args = ["--config", case / "config.json"]
        paths[name] = case, config_args
    stage = {
        name: start("generate", "-o", case / "run.jsonl", "--spills", SPILLS, "--seed", 17, *args)
        for name, (case, args) in paths.items()
    }
    for process in stage.values():
        finish(process)
    stage = {
        name: start(case / "run.jsonl", "-o", case / "seeded.jsonl", *args) for name, (case, args) in paths.items()
    }
    for process in stage.values():
        finish(process)
    stage = {
        name: start("validate", case / "seeded.jsonl", case / "run.truth.jsonl", "--plot", case / "pulls.png")
        for name, (case, _) in paths.items()
    }
    return {
        name: (
            CONFIGS[name],
            case / "run.jsonl",
            case / "run.truth.jsonl",
            case / "seeded.jsonl",
            finish(stage[name]).stdout,
        )
        for name, (case, _) in paths.items()
    }


SEED_ADDRESS = re.compile(r"#/recon_events/(\d+)/sci_fi_event/(helical_tracks|straight_tracks)/(\d+)")


def matched_seeds(seeded, truth_path):
    """(seed document, its track document, its truth record) of every seed,
    matched through the seed's own track address."""
    _, records = truth.read_truth(truth_path)
    by_key = {truth.track_key(record): record for record in records}
    for line in Path(seeded).read_text().splitlines():
        spill = json.loads(line)
        for event in spill["recon_events"] or []:
            for seed in (event.get("sci_fi_event") or {}).get("seeds") or []:
                found = SEED_ADDRESS.fullmatch(seed["pr_track"])
                place = (int(found.group(1)), found.group(2), int(found.group(3)))
                track = spill["recon_events"][place[0]]["sci_fi_event"][place[1]][place[2]]
                yield seed, track, by_key[(spill["run_number"], spill["spill_number"], *place)]


def honest_helical_jacobian(track, seed_distance, field):
    """d(x, px, y, py, q/pz) / d(centre x, centre y, R, c0, m) of the helix
    that the generator describes: px = -P sin(phi), py = P cos(phi),
    q/pz = q m / P, with P = -q c B R."""
    q, R, m, c0 = track["charge"], track["radius"], track["sz_slope"], track["sz_intercept"]
    cB = KELM.Units.kSpeedOfLight * KELM.Units.kTesla * field
    P, dP_dR = -q * cB * R, -q * cB
    s = c0 + m * seed_distance
    sin, cos = math.sin(s / R), math.cos(s / R)
    dphi = np.array([-s / R**2, 1 / R, seed_distance / R])  # by R, c0, m
    return np.array(
        [
            [1, 0, cos - R * sin * dphi[0], -R * sin * dphi[1], -R * sin * dphi[2]],
            [0, 0, *(-dP_dR * sin - P * cos * dphi[0], -P * cos * dphi[1], -P * cos * dphi[2])],
            [0, 1, sin + R * cos * dphi[0], R * cos * dphi[1], R * cos * dphi[2]],
            [0, 0, *(dP_dR * cos - P * sin * dphi[0], -P * sin * dphi[1], -P * sin * dphi[2])],
            [0, 0, -q * m * dP_dR / P**2, 0, q / P],
        ]
    )


def pulls_from_files(config, seeded, truth_path):
    """What the test finds on its own, per model: residuals, the seeds'
    sigmas, for helical seeds the sigmas of the honest propagation, and
    each seed's chi-square / ndf r^T V^-1 r / n with its true charge."""
    fields = {
        t["tracker_number"]: (t["seed_distance"], t["axial_field"])
        for t in json.loads(KELM.resolved_configuration(json.dumps(config or {})))["trackers"]
    }
    found = {"helical": ([], [], [], [], []), "straight": ([], [], [], [], [])}
    for seed, track, record in matched_seeds(seeded, truth_path):
        n = len(seed["state_vector"])
        model = "helical" if seed["track_model"] == int(KELM.TrackModel.helical) else "straight"
        residuals, sigmas, honest_sigmas, chi_squares, charges = found[model]
        residual = np.subtract(seed["state_vector"], record["state"])
        covariance = np.reshape(seed["covariance"], (n, n))
        residuals.append(residual)
        sigmas.append(np.sqrt(np.diag(covariance)))
        chi_squares.append(residual @ np.linalg.solve(covariance, residual) / n)
        charges.append(record.get("charge", 0))
        if model == "helical":
            e = track["fit_covariance"]
            fit = np.zeros((5, 5))
            fit[:3, :3] = np.reshape(e[:9], (3, 3))
            fit[3:, 3:] = np.reshape(e[9:], (2, 2))
            honest_jacobian = honest_helical_jacobian(track, *fields[track["tracker_number"]])
            honest_sigmas.append(np.sqrt(np.diag(honest_jacobian @ fit @ honest_jacobian.T)))
    return {model: tuple(np.array(part) for part in parts) for model, parts in found.items()}


def compatible(value_error, expected):
    value, error = value_error
    return abs(value - expected) < SIGMAS * error


@pytest.mark.parametrize("config", CONFIGS)
def test_every_seed_matches_its_true_track(runs, config):
    _, _, truth_path, _, stdout = runs[config]
    counts, _, _ = report(stdout)
    _, records = truth.read_truth(truth_path)
    lists = [record["track_list"] for record in records]
    assert counts["true tracks"] == str(len(records))
    assert counts["matched helical seeds"] == str(lists.count(truth.HELICAL_LIST))
    assert counts["matched straight seeds"] == str(lists.count(truth.STRAIGHT_LIST))
    for label in (
        "seeds of another model",
        "seeds without a track",
        "seeds without truth",
        "seeds unlike their truth",
        "truths without seed",
        "truths with several seeds",
        "flagged matched seeds",
    ):
        assert counts[label] == "0", label
    # JSON lines record their configuration in the provenance beside them.
    assert counts["helical Jacobian"] == (
        f"{jacobian(CONFIGS[config])} ({JACOBIAN_TEXTS[jacobian(CONFIGS[config])]}), as the provenance beside it "
        f"({truth_path.parent / 'seeded.jsonl.provenance.json'}) records"
    )


@pytest.mark.parametrize("config", CONFIGS)
def test_honestly_propagated_components_have_unit_pulls_and_no_bias(runs, config):
    _, _, _, _, stdout = runs[config]
    _, rows, _ = report(stdout)
    for model, names in honest(CONFIGS[config]).items():
        for name in names:
            row = rows[model, name]
            assert row["seeds"] > 300 and row["left out"] == 0
            assert compatible(row["bias"], 0.0), (model, name, row)
            assert compatible(row["mean"], 0.0), (model, name, row)
            assert compatible(row["width"], 1.0), (model, name, row)
            assert compatible(row["robust"], 1.0), (model, name, row)


@pytest.mark.parametrize("config", CONFIGS)
def test_table_agrees_with_pulls_found_through_the_track_addresses(runs, config):
    # The test matches through the seeds' own JSON addresses, the tool
    # through the seed table: both must find the same pulls.
    settings, _, truth_path, seeded, stdout = runs[config]
    _, rows, _ = report(stdout)
    found = pulls_from_files(settings, seeded, truth_path)
    for model, names in (("helical", HELICAL_NAMES), ("straight", STRAIGHT_NAMES)):
        residuals, sigmas, _, _, _ = found[model]
        pulls = residuals / sigmas
        for k, name in enumerate(names):
            row = rows[model, name]
            assert row["seeds"] == len(pulls)
            low, high = np.quantile(
                pulls[:, k], [0.5 * math.erfc(1 / math.sqrt(2)), 0.5 * math.erfc(-1 / math.sqrt(2))]
            )
            for key, value in (
                ("mean", pulls[:, k].mean()),
                ("width", pulls[:, k].std(ddof=1)),
                ("robust", 0.5 * (high - low)),
                ("bias", residuals[:, k].mean()),
            ):
                printed, error = row[key]
                assert abs(printed - value) <= 0.1 * error, (model, name, key)


@pytest.mark.parametrize("config", CONFIGS)
def test_chi_square_table_agrees_with_the_chi_square_found_from_the_files(runs, config):
    settings, _, truth_path, seeded, stdout = runs[config]
    _, _, chi_squares = report(stdout)
    found = pulls_from_files(settings, seeded, truth_path)
    expected_rows = []
    for model in ("helical", "straight"):
        _, _, _, values, charges = found[model]
        groups = [("+1", charges == 1), ("-1", charges == -1)] if model == "helical" else []
        for charge, selected in [*groups, ("all", np.ones(len(values), dtype=bool))]:
            expected_rows.append((model, charge))
            row = chi_squares[model, charge]
            assert row["seeds"] == selected.sum() and row["left out"] == 0
            printed, error = row["chi2/ndf"]
            assert abs(printed - values[selected].mean()) <= 0.1 * error, (model, charge)
    assert list(chi_squares) == expected_rows


@pytest.mark.parametrize("config", CONFIGS)
def test_chi_square_is_near_one_for_honest_seeds_and_far_above_it_for_the_convention(runs, config):
    _, _, _, _, stdout = runs[config]
    _, _, chi_squares = report(stdout)
    straight = chi_squares["straight", "all"]
    assert compatible(straight["chi2/ndf"], 1.0) and straight["above"] < 0.03
    for charge in ("+1", "-1"):
        value, error = chi_squares["helical", charge]["chi2/ndf"]
        if jacobian(CONFIGS[config]) == "derivative":
            # The excess over 1 comes from the helix's phase non-linearity.
            assert 0.9 < value < 1.15, (charge, value, error)
        else:
            assert value > 10, (charge, value, error)


@pytest.mark.parametrize("config", CONFIGS)
def test_px_and_py_pulls_have_the_width_the_seed_convention_gives(runs, config):
    # Divided by the honestly propagated sigma, px and py pull with width 1:
    # the generator is right. Divided by the seed's own sigma, the width is
    # the root mean square of honest / seed sigma over the seeds.
    settings, _, truth_path, seeded, stdout = runs[config]
    _, rows, _ = report(stdout)
    residuals, sigmas, honest_sigmas, _, _ = pulls_from_files(settings, seeded, truth_path)["helical"]
    for name in CONVENTION:
        k = HELICAL_NAMES.index(name)
        honest_pulls = residuals[:, k] / honest_sigmas[:, k]
        n = len(honest_pulls)
        assert abs(honest_pulls.std(ddof=1) - 1.0) < SIGMAS / math.sqrt(2 * n), name
        assert abs(honest_pulls.mean()) < SIGMAS / math.sqrt(n), name
        if jacobian(settings) == "convention":
            predicted = math.sqrt(np.mean((honest_sigmas[:, k] / sigmas[:, k]) ** 2))
            assert compatible(rows["helical", name]["width"], predicted), (name, rows["helical", name], predicted)
    for name in honest(settings)["helical"]:
        k = HELICAL_NAMES.index(name)
        np.testing.assert_allclose(honest_sigmas[:, k], sigmas[:, k], rtol=1e-6)


@pytest.mark.parametrize("config", ["defaults", "derivative"])
def test_a_root_file_gives_the_same_report_and_names_its_jacobian(runs, config):
    settings, spills, truth_path, seeded, stdout = runs[config]
    root_file = seeded.with_suffix(".root")
    finish(start(spills, "-o", root_file, *(["--config", seeded.parent / "config.json"] if settings else [])))
    # Read by two workers, a range of entries each piece.
    from_root = finish(start("validate", root_file, truth_path, "--jobs", 2)).stdout.splitlines()
    from_json = stdout.replace(f"plotted the pulls to {seeded.parent / 'pulls.png'}\n", "").splitlines()
    named = [i for i, line in enumerate(from_root) if line.startswith("helical Jacobian")]
    assert len(named) == 1
    assert from_root[named[0]].endswith(
        f"{jacobian(settings)} ({JACOBIAN_TEXTS[jacobian(settings)]}), as the seeded file records"
    )
    assert from_json[named[0]].startswith("helical Jacobian") and "as the provenance beside it" in from_json[named[0]]
    del from_root[named[0]], from_json[named[0]]
    assert from_root == from_json


def test_unmatched_seeds_and_truths_are_counted(runs, folder):
    _, _, truth_path, seeded, _ = runs["defaults"]
    spills = [json.loads(line) for line in seeded.read_text().splitlines()]
    with_seeds = [s for s in spills if any((e.get("sci_fi_event") or {}).get("seeds") for e in s["recon_events"])]
    kept_without_truth, dropped = with_seeds[3], with_seeds[5]
    header, records = truth.read_truth(truth_path)

    def number(spill):
        return spill["spill_number"]

    seeded_lines = [line for line, s in zip(seeded.read_text().splitlines(), spills) if number(s) != number(dropped)]
    seeded_lines.insert(2, "not a spill {")
    partial_seeded, partial_truth = folder / "partial-seeded.jsonl", folder / "partial.truth.jsonl"
    partial_seeded.write_text("\n".join(seeded_lines) + "\n")
    kept_records = [r for r in records if r["spill_number"] != number(kept_without_truth)]
    partial_truth.write_text("".join(json.dumps(r) + "\n" for r in [header, *kept_records]))

    result = finish(start("validate", partial_seeded, partial_truth))
    counts, rows, _ = report(result.stdout)

    def seeds_in(spill):
        return sum(len((e.get("sci_fi_event") or {}).get("seeds") or []) for e in spill["recon_events"])

    assert counts["seeded spills"].startswith(f"{len(spills)} (1 not a spill, ")
    assert counts["seeds without truth"] == str(seeds_in(kept_without_truth))
    assert counts["truths without seed"] == str(sum(r["spill_number"] == number(dropped) for r in kept_records))
    total = sum(seeds_in(s) for s in spills)
    matched = int(counts["matched helical seeds"]) + int(counts["matched straight seeds"])
    assert matched == total - seeds_in(dropped) - seeds_in(kept_without_truth)
    assert rows["helical", "x"]["seeds"] == int(counts["matched helical seeds"])


def test_flagged_seeds_are_counted_with_a_note(runs, folder):
    # Two helical tracks of the generated spills lose their charge before
    # seeding: their seeds are built, flagged, and matched as before.
    _, spills, truth_path, _, _ = runs["defaults"]
    docs = [json.loads(line) for line in spills.read_text().splitlines()]
    emptied = 0
    for doc in docs:
        for event in doc.get("recon_events") or []:
            for track in (event.get("sci_fi_event") or {}).get("helical_tracks") or []:
                if emptied < 2:
                    track["charge"] = 0
                    emptied += 1
    degenerate, seeded = folder / "degenerate.jsonl", folder / "degenerate-seeded.jsonl"
    degenerate.write_text("".join(json.dumps(doc) + "\n" for doc in docs))
    finish(start(degenerate, "-o", seeded))
    result = finish(start("validate", seeded, truth_path))
    counts, rows, chi_squares = report(result.stdout)
    assert counts["flagged matched seeds"] == (
        "2 (zero charge 2, |charge| ≠ 1 2, non-finite covariance 2, covariance not positive definite 2)"
    )
    assert "note: 2 matched seeds are degenerate (seed_flags != 0)" in result.stdout
    assert chi_squares["helical", "all"]["left out"] == 2
    assert (
        "note: 2 matched helical seeds left out of the chi-square (covariance not finite 2); 2 of them flagged"
        in result.stdout
    )
    # Without charge P = 0: the px, py and q/pz rows of the covariance are
    # zero or NaN, the x and y rows do not depend on the charge.
    assert [rows["helical", name]["left out"] for name in HELICAL_NAMES] == [0, 2, 0, 2, 2]


def png_size(path):
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def test_plot_is_a_page_of_pull_histograms(runs):
    from KELM.validation import pullplot

    for _, _, _, seeded, stdout in runs.values():
        page = seeded.parent / "pulls.png"
        assert f"plotted the pulls to {page}" in stdout
        width, height = png_size(page)
        # Five pulls and a chi-square per row, a row of the helical
        # chi-square in bins, a foot line; the canvas keeps a few pixels
        # for its frame.
        assert width == pytest.approx(6 * pullplot.PAD_SIZE[0], rel=0.05)
        assert height == pytest.approx(3 * pullplot.PAD_SIZE[1] / (1 - pullplot.FOOT_HEIGHT), rel=0.05)
        assert page.stat().st_size > 30_000
        assert not [p for p in page.parent.iterdir() if p.name.startswith(".")]


@pytest.mark.parametrize("flags, drawn", [(["--progress"], True), (["--progress", "-q"], False)])
def test_progress_bar_on_request_and_never_when_quiet(runs, flags, drawn):
    _, _, truth_path, seeded, stdout = runs["defaults"]
    result = finish(start("validate", seeded, truth_path, *flags))
    assert ("\r[" in result.stderr) == drawn
    assert result.stdout == stdout.replace(f"plotted the pulls to {seeded.parent / 'pulls.png'}\n", "")


# Runs that cannot be done: arguments from (folder, seeded, truth, generated),
# and a text of the one-line message.
REFUSED = {
    "truth is a spill file": (lambda d, s, t, g: [s, s], "not a truth file"),
    "truth and seeded swapped": (lambda d, s, t, g: [t, s], "give the seeded spills first, then their truth"),
    "missing seeded file": (lambda d, s, t, g: [d / "absent.jsonl", t], "absent.jsonl"),
    "missing truth file": (lambda d, s, t, g: [s, d / "absent.truth.jsonl"], "absent.truth.jsonl"),
    "spills not seeded": (lambda d, s, t, g: [g, t], "matches a track of"),
    "plot not an image": (lambda d, s, t, g: [s, t, "--plot", d / "pulls.txt"], "pulls.txt"),
    "plot in a missing folder": (lambda d, s, t, g: [s, t, "--plot", d / "no" / "pulls.png"], "no such folder"),
}


@pytest.fixture(scope="module")
def refused(runs, folder):
    _, generated, truth_path, seeded, _ = runs["defaults"]
    started = {
        name: start("validate", *make_args(folder, seeded, truth_path, generated))
        for name, (make_args, _) in REFUSED.items()
    }
    return {name: finish(process, expect=None) for name, process in started.items()}


@pytest.mark.parametrize("name", REFUSED)
def test_run_that_cannot_be_done_is_one_line_and_exit_2(refused, name):
    result = refused[name]
    assert result.returncode == 2, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelm-seed: ") and REFUSED[name][1] in lines[0], result.stderr
    assert "pull RMS" not in result.stdout


def test_swapped_root_file_and_gzip_truth(runs, folder):
    # A ROOT file given as the truth says so; a gzip truth file gives the
    # report of the plain one.
    _settings, spills, truth_path, seeded, stdout = runs["defaults"]
    root_file = folder / "swapped-seeded.root"
    finish(start(spills, "-o", root_file))
    swapped = finish(start("validate", truth_path, root_file), expect=2)
    assert swapped.stderr.count("\n") == 1 and "codec" not in swapped.stderr
    assert "a ROOT file" in swapped.stderr and "give the seeded spills first, then their truth" in swapped.stderr
    compressed = folder / "run.truth.jsonl.gz"
    compressed.write_bytes(gzip.compress(truth_path.read_bytes()))
    from_gzip = finish(start("validate", seeded, compressed)).stdout
    assert from_gzip == stdout.replace(f"plotted the pulls to {seeded.parent / 'pulls.png'}\n", "")


def true_phase(record, trackers):
    """(|phi|, pT, R) of a helical truth record's helix."""
    distance, field = trackers[record["tracker_number"]]
    helix = record["helix"]
    phase = abs((helix["sz_intercept"] + helix["sz_slope"] * distance) / helix["radius"])
    pt = KELM.Units.kSpeedOfLight * KELM.Units.kTesla * abs(field) * helix["radius"]
    return phase, pt, helix["radius"]


def helical_fit_covariance(e, between=True):
    """The 5x5 fit covariance of a helical track: its circle and s-z
    blocks, and (``between``) the block between them if it carries one."""
    covariance = np.zeros((5, 5))
    covariance[:3, :3] = np.reshape(e[:9], (3, 3))
    covariance[3:, 3:] = np.reshape(e[9:13], (2, 2))
    if between and len(e) == 19:
        covariance[:3, 3:] = np.reshape(e[13:], (3, 2))
        covariance[3:, :3] = covariance[:3, 3:].T
    return covariance


def fit_chi_squares_from_files(config, seeded, truth_path, between=True):
    """Each matched seed's track fit chi-square / ndf against its record's
    true helix or line, with the true charge and helix, by model; a helical
    track's covariance with the block between its circle and s-z fits when
    it carries one (and ``between``)."""
    trackers = {
        t["tracker_number"]: (t["seed_distance"], t["axial_field"])
        for t in json.loads(KELM.resolved_configuration(json.dumps(config or {})))["trackers"]
    }
    found = {"helical": [], "straight": []}
    for seed, track, record in matched_seeds(seeded, truth_path):
        e = track["fit_covariance"]
        if "helix" in record:
            distance = trackers[record["tracker_number"]][0]
            R, c0, m = track["radius"], track["sz_intercept"], track["sz_slope"]
            phi = (c0 + m * distance) / R
            fit = [track["position"]["x"] - R * math.cos(phi), track["position"]["y"] - R * math.sin(phi), R, c0, m]
            true = [record["helix"][k] for k in ("centre_x", "centre_y", "radius", "sz_intercept", "sz_slope")]
            covariance = helical_fit_covariance(e, between)
            model = "helical"
        else:
            p = track["momentum"]
            fit = [track["position"]["x"], p["x"] / p["z"], track["position"]["y"], p["y"] / p["z"]]
            true = [record["line"][k] for k in ("x", "dx_dz", "y", "dy_dz")]
            covariance = np.zeros((4, 4))
            covariance[:2, :2] = np.reshape(e[:4], (2, 2))
            covariance[2:, 2:] = np.reshape(e[4:], (2, 2))
            model = "straight"
        r = np.subtract(fit, true)
        n = len(r)
        seed_r = np.subtract(seed["state_vector"], record["state"])
        seed_chi2 = seed_r @ np.linalg.solve(np.reshape(seed["covariance"], (n, n)), seed_r) / n
        helix = true_phase(record, trackers) if model == "helical" else None
        found[model].append((r @ np.linalg.solve(covariance, r) / n, record.get("charge", 0), helix, seed_chi2))
    return found


@pytest.fixture(scope="module")
def json_reports(runs, folder):
    """validate --json of each configuration, with its stdout."""
    reports = {}
    started = {}
    for name, (_, _, truth_path, seeded, _) in runs.items():
        path = folder / f"report-{len(started)}.json"
        started[name] = (path, start("validate", seeded, truth_path, "--json", path, "--jobs", 2))
    for name, (path, process) in started.items():
        stdout = finish(process).stdout
        reports[name] = (json.loads(path.read_text()), stdout)
    return reports


@pytest.mark.parametrize("config", CONFIGS)
def test_track_fit_chi_square_is_that_of_the_fit_against_the_true_parameters(runs, json_reports, config):
    # The generator draws each track's fit around the truth from its own
    # covariance: the fit's chi-square / ndf is 1 within its error, and
    # equals what the test finds from the files seed by seed.
    settings, _, truth_path, seeded, stdout = runs[config]
    document, json_stdout = json_reports[config]
    assert json_stdout == stdout.replace(f"plotted the pulls to {seeded.parent / 'pulls.png'}\n", "")
    _, _, chi_squares = report(stdout)
    found = fit_chi_squares_from_files(settings, seeded, truth_path)
    for model in ("helical", "straight"):
        values = np.array([v for v, _, _, _ in found[model]])
        charges = np.array([q for _, q, _, _ in found[model]])
        groups = [("+1", charges == 1), ("-1", charges == -1)] if model == "helical" else []
        for charge, selected in [*groups, ("all", np.ones(len(values), dtype=bool))]:
            printed, error = chi_squares[model, charge]["fit chi2/ndf"]
            assert abs(printed - values[selected].mean()) <= 0.1 * error, (model, charge)
            assert compatible((printed, error), 1.0), (model, charge, printed, error)
            entry = document["fit"][model] if charge == "all" else document["fit"][model][charge]
            assert entry["n"] == selected.sum() and entry["chi2_ndf"] == pytest.approx(values[selected].mean())
    # A straight seed is its track's fit: the two chi-squares are one.
    assert chi_squares["straight", "all"]["fit chi2/ndf"] == chi_squares["straight", "all"]["chi2/ndf"]


@pytest.fixture(scope="module")
def hits_run(folder):
    """(seeded spills, truth, validate's JSON report) of a run fitted from
    simulated hits, whose helical tracks carry 19 values."""
    case = folder / "hits"
    case.mkdir()
    finish(start("generate", "--hits", "-o", case / "run.jsonl", "--spills", SPILLS, "--seed", 23))
    finish(start(case / "run.jsonl", "-o", case / "seeded.jsonl"))
    finish(start("validate", case / "seeded.jsonl", case / "run.truth.jsonl", "--json", case / "report.json"))
    return case / "seeded.jsonl", case / "run.truth.jsonl", json.loads((case / "report.json").read_text())


def test_track_fit_chi_square_takes_the_whole_covariance_of_a_track_that_carries_it(hits_run):
    # Seed by seed the chi-square of the whole covariance differs from that
    # of the two blocks alone (their means agree only on average).
    seeded, truth_path, document = hits_run
    whole, blocks = (
        np.array([v for v, _, _, _ in fit_chi_squares_from_files(None, seeded, truth_path, between)["helical"]])
        for between in (True, False)
    )
    assert len(whole) > 500
    assert document["fit"]["helical"]["chi2_ndf"] == pytest.approx(whole.mean(), rel=1e-9)
    assert abs(whole.mean() - blocks.mean()) > 1e-4


@pytest.mark.parametrize("config", CONFIGS)
def test_json_report_holds_the_figures_of_the_tables(runs, json_reports, config):
    settings, _, _truth_path, _seeded, stdout = runs[config]
    document, _ = json_reports[config]
    counts, rows, chi_squares = report(stdout)
    assert document["counts"]["matched helical seeds"] == int(counts["matched helical seeds"])
    assert document["flagged"] == 0 and document["excluded"] == {"helical": 0, "straight": 0}
    assert document["helical_jacobian"] == jacobian(settings)
    for (model, charge), row in chi_squares.items():
        entry = document[model][charge]
        assert entry["n"] == row["seeds"]
        assert abs(entry["chi2_ndf"] - row["chi2/ndf"][0]) <= 0.6 * row["chi2/ndf"][1] / 10
        assert entry["chi2_ndf_error"] == pytest.approx(row["chi2/ndf"][1], rel=0.06)
    for (model, name), row in rows.items():
        component = document[model]["components"][name]
        assert component["n"] == row["seeds"] and component["left_out"] == row["left out"]
        assert component["pull"]["rms"] == pytest.approx(row["width"][0], abs=row["width"][1] / 10 + 1e-12)
        assert component["robust_width"] == pytest.approx(row["robust"][0], abs=row["robust"][1] / 10 + 1e-12)


@pytest.mark.parametrize("config", ["defaults", "derivative"])
def test_chi_square_in_bins_of_the_true_helix(runs, json_reports, config):
    # Each seed falls in the bin of its true helix: the counts add up to the
    # matched seeds, and each bin's chi-square / ndf is the mean of its
    # seeds' as the test finds them from the files.
    from KELM.validation import compare

    settings, _, truth_path, seeded, _ = runs[config]
    document, _ = json_reports[config]
    found = fit_chi_squares_from_files(settings, seeded, truth_path)["helical"]
    helices = np.array([helix for _, _, helix, _ in found])
    seed_chi2 = np.array([value for _, _, _, value in found])
    charges = np.array([q for _, q, _, _ in found])
    assert document["straight"]["bins"] == {}
    for column, name in enumerate(("abs_phi", "pt", "r")):
        bins = document["helical"]["bins"][name]
        edges = compare.BIN_EDGES[name]
        assert [b["low"] for b in bins] == list(edges[:-1])
        assert sum(b["n"] for b in bins) == len(found)
        for b in bins:
            high = math.inf if b["high"] is None else b["high"]
            inside = (helices[:, column] >= b["low"]) & (helices[:, column] < high)
            assert b["n"] == inside.sum(), (name, b)
            if inside.any():
                assert b["chi2_ndf"] == pytest.approx(seed_chi2[inside].mean(), rel=1e-9)
                for charge in (1, -1):
                    chosen = inside & (charges == charge)
                    if chosen.any():
                        assert b[f"{charge:+d}"]["chi2_ndf"] == pytest.approx(seed_chi2[chosen].mean(), rel=1e-9)
    if jacobian(settings) == "derivative":
        # Honest seeds: near 1 in every bin with enough seeds.
        for bins in document["helical"]["bins"].values():
            for b in bins:
                if b["n"] >= 100:
                    assert abs(b["chi2_ndf"] - 1.0) < max(5 * b["chi2_ndf_error"], 0.1), b


def cell_table(stdout):
    """{(|phi| range, R range): (seeds, (chi2/ndf, error))} of the last
    table of validate's report, that of the |phi| x R cells."""
    block = stdout.rstrip("\n").split("\n\n")[-1].splitlines()
    assert re.split(r"\s{2,}", block[0]) == ["model", "|phi|", "R (mm)", "seeds", "chi2/ndf"], block[0]
    # A line of what was plotted may follow the table.
    rows = [re.split(r"\s{2,}", line.strip()) for line in block[1:] if not line.startswith("plotted ")]
    assert all(row[0] == "helical" for row in rows), rows
    return {(phi, r): (int(seeds), number_with_error(value)) for _, phi, r, seeds, value in rows}


@pytest.mark.parametrize("config", ["defaults", "derivative"])
def test_chi_square_in_cells_of_the_true_phi_and_radius(runs, json_reports, config):
    # Each seed falls in the cell of its true |phi| and R: a cell's count and
    # chi-square / ndf are those the test finds from the files, a row of
    # cells adds up to its one-dimensional bin, and the table shows the
    # cells that hold seeds, with the figures of the JSON report.
    from KELM.validation import compare

    settings, _, truth_path, seeded, stdout = runs[config]
    document, _ = json_reports[config]
    found = fit_chi_squares_from_files(settings, seeded, truth_path)["helical"]
    helices = np.array([helix for _, _, helix, _ in found])
    seed_chi2 = np.array([value for _, _, _, value in found])
    assert "bins_2d" not in document["straight"]
    cells = document["helical"]["bins_2d"]["abs_phi_r"]
    phi_edges, r_edges = compare.BIN_EDGES["abs_phi"], compare.BIN_EDGES["r"]
    assert [(c["abs_phi"][0], c["r"][0]) for c in cells] == [(phi, r) for phi in phi_edges[:-1] for r in r_edges[:-1]]
    shown = {}
    for cell in cells:
        (phi_low, phi_high), (r_low, r_high) = cell["abs_phi"], cell["r"]
        r_high = math.inf if r_high is None else r_high
        inside = (
            (helices[:, 0] >= phi_low)
            & (helices[:, 0] < phi_high)
            & (helices[:, 2] >= r_low)
            & (helices[:, 2] < r_high)
        )
        assert cell["n"] == inside.sum(), cell
        if inside.any():
            assert cell["chi2_ndf"] == pytest.approx(seed_chi2[inside].mean(), rel=1e-9)
            if inside.sum() > 1:
                error = seed_chi2[inside].std(ddof=1) / math.sqrt(inside.sum())
                assert cell["chi2_ndf_error"] == pytest.approx(error, rel=1e-9)
            key = (compare._range_text("abs_phi", phi_low, phi_high), compare._range_text("r", r_low, r_high))
            shown[key] = (cell["n"], cell["chi2_ndf"], cell["chi2_ndf_error"])
        else:
            assert cell["chi2_ndf"] is None
    table = cell_table(stdout)
    assert list(table) == list(shown)
    for key, (seeds, (value, error)) in table.items():
        n, chi2_ndf, chi2_ndf_error = shown[key]
        assert seeds == n and abs(value - chi2_ndf) <= error / 10 and error == pytest.approx(chi2_ndf_error, rel=0.06)
    for phi_bin in document["helical"]["bins"]["abs_phi"]:
        row = [cell["n"] for cell in cells if cell["abs_phi"][0] == phi_bin["low"]]
        assert sum(row) == phi_bin["n"], phi_bin
    for r_bin in document["helical"]["bins"]["r"]:
        assert sum(cell["n"] for cell in cells if cell["r"][0] == r_bin["low"]) == r_bin["n"], r_bin


def test_root_plot_holds_each_pads_histograms(runs, folder):
    import uproot

    _, _, truth_path, seeded, stdout = runs["derivative"]
    plot = folder / "pulls.root"
    finish(start("validate", seeded, truth_path, "--plot", plot))
    _counts, rows, chi_squares = report(stdout)
    with uproot.open(plot) as written:
        classes = {name.split(";")[0]: kind for name, kind in written.classnames().items()}
        assert classes.pop("kelm_pulls") == "TCanvas"
        assert set(classes.values()) == {"TH1D"}
        names = {f"pull_helical_{n.replace('/', '_')}" for n in HELICAL_NAMES}
        names |= {f"pull_straight_{n.replace('/', '_')}" for n in STRAIGHT_NAMES}
        names |= {"chi2_helical_qp1", "chi2_helical_qm1", "chi2_straight_all"}
        names |= {f"chi2_helical_by_{v}_{q}" for v in ("abs_phi", "pt", "r") for q in ("all", "qp1", "qm1")}
        assert set(classes) == names
        pull = written["pull_helical_x"]
        edges = pull.axis().edges()
        assert len(edges) == 51 and edges[0] == -5 and edges[-1] == 5
        # Every pull is in the histogram, flows included.
        assert pull.values(flow=True).sum() == rows["helical", "x"]["seeds"]
        chi2 = written["chi2_helical_qp1"]
        assert chi2.values(flow=True).sum() == chi_squares["helical", "+1"]["seeds"]
        binned = written["chi2_helical_by_abs_phi_all"].values()
        assert np.all(np.isfinite(binned)) and abs(np.mean(binned) - 1.0) < 0.3
        # As hist objects, to restyle or refit without ROOT.
        restyled = pull.to_hist()
        assert restyled.axes[0].edges[0] == -5 and len(restyled.axes[0].edges) == 51
        assert restyled.sum(flow=True) == rows["helical", "x"]["seeds"]


@pytest.mark.parametrize("jobs", [1, 2])
def test_truth_read_from_a_pipe(runs, jobs):
    # A pipe can be read once: the header and the tracks come from one read.
    _, _, truth_path, seeded, stdout = runs["defaults"]
    process = subprocess.Popen(
        [*COMMAND, "validate", str(seeded), "/dev/stdin", "--jobs", str(jobs)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    out, err = process.communicate(truth_path.read_bytes(), timeout=300)
    assert process.returncode == 0, err.decode()
    assert out.decode() == stdout.replace(f"plotted the pulls to {seeded.parent / 'pulls.png'}\n", "")


@pytest.mark.parametrize("signum, code", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_signal_ends_the_run_and_removes_its_temporary_files(runs, tmp_path, signum, code):
    # The truth comes through a pipe that stays open after its first lines:
    # validate waits for the rest, its temporary folder made, when the
    # signal comes.
    _, _, truth_path, seeded, _ = runs["defaults"]
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    process = subprocess.Popen(
        [*COMMAND, "validate", str(seeded), "/dev/stdin"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env={**os.environ, "TMPDIR": str(temporary)},
    )
    process.stdin.write(b"".join(truth_path.read_bytes().splitlines(keepends=True)[:3]))
    process.stdin.flush()
    deadline = time.monotonic() + 120
    while not list(temporary.glob("kelm-validate-*")) and time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.05)
    assert list(temporary.glob("kelm-validate-*")), "validate made no temporary folder"
    process.send_signal(signum)
    out, err = process.communicate(timeout=120)
    assert b"pull RMS" not in out
    assert process.returncode == code, err.decode()
    assert err.decode().strip() == f"kelm-seed: interrupted by {signum.name}: no report"
    assert not list(temporary.iterdir())
