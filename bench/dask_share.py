"""What the client and the scheduler of a kelm-seed --dask run cost beside
its workers, for this tree and, side by side in the same run, other
installed trees (their virtual environments: each runs its own kelm-seed
against a cluster of its own dask), to JSON lines and to ROOT:

- for each worker count, a scheduler and N workers of one thread each on
  loopback (bench/dask_scaling.Cluster), warmed up by a run of the long
  input; then a run of the short input and one of the long;
- the CPU seconds of the client (the run's own process), the scheduler and
  the workers over the whole long run, and their share (client +
  scheduler) / workers, start-up included;
- the same over the extra spills of the long input against the short one,
  so that what every run pays once (imports, connecting, the workers'
  first piece) cancels out: what the spills themselves cost;
- spills per second of the long run as a whole, and over the extra spills.

The inputs are the first SHORT spills of the cached input of bench/scaling.py
(made if missing) and all of it. The machine may be shared: the load
average is printed before and after.

    .venv/bin/python bench/dask_share.py [--spills 200000] [--short 20000] [--workers 4,8]
        [--outputs .jsonl,.root] [--compare /work/main/.venv]
"""

import argparse
import itertools
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import dask_scaling
from dask_scaling import Cluster, load
from scaling import DEFAULT_CACHE, generated_input

HERE = Path(sys.executable).parent.parent


def short_input(path, spills, folder):
    """The first ``spills`` lines of ``path``, in ``folder``."""
    short = Path(folder) / "short.jsonl"
    with open(path, "rb") as source, open(short, "wb") as target:
        target.writelines(itertools.islice(source, spills))
    return short


def run(tool, path, out, scheduler_file):
    """(seconds, CPU seconds) of one run of ``tool`` (the kelm-seed of a tree)."""
    Path(out).unlink(missing_ok=True)
    start = time.monotonic()
    process = subprocess.Popen(
        [tool, str(path), "-o", str(out), "-q", "--dask", scheduler_file], stdout=subprocess.DEVNULL
    )
    _, status, usage = os.wait4(process.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {tool} {path} -o {out}")
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime


def measured(tool, inputs, out, cluster):
    """{input: (seconds, client, scheduler, workers CPU seconds)} of one run of each input."""
    results = {}
    for name, path in inputs.items():
        before = cluster.cpu()
        seconds, client = run(tool, path, out, cluster.scheduler_file)
        after = cluster.cpu()
        results[name] = (seconds, client, *(after[part] - before[part] for part in ("scheduler", "workers")))
    return results


def table_row(tool, inputs, out, cluster, spills, extra):
    """The figures of one tree, output and cluster, after a warm-up run."""
    run(tool, inputs["long"], out, cluster.scheduler_file)
    results = measured(tool, inputs, out, cluster)
    seconds, client, scheduler, workers = results["long"]
    more = [whole - part for whole, part in zip(results["long"], results["short"], strict=True)]
    return (
        f"{seconds:7.2f} {spills / seconds:9.0f} {client:7.2f} {scheduler:7.2f} {workers:8.2f}"
        f" {(client + scheduler) / workers:8.3f} |       {extra / more[0]:9.0f} {more[1]:7.2f} {more[2]:7.2f}"
        f" {more[3]:8.2f} {(more[1] + more[2]) / more[3]:8.3f}"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spills", type=int, default=200000, help="generated spills of the long input")
    parser.add_argument("--short", type=int, default=20000, help="spills of the short input")
    parser.add_argument("--workers", default="4,8", help="worker counts, comma-separated")
    parser.add_argument("--outputs", default=".jsonl,.root", help="output suffixes, comma-separated")
    parser.add_argument("--compare", action="append", default=[], help="another tree's virtual environment")
    parser.add_argument("--cache", type=Path, default=DEFAULT_CACHE, help="folder of the generated input")
    args = parser.parse_args()
    trees = {"this": HERE, **{f"other {i + 1}": Path(venv) for i, venv in enumerate(args.compare)}}
    for name, venv in trees.items():
        print(f"{name}: {venv}")
    long = generated_input(args.cache, args.spills)
    extra = args.spills - args.short
    print(f"load average (1, 5, 15 min) before: {load()}   cores: {os.cpu_count()}")
    print(
        f"{'tree':>8} {'output':>7} {'workers':>8} {'long s':>7} {'spills/s':>9} {'client':>7} {'sched.':>7}"
        f" {'workers':>8} {'(c+s)/w':>8} | extra {'spills/s':>9} {'client':>7} {'sched.':>7} {'workers':>8}"
        f" {'(c+s)/w':>8}"
    )
    with tempfile.TemporaryDirectory() as folder:
        inputs = {"short": short_input(long, args.short, folder), "long": long}
        counts = [int(count) for count in args.workers.split(",")]
        for index, (workers, (name, venv)) in enumerate(itertools.product(counts, trees.items())):
            # A folder of its own: no scheduler file of an earlier cluster in it.
            place = Path(folder) / f"cluster-{index}"
            place.mkdir()
            dask_scaling.DASK = str(venv / "bin" / "dask")
            cluster = Cluster(place, workers)
            try:
                for suffix in args.outputs.split(","):
                    row = f"{name:>8} {suffix:>7} {workers:>8} "
                    print(
                        row
                        + table_row(
                            str(venv / "bin" / "kelm-seed"), inputs, place / f"out{suffix}", cluster, args.spills, extra
                        ),
                        flush=True,
                    )
            finally:
                cluster.close()
    print(f"load average (1, 5, 15 min) after:  {load()}")


if __name__ == "__main__":
    main()
