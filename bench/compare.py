"""The speed figures users feel, as ratios measured side by side in one run.

Each row times two things that do the same job for the same spill or file,
alternately in short slices (so that a change of load on a shared machine
hits both alike), and prints the median of the per-round ratios next to the
figure recorded before the JSON and copy work on the host, and the goal:

  process(str) / process(proxy)              100-event spill
  process(dict) / json.dumps(dict)           the same spill as a dict
  data_from_json / json.loads                the same text
  data_to_json / json.dumps(dict)            the same spill
  data_from_json / orjson.loads              the same text
  data_to_json(seeded) / orjson.dumps(dict)  the seeded spill, and it as a
                                             dict; also for the 3.6 kB one
  process(str) / process(proxy), 3.6 kB      a generated spill of about 3.6 kB
  1-spill kelm-seed run / ROOT's interpreter whole processes: kelm-seed over
                                             one spill to JSON lines, and
                                             python -c "import ROOT;
                                             ROOT.gInterpreter"
  kelm-seed / json, orjson, the C++ floor    20,000 generated spills to JSON
                                             lines, whole processes: a Python
                                             process that loads and dumps
                                             every line (json, orjson), and
                                             build/bench/json_lines_floor
                                             (text -> the map's process ->
                                             text in C++, its output checked
                                             byte for byte against the tool's)
  kelm-seed to ROOT / to JSON lines          the same 20,000 spills, whole
                                             runs (the default compression)
  kelm-seed --jobs 8 / --jobs 1 throughput   the same 20,000 spills, whole
                                             runs, to JSON lines and to ROOT
  kelm-seed / --against's kelm-seed          with --against PATH: the same
                                             20,000 spills, whole runs to
                                             JSON lines and to ROOT, by this
                                             tree's kelm-seed and by the one
                                             at PATH (another tree's, say)

orjson is a benchmark-only anchor (requirements.txt pins it). The 100-event
spill holds two helical tracks (trackers 0 and 1) and one straight track per
event, 300 tracks, made by KELM.generate for the default
geometry. The seed builder's own figure (_make_helical_seed) is the C++
benchmark's: build/bench/seeding_benchmark, in a Release build.

Run with the project's environment, from anywhere:
  .venv/bin/python bench/compare.py [--rounds N] [--skip-tool] [--against KELM_SEED]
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

import orjson
from benchmarking import EVENTS, benchmark_spill, seconds_per_call

import KELM

TOOL_SPILLS = 20000
# The size of the small generated spill the per-spill rows also time.
SMALL_SPILL_BYTES = 3600
FLOOR_PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench", "json_lines_floor")
# A whole Python process that reads JSON lines and writes them back through
# a JSON library: argv = module, input, output.
ANCHOR_PROCESS = """
import sys
module = __import__(sys.argv[1])
loads, dumps = module.loads, module.dumps
encode = (lambda text: text) if sys.argv[1] == "orjson" else str.encode
with open(sys.argv[2], "rb") as source, open(sys.argv[3], "wb") as target:
    for line in source:
        if line.strip():
            target.write(encode(dumps(loads(line))) + b"\\n")
