"""Resident memory that reading and seeding one spill costs per byte of its
JSON text, for spills made large in the ways a line can be: many events, one
member holding many short numbers, one long string. Each case runs in a
process of its own; the figure is the growth of the peak resident set while
the spill is read, seeded and written back, divided by the text's length.

    .venv/bin/python bench/kelm_seed_memory.py [--scale N]
"""

import argparse
import json
import subprocess
import sys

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=2000, help="size of each case (default 2000)")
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


if __name__ == "__main__":
    main()
