"""The speed figures users feel, as ratios measured side by side in one run.

Each row times two things that do the same job for the same spill or file,
alternately in short slices (so that a change of load on a shared machine
hits both alike), and prints the median of the per-round ratios next to the
figure recorded before the JSON and copy work on the host, and the goal:

  process(str) / process(proxy)              100-event spill
  process(dict) / json.dumps(dict)           the same spill as a dict
  data_from_json / json.loads                the same text
  data_to_json / json.dumps(dict)            the same spill
  kelm-seed IN -o OUT.jsonl / json.loads+json.dumps of every line
                                             3,000 generated spills; the
                                             tool's start-up (the median run
                                             over one spill) subtracted
  kelm-seed --jobs 4 / --jobs 1 throughput   2,000 generated spills, whole
                                             runs as a user waits for them

The 100-event spill holds two helical tracks (trackers 0 and 1) and one
straight track per event, 300 tracks, made by KELM.generate for the default
geometry. The seed builder's own figure (_make_helical_seed) is the C++
benchmark's: build/bench/seeding_benchmark, in a Release build.

Run with the project's environment, from anywhere:
  .venv/bin/python bench/compare.py [--rounds N] [--skip-tool]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchmarking import EVENTS, benchmark_spill, seconds_per_call

import KELM

TOOL_SPILLS = 3000
JOBS_SPILLS = 2000

# (figure recorded before this work, goal, True when the goal is an upper bound)
BEFORE_AND_GOAL = {
    "process(str) / process(proxy)": (24.0, 6.0, True),
    "process(dict) / json.dumps(dict)": (4.2, 2.0, True),
    "data_from_json / json.loads": (4.2, 0.3, True),
    "data_to_json / json.dumps(dict)": (2.8, 0.3, True),
    "kelm-seed -o OUT.jsonl / json.loads+dumps": (3.0, 0.5, True),
    "kelm-seed --jobs 4 / --jobs 1 throughput": (1.2, 2.5, False),
}


def paired(measure_a, measure_b, rounds):
    """Per round, a and b measured one after the other (in alternating
    order); returns (median of a/b, median of a, median of b)."""
    ratios, a_times, b_times = [], [], []
    for round_index in range(rounds):
        if round_index % 2:
            b, a = measure_b(), measure_a()
        else:
            a, b = measure_a(), measure_b()
        ratios.append(a / b)
        a_times.append(a)
        b_times.append(b)
    return statistics.median(ratios), statistics.median(a_times), statistics.median(b_times)


def in_process_rows(rounds, slice_seconds):
    """The four rows measured inside this process."""
    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    spill = benchmark_spill()
    text = json.dumps(spill)
    proxy = KELM.data_from_json(text)
    if json.loads(KELM.data_to_json(seeder.process(text)))["errors"]:
        raise SystemExit("the benchmark spill does not seed cleanly")
    print(f"one spill of {EVENTS} events, 300 tracks: {len(text) / 1e3:.0f} kB of JSON (json.dumps)")

    def timed(call):
        call()
        return lambda: seconds_per_call(call, slice_seconds)

    pairs = [
        ("process(str) / process(proxy)", lambda: seeder.process(text), lambda: seeder.process(proxy)),
        ("process(dict) / json.dumps(dict)", lambda: seeder.process(spill), lambda: json.dumps(spill)),
        ("data_from_json / json.loads", lambda: KELM.data_from_json(text), lambda: json.loads(text)),
        ("data_to_json / json.dumps(dict)", lambda: KELM.data_to_json(proxy), lambda: json.dumps(spill)),
    ]
    rows = []
    for name, a, b in pairs:
        ratio, a_time, b_time = paired(timed(a), timed(b), rounds)
        rows.append((name, ratio, f"{a_time * 1e3:.2f} ms / {b_time * 1e3:.2f} ms"))
    return rows


def tool_command():
    """The kelm-seed console script of this interpreter's environment."""
    script = os.path.join(os.path.dirname(sys.executable), "kelm-seed")
    if os.path.exists(script):
        return [script]
    found = shutil.which("kelm-seed")
    if not found:
        raise SystemExit("kelm-seed is not installed in this environment (scripts/setup.sh installs it)")
    return [found]


