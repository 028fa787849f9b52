"""ROOT outputs of every --root-compression setting, from one run: the size,
the time of the whole kelm-seed run that writes it (and, beside them, the
run to JSON lines), and the time to read it back: its flat trees by
uproot, and every spill of its kelm tree by ROOT.

Run with the project's environment, from anywhere:
  .venv/bin/python bench/root_compression.py [--spills N]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

SETTINGS = ("zlib:1", "zlib:6", "lzma:1", "lz4:1", "lz4:4", "zstd:1", "zstd:5", "none")
# Reads every entry of the kelm tree of a file, the spills in KELM::Data.
READ_SPILLS = """
import sys
import ROOT
import KELM
KELM._load()
root_file = ROOT.TFile.Open(sys.argv[1])
tree = root_file.Get("kelm")
for _ in range(tree.GetEntries()):
    tree.GetEntry(_)
"""


def tool():
    return [os.path.join(os.path.dirname(sys.executable), "kelm-seed")]


def seconds(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def uproot_seconds(path):
    import uproot

    start = time.perf_counter()
    with uproot.open(path) as root_file:
        for tree in ("seeds", "spills"):
            root_file[tree].arrays(library="np")
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--spills", type=int, default=20000, help="generated spills (default 20000)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kelm-root-") as folder:
        spills = os.path.join(folder, "spills.jsonl")
        subprocess.run(
            tool() + ["generate", "-o", spills, "--spills", str(args.spills), "--seed", "3"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        json_out = os.path.join(folder, "out.jsonl")
        seconds(tool() + [spills, "-o", json_out])
        json_seconds = seconds(tool() + [spills, "-o", json_out])
        print(f"{args.spills} generated spills; the run to JSON lines: {json_seconds:.2f} s")
        print("\n| setting | size (MB) | write (s) | / JSON lines | uproot read (s) | ROOT read of every spill (s) |")
        print("|---|---|---|---|---|---|")
        for setting in SETTINGS:
            out = os.path.join(folder, f"out-{setting.replace(':', '-')}.root")
            write = seconds(tool() + [spills, "-o", out, "--root-compression", setting])
            size = os.path.getsize(out) / 1e6
            flat = uproot_seconds(out)
            every = seconds([sys.executable, "-c", READ_SPILLS, out])
            print(f"| `{setting}` | {size:.1f} | {write:.2f} | {write / json_seconds:.2f} | {flat:.2f} | {every:.2f} |")
            os.remove(out)


if __name__ == "__main__":
    main()
