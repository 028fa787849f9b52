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
        return [seed["state_vector"] for seed in seeds_of(path)]

    assert states(second_file) == states(linear_file)


def seeds_of(path):
    """The seed documents of a seeded JSON lines file, in order."""
    return [
        seed
        for line in path.read_text().splitlines()
        for event in json.loads(line)["recon_events"] or []
        for seed in (event.get("sci_fi_event") or {}).get("seeds") or []
    ]


@pytest.fixture(scope="module")
def hit_spills(tmp_path_factory):
    """(spills fitted from hits, whose helical tracks carry 19 values; the
    same spills with only the first 13 of each)."""
    folder = tmp_path_factory.mktemp("block_between")
    whole = folder / "whole.jsonl"
    run("generate", "--hits", "-o", whole, "--spills", 150, "--seed", 19, "--quiet")
    lines = []
    for line in whole.read_text().splitlines():
        spill = json.loads(line)
        for event in spill["recon_events"] or []:
            for track in (event.get("sci_fi_event") or {}).get("helical_tracks") or []:
                assert len(track["fit_covariance"]) == 19
                del track["fit_covariance"][13:]
        lines.append(json.dumps(spill))
    blocks = folder / "blocks.jsonl"
    blocks.write_text("\n".join(lines) + "\n")
    return whole, blocks


@pytest.mark.parametrize(
    ("config", "same"),
    [({}, True), (DERIVATIVE, True), (CONFIGS["second order"], False)],
    ids=["convention", "derivative", "second order"],
)
def test_only_the_second_order_reads_the_block_between_circle_and_sz_fits(tmp_path, hit_spills, config, same):
    # The linear seeds of tracks that carry the block are those of their two
    # blocks, bit for bit; the second order's covariances change, not its states.
    seeded = {}
    for name, spills in zip(("whole", "blocks"), hit_spills):
        seeded[name] = tmp_path / f"{name}-seeded.jsonl"
        run(spills, "-o", seeded[name], "--config", json.dumps(config), "--quiet")
    whole, blocks = (seeds_of(seeded[name]) for name in ("whole", "blocks"))
    assert len(whole) == len(blocks) > 100
    assert [seed["state_vector"] for seed in whole] == [seed["state_vector"] for seed in blocks]
    # As text, so that -0.0 and 0.0 are told apart: bit for bit.
    helical = [
        (json.dumps(a["covariance"]), json.dumps(b["covariance"]))
        for a, b in zip(whole, blocks)
        if a["track_model"] == 1
    ]
    assert helical
    assert all(a == b for a, b in helical) if same else all(a != b for a, b in helical)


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