"""

# (figure recorded before this work, goal, True when the goal is an upper bound)
BEFORE_AND_GOAL = {
    "process(str) / process(proxy)": (1.81, 2.0, True),
    "process(dict) / json.dumps(dict)": (4.2, 2.0, True),
    "data_from_json / json.loads": (4.2, 0.3, True),
    "data_to_json / json.dumps(dict)": (2.8, 0.3, True),
    "data_from_json / orjson.loads": (None, None, True),
    "data_to_json(seeded) / orjson.dumps(dict)": (2.5, 1.2, True),
    "data_to_json(seeded) / orjson.dumps, 3.6 kB": (2.53, 1.2, True),
    "process(str) / process(proxy), 3.6 kB": (1.58, 2.0, True),
    "1-spill run / import ROOT; gInterpreter": (2.5, 0.5, True),
    "20,000 spills / json loads+dumps process": (0.45, 0.25, True),
    "20,000 spills / orjson loads+dumps process": (2.61, 1.4, True),
    "20,000 spills / the C++ floor program": (3.7, 1.3, True),
    "20,000 spills to ROOT / to JSON lines": (2.08, 1.3, True),
    "--jobs 8 / --jobs 1 throughput, JSON": (1.4, 4.0, False),
    "--jobs 8 / --jobs 1 throughput, ROOT": (0.9, 4.0, False),
    "20,000 spills / --against's, JSON": (None, None, True),
    "20,000 spills / --against's, ROOT": (None, None, True),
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


def small_generated_spill():
    """The JSON text of a generated physics spill of about SMALL_SPILL_BYTES."""
    with tempfile.TemporaryDirectory(prefix="kelm-compare-") as folder:
        path = os.path.join(folder, "small.jsonl")
        subprocess.run(
            tool_command() + ["generate", "-o", path, "--spills", "200", "--seed", "3"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        with open(path, "rb") as stream:
            lines = [line.strip() for line in stream if b'"physics_event"' in line]
    return min(lines, key=lambda line: abs(len(line) - SMALL_SPILL_BYTES)).decode()


def in_process_rows(rounds, slice_seconds):
    """The rows measured inside this process."""
    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    small_text = small_generated_spill()
    small_proxy = KELM.data_from_json(small_text)
    print(f"the small generated spill: {len(small_text)} bytes")
    spill = benchmark_spill()
    text = json.dumps(spill)
    proxy = KELM.data_from_json(text)
    seeded = seeder.process(text)
    if json.loads(KELM.data_to_json(seeded))["errors"]:
        raise SystemExit("the benchmark spill does not seed cleanly")
    seeded_dict = json.loads(KELM.data_to_json(seeded))
    small_seeded = seeder.process(small_text)
    small_seeded_dict = json.loads(KELM.data_to_json(small_seeded))
    print(f"one spill of {EVENTS} events, 300 tracks: {len(text) / 1e3:.0f} kB of JSON (json.dumps)")

    def timed(call):
        call()
        return lambda: seconds_per_call(call, slice_seconds)

    pairs = [
        ("process(str) / process(proxy)", lambda: seeder.process(text), lambda: seeder.process(proxy)),
        ("process(dict) / json.dumps(dict)", lambda: seeder.process(spill), lambda: json.dumps(spill)),
        ("data_from_json / json.loads", lambda: KELM.data_from_json(text), lambda: json.loads(text)),
        ("data_to_json / json.dumps(dict)", lambda: KELM.data_to_json(proxy), lambda: json.dumps(spill)),
        ("data_from_json / orjson.loads", lambda: KELM.data_from_json(text), lambda: orjson.loads(text)),
        (
            "data_to_json(seeded) / orjson.dumps(dict)",
            lambda: KELM.data_to_json(seeded),
            lambda: orjson.dumps(seeded_dict),
        ),
        (
            "data_to_json(seeded) / orjson.dumps, 3.6 kB",
            lambda: KELM.data_to_json(small_seeded),
            lambda: orjson.dumps(small_seeded_dict),
        ),
        (
            "process(str) / process(proxy), 3.6 kB",
            lambda: seeder.process(small_text),
            lambda: seeder.process(small_proxy),
        ),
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


def same_bytes(path_a, path_b):
    with open(path_a, "rb") as a, open(path_b, "rb") as b:
        return a.read() == b.read()


def tool_rows(rounds, folder, against=None):
    """The rows of whole processes, on files made by kelm-seed generate;
    with ``against`` (the path of another kelm-seed), also this tree's runs
    against that one's."""
    tool = tool_command()
    big = os.path.join(folder, "spills.jsonl")
    one = os.path.join(folder, "one.jsonl")
    out = os.path.join(folder, "out.jsonl")
    floor_out = os.path.join(folder, "floor.jsonl")
    subprocess.run(
        tool + ["generate", "-o", big, "--spills", str(TOOL_SPILLS), "--seed", "3"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    first_lines(big, 1, one)
    print(f"kelm-seed input: {TOOL_SPILLS} spills, {os.path.getsize(big) / 1e6:.1f} MB")

    if not os.path.exists(FLOOR_PROGRAM):
        raise SystemExit(f"{FLOOR_PROGRAM} is not built (scripts/setup.sh builds it)")
    floor = [FLOOR_PROGRAM, "{}", big, floor_out]
    run_seconds(floor)
    run_seconds(tool + [big, "-o", out])
    if not same_bytes(out, floor_out):
        raise SystemExit("the floor program's output is not kelm-seed's, byte for byte")

    def anchor(module):
        return [sys.executable, "-c", ANCHOR_PROCESS, module, big, os.path.join(folder, f"{module}.jsonl")]

    def whole(command):
        return lambda: run_seconds(command)

    seed_big = whole(tool + [big, "-o", out])
    pairs = [
        (
            "1-spill run / import ROOT; gInterpreter",
            whole(tool + [one, "-o", out]),
            whole([sys.executable, "-c", "import ROOT; ROOT.gInterpreter"]),
        ),
        ("20,000 spills / json loads+dumps process", seed_big, whole(anchor("json"))),
        ("20,000 spills / orjson loads+dumps process", seed_big, whole(anchor("orjson"))),
        ("20,000 spills / the C++ floor program", seed_big, whole(floor)),
        (
            "20,000 spills to ROOT / to JSON lines",
            whole(tool + [big, "-o", os.path.join(folder, "out.root")]),
            seed_big,
        ),
    ]
    rows = []
    for name, a, b in pairs:
        ratio, a_time, b_time = paired(a, b, rounds)
        rows.append((name, ratio, f"{a_time:.2f} s / {b_time:.2f} s"))

    for kind, suffix in (("JSON", "jsonl"), ("ROOT", "root")) if against else ():
        ours, theirs = (os.path.join(folder, f"{name}.{suffix}") for name in ("ours", "theirs"))
        ratio, our_time, their_time = paired(
            whole(tool + [big, "-o", ours]), whole([against, big, "-o", theirs]), rounds
        )
        if kind == "JSON" and not same_bytes(ours, theirs):
            raise SystemExit(f"{against} writes other JSON lines than this tree's kelm-seed")
        rows.append((f"20,000 spills / --against's, {kind}", ratio, f"{our_time:.2f} s / {their_time:.2f} s"))

    # Throughput as a user waits for it: whole runs. The ratio of
    # throughputs is the inverse ratio of the times.
    for kind, suffix in (("JSON", "jsonl"), ("ROOT", "root")):
        target = os.path.join(folder, f"jobs.{suffix}")

        def jobs_seconds(jobs, target=target):
            return whole(tool + [big, "-o", target, "--jobs", str(jobs)])

        ratio, one_job, eight_jobs = paired(jobs_seconds(1), jobs_seconds(8), rounds)
        rows.append(
            (
                f"--jobs 8 / --jobs 1 throughput, {kind}",
                ratio,
                f"{one_job:.2f} s / {eight_jobs:.2f} s (jobs 1 / jobs 8)",
            )
        )
    return rows


def print_table(rows):
    print()
    print(f"{'figure':44s} {'before':>7s} {'now':>7s} {'goal':>7s}  {'met':4s} times (a / b)")
    for name, ratio, times in rows:
        before, goal, upper = BEFORE_AND_GOAL[name]
        before_text = "—" if before is None else f"{before:.2f}"
        if goal is None:
            goal_text, met = "—", "—"
        else:
            goal_text = f"{'<=' if upper else '>='}{goal:5.2f}"
            met = "yes" if (ratio <= goal if upper else ratio >= goal) else "no"
        print(f"{name:44s} {before_text:>7s} {ratio:7.2f} {goal_text:>7s}  {met:4s} {times}")
    print(
        "\nbefore: the figures recorded before this work (— for an anchor without one); now: medians of"
        " ratios measured side by side here."
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7, help="rounds of each pair (default 7)")
    parser.add_argument("--slice", type=float, default=0.3, help="seconds per measurement slice (default 0.3)")
    parser.add_argument("--tool-rounds", type=int, default=3, help="rounds of each pair of whole runs (default 3)")
    parser.add_argument("--skip-tool", action="store_true", help="only the rows measured in this process")
    parser.add_argument(
        "--against", metavar="KELM_SEED", help="also time whole runs of this tree's kelm-seed against this one"
    )
    args = parser.parse_args()

    rows = in_process_rows(args.rounds, args.slice)
    if not args.skip_tool:
        with tempfile.TemporaryDirectory(prefix="kelm-compare-") as folder:
            rows += tool_rows(args.tool_rounds, folder, args.against)
    print_table(rows)


if __name__ == "__main__":
    main()
