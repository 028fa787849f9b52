"""Resident memory that reading and seeding one spill costs per byte of its
JSON text, for spills made large in the ways a line can be: many events, one
member holding many short numbers, one long string. Each case runs in a
process of its own; the figure is the growth of the peak resident set while
the spill is read, seeded and written back, divided by the text's length.

With --root-spills, then the peak resident set of `kelm-seed IN -o OUT.root`
(--jobs 1 and 4) over runs of generated spills of each size given, and its
growth from the smallest size: what a ROOT output costs as the run grows.

    .venv/bin/python bench/kelm_seed_memory.py [--scale N] [--root-spills 20000,200000]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

CASE = r"""
import json, resource, sys
import KELM
from KELM import generate
kind, scale = sys.argv[1], int(sys.argv[2])
seeder = KELM.MapCppTrackerPRFullSeed()
seeder.birth("{}")
spills = list(generate.generate_spills(3, 1, {}, 1))
spill = next(s for s in spills if s["daq_event_type"] == "physics_event" and s["recon_events"])
events = spill["recon_events"]
if kind == "events":
    spill["recon_events"] = [events[i % len(events)] for i in range(scale)]
elif kind == "short numbers":
    spill["padding"] = [0] * (scale * 1000)
elif kind == "long string":
    spill["daq_event_type"] = "x" * (scale * 10000)
text = json.dumps(spill).encode()
KELM.data_to_json(seeder.process(KELM.data_from_json(json.dumps(spills[0]))))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
KELM.data_to_json(seeder.process(KELM.data_from_json(text)))
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"bytes": len(text), "resident": (after - before) * 1024}))
"""

CASES = ("events", "short numbers", "long string")
# The worker counts of the ROOT output runs.
ROOT_JOBS = (1, 4)
KELM_SEED = Path(sys.executable).with_name("kelm-seed")


def peak_resident(command):
    """Peak resident set, in bytes, of the largest process of `command`
    (its own or that of a worker it waited for)."""
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise subprocess.CalledProcessError(process.returncode, command)
    return usage.ru_maxrss * 1024


def root_output_memory(sizes):
    """Prints the peak resident set of a ROOT output run of each number of
    spills in `sizes`, for each of ROOT_JOBS, and its growth from the first."""
    print(f"\n{'ROOT output, spills':22} {'jobs':>5} {'peak RSS MB':>12} {'growth':>8}")
    with tempfile.TemporaryDirectory() as work:
        first = {}
        for spills in sizes:
            spill_file = Path(work, f"{spills}.jsonl")
            generate = [str(KELM_SEED), "generate", "-o", str(spill_file), "--spills", str(spills), "--seed", "3"]
            subprocess.run([*generate, "--jobs", "4", "-q"], check=True, timeout=3600, stdout=subprocess.DEVNULL)
            for jobs in ROOT_JOBS:
                out = Path(work, f"{spills}-{jobs}.root")
                peak = peak_resident([str(KELM_SEED), str(spill_file), "-o", str(out), "--jobs", str(jobs), "-q"])
                out.unlink()
                first.setdefault(jobs, peak)
                print(f"{spills:22,} {jobs:5} {peak / 1e6:12.0f} {peak / first[jobs] - 1:+8.1%}")
            for made in Path(work).iterdir():
                made.unlink()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=2000, help="size of each case (default 2000)")
    parser.add_argument(
        "--root-spills",
        type=lambda text: [int(size) for size in text.split(",")],
        help="comma-separated numbers of spills of the ROOT output runs (e.g. 20000,200000; none by default)",
    )
    args = parser.parse_args()
    print(f"{'spill made large by':22} {'text MB':>9} {'resident MB':>12} {'bytes per byte':>15}")
    for kind in CASES:
        out = subprocess.run(
            [sys.executable, "-c", CASE, kind, str(args.scale)], capture_output=True, text=True, check=True, timeout=600
        ).stdout
        figures = json.loads(out.strip().splitlines()[-1])
        print(
            f"{kind:22} {figures['bytes'] / 1e6:9.1f} {figures['resident'] / 1e6:12.1f} "
            f"{figures['resident'] / figures['bytes']:15.1f}"
        )
    if args.root_spills:
        root_output_memory(args.root_spills)


if __name__ == "__main__":
    main()
