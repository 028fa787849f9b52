"""The figures of the two helical Jacobians and of the second-order
covariance on one generated run, measured apart from kelm-seed validate:
the seeded JSON lines and the truth file are read here with json and numpy
alone.

    .venv/bin/python bench/jacobian_goals.py [--spills 1500] [--seed 11] [--keep FOLDER]

The run is generated with ``kelm-seed generate`` and seeded six times:
with the default configuration, with "helical_jacobian": "convention" given
explicitly (both to JSON lines and to ROOT), with "derivative", and with
"derivative" and "helical_covariance": "second_order". For the convention,
the derivative and the second order it prints, per track model and charge, the
mean full-covariance chi-square / ndf (r^T V^-1 r / n, r = seed - truth, V
the seed covariance) with its standard error, the same by |phase| of the
helix at the seed plane, and the width (standard deviation) of every
component's pulls; then whether the default configuration gave the very
bytes of the explicit "convention" (JSON lines), and the same flat trees and
provenance (ROOT, whose files differ in their creation times); and last the
goals: the derivative's chi-square / ndf at most 1.10 for each charge, its
pull widths within 1.00 ± 0.03, the second order's chi-square / ndf within
1.00 ± 0.05 for each charge and in every |phase| bin, the default identical
to the convention.
"""

import argparse
import json
import math
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

COMMAND = [sys.executable, "-m", "KELM.seed"]
HELICAL_NAMES = ("x", "px", "y", "py", "q/pz")
STRAIGHT_NAMES = ("x", "dx/dz", "y", "dy/dz")
SEED_ADDRESS = re.compile(r"#/recon_events/(\d+)/sci_fi_event/(helical_tracks|straight_tracks)/(\d+)")
PHASE_BINS = (0.0, 0.5, 1.0, 1.5, math.inf)
CHI_SQUARE_GOAL = 1.10
SECOND_ORDER_GOAL = (0.95, 1.05)
WIDTH_GOAL = (0.97, 1.03)
CONFIGURATIONS = {
    "default": None,
    "convention": {"helical_jacobian": "convention"},
    "derivative": {"helical_jacobian": "derivative"},
    "second_order": {"helical_jacobian": "derivative", "helical_covariance": "second_order"},
}
# The configurations whose figures are compared, in the order of the columns.
COMPARED = ("convention", "derivative", "second_order")


def run(*args):
    subprocess.run([*COMMAND, *map(str, args)], check=True, capture_output=True, timeout=3600)


def seed_all(folder, spills, seed):
    """Generates the run and seeds it with every configuration, the seeding
    runs side by side; returns the paths of the outputs by name."""
    generated = os.path.join(folder, "run.jsonl")
    run("generate", "-o", generated, "--spills", spills, "--seed", seed)
    outputs, processes = {}, []
    for name, config in CONFIGURATIONS.items():
        config_args = []
        if config is not None:
            path = os.path.join(folder, f"{name}.json")
            with open(path, "w") as stream:
                json.dump(config, stream)
            config_args = ["--config", path]
        suffixes = (".jsonl", ".root") if name in ("default", "convention") else (".jsonl",)
        for suffix in suffixes:
            outputs[name + suffix] = os.path.join(folder, f"seeded-{name}{suffix}")
            command = [*COMMAND, generated, "-o", outputs[name + suffix], "-q", *config_args]
            processes.append(subprocess.Popen(command, stdout=subprocess.DEVNULL))
    for process in processes:
        if process.wait(timeout=3600) != 0:
            raise SystemExit(f"a seeding run failed: {process.args}")
    return generated.replace(".jsonl", ".truth.jsonl"), outputs


def read_truth(path):
    with open(path) as stream:
        header = json.loads(stream.readline())
        records = [json.loads(line) for line in stream if line.strip()]
    key = ("run_number", "spill_number", "event", "track_list", "track_index")
    return header, {tuple(record[k] for k in key): record for record in records}


