"""kelm-seed --dask local:N throughput for N = 1, 2, 4, 8 (or --workers),
steady state: each N runs a short and a long input, and the throughput is
the extra spills of the long one over its extra time, so that start-up
(the LocalCluster, ROOT in every worker, the first chunks) cancels out.
--jobs 1 is measured the same way, in the same run, as the baseline. The
runs take turns (--runs rounds; medians), and the load average of the
machine is printed before and after, as the machine is shared.

    .venv/bin/python bench/dask_scaling.py [--spills 80000] [--short 8000] [--workers 1,2,4,8] [--runs 1]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

TOOL = [sys.executable, "-m", "KELM.seed"]
# Spills generated once and repeated to make the inputs.
GENERATED = 2000


def timed(command):
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=3600)
    return time.monotonic() - start


def repeated(source, target, spills):
    with open(source) as stream:
        lines = stream.read().splitlines()
    with open(target, "w") as stream:
        stream.write("\n".join(lines[i % len(lines)] for i in range(spills)) + "\n")


def load():
    return " ".join(f"{value:.1f}" for value in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spills", type=int, default=80000, help="spills of the long input")
    parser.add_argument("--short", type=int, default=8000, help="spills of the short input")
    parser.add_argument("--workers", default="1,2,4,8", help="LocalCluster sizes, comma-separated")
    parser.add_argument("--runs", type=int, default=1, help="rounds of all runs (medians are printed)")
    args = parser.parse_args()
    sizes = [int(size) for size in args.workers.split(",")]
    with tempfile.TemporaryDirectory() as folder:
        generated = os.path.join(folder, "generated.jsonl")
        subprocess.run(
            [*TOOL, "generate", "-o", generated, "--spills", str(GENERATED), "--seed", "7", "-q"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        inputs = {"short": os.path.join(folder, "short.jsonl"), "long": os.path.join(folder, "long.jsonl")}
        repeated(generated, inputs["short"], args.short)
        repeated(generated, inputs["long"], args.spills)
        out = os.path.join(folder, "out.jsonl")
        setups = {"--jobs 1": ["--jobs", "1"], **{f"local:{n}": ["--dask", f"local:{n}"] for n in sizes}}
        times = {(setup, length): [] for setup in setups for length in inputs}
        print(f"load average (1, 5, 15 min) before: {load()}   cores: {os.cpu_count()}")
        for _ in range(args.runs):
            for setup, options in setups.items():
                for length, path in inputs.items():
                    times[setup, length].append(timed([*TOOL, path, "-o", out, "-q", *options]))
        print(f"load average (1, 5, 15 min) after:  {load()}")
    extra = args.spills - args.short
    print(f"\n{'workers':>10} {'short s':>9} {'long s':>9} {'spills/s':>10} {'vs local:1':>11} {'vs --jobs 1':>12}")
    medians = {key: statistics.median(values) for key, values in times.items()}
    rates = {setup: extra / (medians[setup, "long"] - medians[setup, "short"]) for setup in setups}
    first = rates[f"local:{sizes[0]}"]
    for setup, rate in rates.items():
        print(
            f"{setup:>10} {medians[setup, 'short']:9.2f} {medians[setup, 'long']:9.2f} {rate:10.0f} "
            f"{rate / first:11.2f} {rate / rates['--jobs 1']:12.2f}"
        )


if __name__ == "__main__":
    main()
