"""kelm-seed validate end to end: generate -> seed -> validate, as a user runs
them. The generator's tracks scatter around the truth by their own fit
covariance, so every seed component whose covariance the seed formulas
propagate honestly has pulls of mean 0 and width 1. The px and py rows of
the seed's Jacobian take K = +q c B in the radius column where dP/dR is
-q c B (the seed convention): their pulls have the width that the honest
propagation of the same fit covariance predicts instead."""

import json
import math
import re
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import KELM
from KELM.validation import truth

# Nearly every test reads the runs of one module fixture: they stay on one
# xdist worker.
pytestmark = pytest.mark.xdist_group("validate_runs")

COMMAND = [sys.executable, "-m", "KELM.seed"]
SPILLS = 300

CONFIGS = {
    "defaults": None,
    "reversed and unequal fields": {
        "trackers": [
            {"tracker_number": 0, "seed_distance": 900.0, "axial_field": -2.0},
            {"tracker_number": 1, "seed_distance": 1300.0, "axial_field": 4.0},
        ]
    },
}
# The components whose seed covariance is the honest propagation of the fit's.
HONEST = {"helical": ("x", "y", "q/pz"), "straight": ("x", "dx/dz", "y", "dy/dz")}
# Helical components whose Jacobian row carries the seed convention.
CONVENTION = ("px", "py")
HELICAL_NAMES = ("x", "px", "y", "py", "q/pz")
STRAIGHT_NAMES = ("x", "dx/dz", "y", "dy/dz")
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
    """(counts by label, table rows by (model, component)) of validate's report."""
    lines = stdout.splitlines()
    blank = lines.index("") if "" in lines else len(lines)
    counts = {}
    for line in lines[:blank]:
        label, value = re.split(r"\s{2,}", line.strip(), maxsplit=1)
        counts[label] = value
    rows = {}
    for line in lines[blank + 2 :]:
        if not line.startswith(("helical", "straight")):
            break
        model, name, seeds, bias, mean, width, _tails, left_out = re.split(r"\s{2,}", line.strip())
        rows[model, name] = {
            "seeds": int(seeds),
            "bias": number_with_error(bias),
            "mean": number_with_error(mean),
            "width": number_with_error(width),
            "left out": int(left_out),
        }
    return counts, rows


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
    sigmas, and for helical seeds the sigmas of the honest propagation."""
    fields = {
        t["tracker_number"]: (t["seed_distance"], t["axial_field"])
        for t in json.loads(KELM.resolved_configuration(json.dumps(config or {})))["trackers"]
    }
    found = {"helical": ([], [], []), "straight": ([], [], [])}
    for seed, track, record in matched_seeds(seeded, truth_path):
        n = len(seed["state_vector"])
        model = "helical" if seed["track_model"] == int(KELM.TrackModel.helical) else "straight"
        residuals, sigmas, honest = found[model]
        residuals.append(np.subtract(seed["state_vector"], record["state"]))
        sigmas.append(np.sqrt(np.diag(np.reshape(seed["covariance"], (n, n)))))
        if model == "helical":
            e = track["fit_covariance"]
            fit = np.zeros((5, 5))
            fit[:3, :3] = np.reshape(e[:9], (3, 3))
            fit[3:, 3:] = np.reshape(e[9:], (2, 2))
            jacobian = honest_helical_jacobian(track, *fields[track["tracker_number"]])
            honest.append(np.sqrt(np.diag(jacobian @ fit @ jacobian.T)))
    return {model: tuple(np.array(part) for part in parts) for model, parts in found.items()}


def compatible(value_error, expected):
    value, error = value_error
    return abs(value - expected) < SIGMAS * error


@pytest.mark.parametrize("config", CONFIGS)
def test_every_seed_matches_its_true_track(runs, config):
    _, _, truth_path, _, stdout = runs[config]
    counts, _ = report(stdout)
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
    ):
        assert counts[label] == "0", label


@pytest.mark.parametrize("config", CONFIGS)
def test_honestly_propagated_components_have_unit_pulls_and_no_bias(runs, config):
    _, _, _, _, stdout = runs[config]
    _, rows = report(stdout)
    for model, names in HONEST.items():
        for name in names:
            row = rows[model, name]
            assert row["seeds"] > 300 and row["left out"] == 0
            assert compatible(row["bias"], 0.0), (model, name, row)
            assert compatible(row["mean"], 0.0), (model, name, row)
            assert compatible(row["width"], 1.0), (model, name, row)


@pytest.mark.parametrize("config", CONFIGS)
def test_table_agrees_with_pulls_found_through_the_track_addresses(runs, config):
    # The test matches through the seeds' own JSON addresses, the tool
    # through the seed table: both must find the same pulls.
    settings, _, truth_path, seeded, stdout = runs[config]
    _, rows = report(stdout)
    found = pulls_from_files(settings, seeded, truth_path)
    for model, names in (("helical", HELICAL_NAMES), ("straight", STRAIGHT_NAMES)):
        residuals, sigmas, _ = found[model]
        pulls = residuals / sigmas
        for k, name in enumerate(names):
            row = rows[model, name]
            assert row["seeds"] == len(pulls)
            for key, value in (
                ("mean", pulls[:, k].mean()),
                ("width", pulls[:, k].std(ddof=1)),
                ("bias", residuals[:, k].mean()),
            ):
                printed, error = row[key]
                assert abs(printed - value) <= 0.1 * error, (model, name, key)


@pytest.mark.parametrize("config", CONFIGS)
def test_px_and_py_pulls_have_the_width_the_seed_convention_gives(runs, config):
    # Divided by the honestly propagated sigma, px and py pull with width 1:
    # the generator is right. Divided by the seed's own sigma, the width is
    # the root mean square of honest / seed sigma over the seeds.
    settings, _, truth_path, seeded, stdout = runs[config]
    _, rows = report(stdout)
    residuals, sigmas, honest = pulls_from_files(settings, seeded, truth_path)["helical"]
    for name in CONVENTION:
        k = HELICAL_NAMES.index(name)
        honest_pulls = residuals[:, k] / honest[:, k]
        n = len(honest_pulls)
        assert abs(honest_pulls.std(ddof=1) - 1.0) < SIGMAS / math.sqrt(2 * n), name
        assert abs(honest_pulls.mean()) < SIGMAS / math.sqrt(n), name
        predicted = math.sqrt(np.mean((honest[:, k] / sigmas[:, k]) ** 2))
        assert compatible(rows["helical", name]["width"], predicted), (name, rows["helical", name], predicted)
    for name in HONEST["helical"]:
        k = HELICAL_NAMES.index(name)
        np.testing.assert_allclose(honest[:, k], sigmas[:, k], rtol=1e-6)


def test_a_root_file_gives_the_same_report(runs, folder):
    _, spills, truth_path, seeded, stdout = runs["defaults"]
    root_file = folder / "seeded.root"
    finish(start(spills, "-o", root_file))
    assert finish(start("validate", root_file, truth_path)).stdout == stdout.replace(
        f"plotted the pulls to {seeded.parent / 'pulls.png'}\n", ""
    )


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
    counts, rows = report(result.stdout)

    def seeds_in(spill):
        return sum(len((e.get("sci_fi_event") or {}).get("seeds") or []) for e in spill["recon_events"])

    assert counts["seeded spills"].startswith(f"{len(spills)} (1 not a spill, ")
    assert counts["seeds without truth"] == str(seeds_in(kept_without_truth))
    assert counts["truths without seed"] == str(sum(r["spill_number"] == number(dropped) for r in kept_records))
    total = sum(seeds_in(s) for s in spills)
    matched = int(counts["matched helical seeds"]) + int(counts["matched straight seeds"])
    assert matched == total - seeds_in(dropped) - seeds_in(kept_without_truth)
    assert rows["helical", "x"]["seeds"] == int(counts["matched helical seeds"])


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
        # The canvas keeps a few pixels for its frame.
        assert width == pytest.approx(5 * pullplot.PAD_SIZE[0], rel=0.05)
        assert height == pytest.approx(2 * pullplot.PAD_SIZE[1], rel=0.05)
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
    assert "pull width" not in result.stdout
