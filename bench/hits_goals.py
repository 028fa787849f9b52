"""The goal figures of the seeds on tracks fitted from simulated hits, from
one run: for each random seed, ``kelm-seed generate --hits``, then seeding
with the derivative Jacobian to linear order and to second order, each
checked by ``kelm-seed validate --json``. Printed per seed: the fit's own
chi-square / ndf per charge and for lines, the seeds' per mode and charge,
the straight seeds', and the |phase| x R cells (with at least MIN_CELL
seeds) whose chi-square / ndf falls outside 1.00 +- 0.10; then each goal,
met or not.

    .venv/bin/python bench/hits_goals.py [--spills 5000] [--seeds 21 1] [--keep FOLDER]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

COMMAND = [sys.executable, "-m", "KELM.seed"]
MODES = {
    "derivative": {"helical_jacobian": "derivative"},
    "second_order": {"helical_jacobian": "derivative", "helical_covariance": "second_order"},
}
CHARGES = ("+1", "-1")
MIN_CELL = 200
CELL_BAND = 0.10
FIT_BAND = 0.05
SECOND_ORDER_GAP = 0.03
LINEAR_CEILING = 1.10


def _run(*arguments):
    subprocess.run([*COMMAND, *arguments], check=True, stdout=subprocess.DEVNULL)


def _report(folder, seed, spills):
    """{mode: validate's --json report} of one generated run."""
    spills_path = os.path.join(folder, f"hits{seed}.jsonl")
    truth_path = os.path.join(folder, f"hits{seed}.truth.jsonl")
    _run("generate", "--hits", "--spills", str(spills), "--seed", str(seed), "-o", spills_path, "-q")
    reports = {}
    for mode, configuration in MODES.items():
        seeded = os.path.join(folder, f"hits{seed}-{mode}.jsonl")
        report = os.path.join(folder, f"hits{seed}-{mode}.json")
        _run(spills_path, "-o", seeded, "-q", "--config", json.dumps(configuration))
        _run("validate", seeded, truth_path, "--json", report, "-q")
        with open(report) as file:
            reports[mode] = json.load(file)
    return reports


def _figure(entry):
    return f"{entry['chi2_ndf']:.3f} ± {entry['chi2_ndf_error']:.3f}"


def _cells_outside(report):
    """The |phase| x R cells of enough seeds outside 1.00 +- CELL_BAND."""
    return [
        cell
        for cell in report["helical"]["bins_2d"]["abs_phi_r"]
        if cell["n"] >= MIN_CELL and abs(cell["chi2_ndf"] - 1.0) > CELL_BAND
    ]


def _cell_text(cell):
    low, high = cell["abs_phi"]
    r_low, r_high = cell["r"]
    return f"|phi| {low:g}-{high:g}, R {r_low:g}-{r_high:g} mm: {_figure(cell)} (n {cell['n']})"


def _goals(reports):
    """(goal, met) of one generated run."""
    fit = reports["derivative"]["fit"]
    linear = reports["derivative"]["helical"]
    second = reports["second_order"]["helical"]
    straight = reports["derivative"]["straight"]["all"]
    fit_values = [fit["helical"][q]["chi2_ndf"] for q in CHARGES] + [fit["straight"]["chi2_ndf"]]
    return [
        ("fit chi2/ndf 1.00 ± 0.05", all(abs(value - 1.0) <= FIT_BAND for value in fit_values)),
        ("derivative ≤ 1.10 per charge", all(linear[q]["chi2_ndf"] <= LINEAR_CEILING for q in CHARGES)),
        (
            "second order within 0.03 of the fit per charge",
            all(abs(second[q]["chi2_ndf"] - fit["helical"][q]["chi2_ndf"]) <= SECOND_ORDER_GAP for q in CHARGES),
        ),
        ("second order 1.00 ± 0.10 in every cell", not _cells_outside(reports["second_order"])),
        ("straight seeds 1.00 ± 0.05", abs(straight["chi2_ndf"] - 1.0) <= FIT_BAND),
    ]


def _print(seed, spills, reports):
    fit = reports["derivative"]["fit"]
    print(f"seed {seed}, {spills} spills (generate --hits)")
    print(f"  {'':<14}{'q = +1':>18}{'q = -1':>18}")
    print(f"  {'fit':<14}" + "".join(f"{_figure(fit['helical'][q]):>18}" for q in CHARGES))
    for mode in MODES:
        helical = reports[mode]["helical"]
        print(f"  {mode:<14}" + "".join(f"{_figure(helical[q]):>18}" for q in CHARGES))
    lines = reports["derivative"]["straight"]["all"]
    print(f"  straight: fit {fit['straight']['chi2_ndf']:.3f}, seeds {_figure(lines)}")
    for mode in MODES:
        outside = _cells_outside(reports[mode])
        print(f"  {mode} cells outside 1.00 ± {CELL_BAND:.2f} (n ≥ {MIN_CELL}): {len(outside) or 'none'}")
        for cell in outside:
            print(f"    {_cell_text(cell)}")
    for goal, met in _goals(reports):
        print(f"  goal: {goal}: {'met' if met else 'NOT met'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--spills", type=int, default=5000, help="spills per generated run (default 5000)")
    parser.add_argument("--seeds", type=int, nargs="+", default=[21, 1], help="the generator's seeds (default 21 1)")
    parser.add_argument("--keep", metavar="FOLDER", help="make the files in FOLDER and keep them")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.keep or scratch
        os.makedirs(folder, exist_ok=True)
        for seed in args.seeds:
            _print(seed, args.spills, _report(folder, seed, args.spills))


if __name__ == "__main__":
    main()