def matched(seeded_path, truth):
    """(model, state, covariance, truth record) of every seed, matched to
    its truth through the address of its own track."""
    with open(seeded_path) as stream:
        for line in stream:
            spill = json.loads(line)
            for event in spill.get("recon_events") or []:
                for seed in (event.get("sci_fi_event") or {}).get("seeds") or []:
                    found = SEED_ADDRESS.fullmatch(seed["pr_track"] or "")
                    key = (spill["run_number"], spill["spill_number"], int(found[1]), found[2], int(found[3]))
                    n = len(seed["state_vector"])
                    yield (
                        found[2],
                        np.array(seed["state_vector"], dtype=float),
                        np.array(seed["covariance"], dtype=float).reshape(n, n),
                        truth[key],
                    )


def phase(record, seed_distances):
    helix = record["helix"]
    s = helix["sz_intercept"] + helix["sz_slope"] * seed_distances[record["tracker_number"]]
    return s / helix["radius"]


def analyse(seeded_path, header, truth):
    """Chi-square / ndf by (model, charge) and by |phase| bin, and the pull
    widths by model, of one seeded file."""
    seed_distances = {t["tracker_number"]: t["seed_distance"] for t in header["trackers"]}
    chi2 = {}
    by_phase = {}
    pulls = {"helical_tracks": [], "straight_tracks": []}
    for model, state, covariance, record in matched(seeded_path, truth):
        residual = state - np.array(record["state"], dtype=float)
        symmetric = 0.5 * (covariance + covariance.T)
        value = float(residual @ np.linalg.solve(symmetric, residual)) / len(residual)
        chi2.setdefault((model, record.get("charge")), []).append(value)
        pulls[model].append(residual / np.sqrt(np.diag(covariance)))
        if model == "helical_tracks":
            bin_index = int(np.searchsorted(PHASE_BINS, abs(phase(record, seed_distances)), side="right")) - 1
            by_phase.setdefault(bin_index, []).append(value)
    return chi2, by_phase, {model: np.array(rows) for model, rows in pulls.items()}


def mean_with_error(values):
    values = np.asarray(values)
    return values.mean(), values.std(ddof=1) / math.sqrt(values.size)


def width_with_error(values):
    values = np.asarray(values)
    return values.std(ddof=1), values.std(ddof=1) / math.sqrt(2 * (values.size - 1))


def same_flat_trees(first, second):
    """True when the seeds and spills trees and the recorded configuration
    of two ROOT files hold the same values."""
    import uproot

    with uproot.open(first) as a, uproot.open(second) as b:
        if a["configuration"].member("fTitle") != b["configuration"].member("fTitle"):
            return False
        for tree in ("seeds", "spills"):
            left, right = a[tree].arrays(library="np"), b[tree].arrays(library="np")
            if sorted(left) != sorted(right):
                return False
            for name in left:
                x, y = left[name], right[name]
                if x.dtype != object and x.tobytes() != y.tobytes():
                    return False
                if x.dtype == object and [_plain(v) for v in x] != [_plain(v) for v in y]:
                    return False
    return True


