"""kelm-seed's speed as ratios measured in one run, the commands taking
turns so that the machine's drift touches them alike (medians of --runs):

- seeding to JSON lines, start-up subtracted (the time of the same command
  on a one-spill input), over plain Python json.loads + json.dumps of every
  line of the same input;
- --jobs 1 over --jobs 4, whole runs, and with the start-up subtracted;
- --help, which must not load ROOT, over `python -c "import KELM"`.

    .venv/bin/python bench/kelm_seed_speed.py [--spills 2000] [--runs 5]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

TOOL = [sys.executable, "-m", "KELM.seed"]


def timed(command):
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    return time.monotonic() - start


def json_round_trip(path):
    start = time.monotonic()
    with open(path, "rb") as lines:
        for line in lines:
            json.dumps(json.loads(line))
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spills", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        spills = os.path.join(folder, "spills.jsonl")
        one = os.path.join(folder, "one.jsonl")
        out = os.path.join(folder, "out.jsonl")
        subprocess.run(
            [*TOOL, "generate", "-o", spills, "--spills", str(args.spills), "--seed", "7"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        with open(spills) as source, open(one, "w") as target:
            target.write(source.readline())
        commands = {
            "start-up": [*TOOL, one, "-o", out, "-q"],
            "jobs 1": [*TOOL, spills, "-o", out, "-q"],
            "jobs 4": [*TOOL, spills, "-o", out, "-q", "--jobs", "4"],
            "help": [*TOOL, "--help"],
            "import KELM": [sys.executable, "-c", "import KELM"],
        }
        times = {name: [] for name in [*commands, "json round trip"]}
        for _ in range(args.runs):
            for name, command in commands.items():
                times[name].append(timed(command))
            times["json round trip"].append(json_round_trip(spills))
    median = {name: statistics.median(values) for name, values in times.items()}
    seeding = median["jobs 1"] - median["start-up"]
    print(f"{args.spills} spills, {args.runs} runs each, medians in seconds:")
    for name, value in median.items():
        print(f"  {name:16} {value:7.3f}")
    print("ratios:")
    print(
        f"  kelm-seed -o OUT.jsonl (start-up subtracted) / json.loads+dumps  {seeding / median['json round trip']:6.2f}"
    )
    print(
        f"  --jobs 1 / --jobs 4, whole runs                                  {median['jobs 1'] / median['jobs 4']:6.2f}"
    )
    print(
        f"  --jobs 1 / --jobs 4, start-up subtracted                         "
        f"{seeding / (median['jobs 4'] - median['start-up']):6.2f}"
    )
    print(
        f"  --help / python -c 'import KELM'                                 "
        f"{median['help'] / median['import KELM']:6.2f}"
    )


if __name__ == "__main__":
    main()
