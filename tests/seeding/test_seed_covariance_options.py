"""The seed covariance options end to end, generate -> seed -> validate:
"covariance_inflation" multiplies each variance by its factor (so a factor
f on every component divides validate's chi-square / ndf by f, and a
factor on one component divides its pull width by sqrt(f)), and
"helical_covariance": "second_order" brings the helical chi-square / ndf of
the derivative Jacobian to 1 on the same seeds, their states unchanged."""

import json
import subprocess
import sys

import pytest

COMMAND = [sys.executable, "-m", "KELM.seed"]

DERIVATIVE = {"helical_jacobian": "derivative"}
CONFIGS = {
    "linear": DERIVATIVE,
    "second order": {**DERIVATIVE, "helical_covariance": "second_order"},
    "inflated": {**DERIVATIVE, "covariance_inflation": {"helical": [4.0] * 5, "straight": [1.0, 4.0, 1.0, 9.0]}},
}


def run(*args):
    result = subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout


def tables(report):
    """({(model, component): pull RMS}, {(model, charge): chi2/ndf}) of
    validate's JSON report."""
    widths, chi_squares = {}, {}
    for model in ("helical", "straight"):
        for component, figures in report[model]["components"].items():
            widths[model, component] = figures["pull"]["rms"]
        for charge in ("+1", "-1", "all"):
            if charge in report[model]:
                chi_squares[model, charge] = report[model][charge]["chi2_ndf"]
    return widths, chi_squares


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    folder = tmp_path_factory.mktemp("covariance_options")
    run("generate", "-o", folder / "run.jsonl", "--spills", 300, "--seed", 17, "--quiet")
    found = {}
    for number, (name, config) in enumerate(CONFIGS.items()):
        (folder / f"{number}.json").write_text(json.dumps(config))
        seeded = folder / f"seeded-{number}.jsonl"
        run(folder / "run.jsonl", "-o", seeded, "--config", folder / f"{number}.json", "--quiet")
        report = folder / f"report-{number}.json"
        run("validate", seeded, folder / "run.truth.jsonl", "--json", report)
        found[name] = seeded, tables(json.loads(report.read_text()))
    return found


def close(value, expected):
    """Equal but for the rounding of sums in another order."""
    return value == pytest.approx(expected, rel=1e-9)


def test_a_factor_on_every_component_divides_the_chi_square_by_it(reports):
    _, (_, plain) = reports["linear"]
    _, (_, inflated) = reports["inflated"]
    for charge in ("+1", "-1", "all"):
        assert close(inflated["helical", charge], plain["helical", charge] / 4)


def test_a_factor_on_one_component_divides_its_pull_width_by_its_root(reports):
    _, (plain, _) = reports["linear"]
    _, (inflated, _) = reports["inflated"]
    for component, factor in zip(("x", "dx/dz", "y", "dy/dz"), (1.0, 4.0, 1.0, 9.0)):
        assert close(inflated["straight", component], plain["straight", component] / factor**0.5)
    for component in ("x", "px", "y", "py", "q/pz"):
        assert close(inflated["helical", component], plain["helical", component] / 2)


def test_second_order_brings_the_helical_chi_square_to_one_with_the_same_states(reports):
    linear_file, (_, linear) = reports["linear"]
    second_file, (_, second) = reports["second order"]
    # The linear propagation is off on these spills: 1.037 ± 0.02 for seed 17.
    assert linear["helical", "all"] > 1.03
    assert abs(second["helical", "all"] - 1) < 0.5 * abs(linear["helical", "all"] - 1)
    assert second["straight", "all"] == linear["straight", "all"]

    def states(path):
        return [
            seed["state_vector"]
            for line in path.read_text().splitlines()
            for event in json.loads(line)["recon_events"] or []
            for seed in (event.get("sci_fi_event") or {}).get("seeds") or []
        ]

    assert states(second_file) == states(linear_file)


@pytest.mark.parametrize(
    ("config", "message"),
    [
        ({"helical_covariance": "second_order"}, 'needs "helical_jacobian": "derivative", not "convention"'),
        ({"covariance_inflation": {"helical": [1, 1, -1, 1, 1]}}, "covariance_inflation/helical/2: expected a"),
    ],
)
def test_a_refused_option_is_one_line_and_exit_2(tmp_path, config, message):
    (tmp_path / "config.json").write_text(json.dumps(config))
    (tmp_path / "in.jsonl").write_text("")
    result = subprocess.run(
        [*COMMAND, tmp_path / "in.jsonl", "-o", tmp_path / "out.jsonl", "--config", tmp_path / "config.json"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 2
    assert message in result.stderr
    assert len(result.stderr.strip().splitlines()) == 1, result.stderr