def run_seconds(command):
    """Wall-clock seconds of one run of `command`, which must succeed."""
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def first_lines(path, count, to_path):
    with open(path, "rb") as source, open(to_path, "wb") as target:
        for _ in range(count):
            target.write(source.readline())


def tool_rows(rounds, folder):
    """The two rows of kelm-seed runs, on files made by kelm-seed generate."""
    tool = tool_command()
    big = os.path.join(folder, "spills.jsonl")
    one = os.path.join(folder, "one.jsonl")
    out = os.path.join(folder, "out.jsonl")
    subprocess.run(
        tool + ["generate", "-o", big, "--spills", str(TOOL_SPILLS), "--seed", "1"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    first_lines(big, 1, one)
    with open(big, "rb") as stream:
        lines = [line for line in stream if line.strip()]
    print(f"kelm-seed input: {len(lines)} spills, {os.path.getsize(big) / 1e6:.1f} MB")

    # The start-up (importing ROOT, the map's birth) is the median of runs
    # over one spill: subtracted round by round, its noise would swamp the
    # difference.
    start_up = statistics.median(run_seconds(tool + [one, "-o", out]) for _ in range(rounds))

    def python_seconds():
        start = time.perf_counter()
        for line in lines:
            json.dumps(json.loads(line))
        return time.perf_counter() - start

    rows = []
    ratio, a_time, b_time = paired(lambda: run_seconds(tool + [big, "-o", out]) - start_up, python_seconds, rounds)
    rows.append(
        (
            "kelm-seed -o OUT.jsonl / json.loads+dumps",
            ratio,
            f"{a_time:.2f} s / {b_time:.2f} s (start-up {start_up:.2f} s subtracted)",
        )
    )

    # Throughput as a user waits for it: whole runs, start-up included.
    jobs_input = os.path.join(folder, "jobs.jsonl")
    first_lines(big, JOBS_SPILLS, jobs_input)

    def jobs_seconds(jobs):
        return lambda: run_seconds(tool + [jobs_input, "-o", out, "--jobs", str(jobs)])

    # The ratio of throughputs is the inverse ratio of the times.
    ratio, one_job, four_jobs = paired(jobs_seconds(1), jobs_seconds(4), rounds)
    rows.append(
        (
            "kelm-seed --jobs 4 / --jobs 1 throughput",
            ratio,
            f"{one_job:.2f} s / {four_jobs:.2f} s (jobs 1 / jobs 4, whole runs)",
        )
    )
    return rows


def print_table(rows):
    print()
    print(f"{'figure':44s} {'before':>7s} {'now':>7s} {'goal':>7s}  {'met':4s} times (a / b)")
    for name, ratio, times in rows:
        before, goal, upper = BEFORE_AND_GOAL[name]
        met = ratio <= goal if upper else ratio >= goal
        bound = "<=" if upper else ">="
        print(f"{name:44s} {before:7.2f} {ratio:7.2f} {bound}{goal:5.2f}  {'yes' if met else 'no':4s} {times}")
    print("\nbefore: the figures recorded before this work; now: medians of ratios measured side by side here.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7, help="rounds of each pair (default 7)")
    parser.add_argument("--slice", type=float, default=0.3, help="seconds per measurement slice (default 0.3)")
    parser.add_argument("--skip-tool", action="store_true", help="only the rows measured in this process")
    args = parser.parse_args()

    rows = in_process_rows(args.rounds, args.slice)
    if not args.skip_tool:
        with tempfile.TemporaryDirectory(prefix="kelm-compare-") as folder:
            rows += tool_rows(max(3, args.rounds // 2), folder)
    print_table(rows)


if __name__ == "__main__":
    main()