def _plain(value):
    # A string, or a list of strings (the errors of a spill row).
    return value if isinstance(value, str) else list(value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spills", type=int, default=1500, help="spills to generate (default 1500)")
    parser.add_argument("--seed", type=int, default=11, help="the generator's random seed (default 11)")
    parser.add_argument("--keep", metavar="FOLDER", help="make the files in FOLDER and keep them")
    args = parser.parse_args()
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        return report(args, args.keep)
    with tempfile.TemporaryDirectory(prefix="kelm-jacobian-") as folder:
        return report(args, folder)


def report(args, folder):
    """Makes the run in ``folder``, prints the figures; returns the exit code
    (0 when every goal is met)."""
    truth_path, outputs = seed_all(folder, args.spills, args.seed)
    header, truth = read_truth(truth_path)
    results = {name: analyse(outputs[f"{name}.jsonl"], header, truth) for name in COMPARED}
    columns = "".join(f" {name:>18}" for name in COMPARED)

    print(f"{args.spills} spills generated with seed {args.seed}: {len(truth)} true tracks\n")
    print(f"{'chi2/ndf (full covariance)':34}{columns}")
    for key in sorted(results["convention"][0], key=lambda k: (k[0], -(k[1] or 0))):
        model, charge = key
        cells = "".join(" %18s" % ("%8.3f ± %.3f" % mean_with_error(results[name][0][key])) for name in COMPARED)
        label = f"{model.split('_')[0]} " + (f"q = {charge:+d}" if charge is not None else "all")
        label += f" ({len(results['convention'][0][key])} seeds)"
        print(f"{label:34}{cells}")
    for index in range(len(PHASE_BINS) - 1):
        low, high = PHASE_BINS[index], PHASE_BINS[index + 1]
        cells = "".join(" %18s" % ("%8.3f ± %.3f" % mean_with_error(results[name][1][index])) for name in COMPARED)
        label = f"helical |phase| in [{low:g}, {high:g}) ({len(results['convention'][1][index])})"
        print(f"{label:34}{cells}")
    print(f"\n{'pull width (standard deviation)':34}{columns}")
    for model, names in (("helical_tracks", HELICAL_NAMES), ("straight_tracks", STRAIGHT_NAMES)):
        for k, component in enumerate(names):
            cells = "".join(
                " %18s" % ("%8.3f ± %.3f" % width_with_error(results[name][2][model][:, k])) for name in COMPARED
            )
            print(f"{model.split('_')[0] + ' ' + component:34}{cells}")

    with open(outputs["default.jsonl"], "rb") as a, open(outputs["convention.jsonl"], "rb") as b:
        same_bytes = a.read() == b.read()
    same_trees = same_flat_trees(outputs["default.root"], outputs["convention.root"])
    print(f"\ndefault = explicit convention: JSON lines byte for byte {same_bytes}, ROOT flat trees {same_trees}")

    derivative = results["derivative"]
    derivative_chi2 = {charge: mean_with_error(derivative[0][("helical_tracks", charge)])[0] for charge in (1, -1)}
    widths = [width_with_error(derivative[2]["helical_tracks"][:, k])[0] for k in range(5)]
    second_order = results["second_order"]
    second_chi2 = [mean_with_error(second_order[0][("helical_tracks", charge)])[0] for charge in (1, -1)]
    second_bins = [mean_with_error(second_order[1][index])[0] for index in range(len(PHASE_BINS) - 1)]
    goals = [
        (
            "derivative chi2/ndf, q = +1 and q = -1",
            f"{derivative_chi2[1]:.3f} / {derivative_chi2[-1]:.3f}",
            f"<= {CHI_SQUARE_GOAL}",
            all(value <= CHI_SQUARE_GOAL for value in derivative_chi2.values()),
        ),
        (
            "derivative helical pull widths",
            " ".join(f"{w:.3f}" for w in widths),
            "1.00 ± 0.03",
            all(WIDTH_GOAL[0] <= w <= WIDTH_GOAL[1] for w in widths),
        ),
        (
            "second_order chi2/ndf, q = +1 / -1 / |phase| bins",
            " / ".join(f"{value:.3f}" for value in second_chi2 + second_bins),
            "1.00 ± 0.05",
            all(SECOND_ORDER_GOAL[0] <= value <= SECOND_ORDER_GOAL[1] for value in second_chi2 + second_bins),
        ),
        (
            "default = explicit convention",
            "identical" if same_bytes and same_trees else "differ",
            "identical",
            same_bytes and same_trees,
        ),
    ]
    print(f"\n{'goal':50} {'measured':48} {'target':12} met")
    for figure, measured, target, met in goals:
        print(f"{figure:50} {measured:48} {target:12} {'yes' if met else 'NO'}")
    return 0 if all(met for *_, met in goals) else 1


if __name__ == "__main__":
    sys.exit(main())
