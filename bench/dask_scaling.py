"""kelm-seed on Dask workers of a scheduler of its own on loopback, and
with forked workers, measured in one run:

- ``--dask SCHEDULER.json`` with 1, 2, 4, 8 workers (``dask scheduler`` and
  ``dask worker --nworkers N --nthreads 1``, processes of their own, as on a
  cluster, warmed up by a first run of the long input, which gives every
  worker its first pieces): steady-state spills per second
  (the extra spills of the long input over its extra time against the short
  one, so that start-up cancels out), its ratio to one worker, and the CPU
  time per spill of the client, the scheduler and the workers (the nannies
  apart), measured the same way, from /proc and the client's resource usage;
- ``--jobs 1`` and ``--jobs N`` (the largest worker count), whole runs of
  the long input to JSON lines and to ROOT, and their ratio.

The load average of the machine, which is shared, is printed before and
after.

    .venv/bin/python bench/dask_scaling.py [--spills 40000] [--short 4000] [--workers 1,2,4,8] [--runs 1]
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOOL = [sys.executable, "-m", "KELM.seed"]
DASK = str(Path(sys.executable).with_name("dask"))
# Spills generated once and repeated to make the inputs.
GENERATED = 2000
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
START_SECONDS = 300


def repeated(source, target, spills):
    with open(source) as stream:
        lines = stream.read().splitlines()
    with open(target, "w") as stream:
        stream.write("\n".join(lines[i % len(lines)] for i in range(spills)) + "\n")


def load():
    return " ".join(f"{value:.1f}" for value in os.getloadavg())


def cpu_seconds(pid):
    """User and system CPU seconds of the process ``pid`` so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def children(pid):
    return [
        int(child) for task in Path(f"/proc/{pid}/task").iterdir() for child in (task / "children").read_text().split()
    ]


def client_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class Cluster:
    """A scheduler on loopback and ``workers`` worker processes of one
    thread each (under the nannies of one ``dask worker``)."""

    def __init__(self, folder, workers):
        self.scheduler_file = os.path.join(folder, f"scheduler-{workers}.json")
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        self.scheduler = subprocess.Popen(
            [DASK, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard"]
            + ["--scheduler-file", self.scheduler_file],
            **quiet,
        )
        deadline = time.monotonic() + START_SECONDS
        while not os.path.exists(self.scheduler_file) or not Path(self.scheduler_file).read_text().strip():
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.1)
        address = json.loads(Path(self.scheduler_file).read_text())["address"]
        self.nannies = subprocess.Popen(
            [DASK, "worker", address, "--host", "127.0.0.1", "--nworkers", str(workers), "--nthreads", "1"]
            + ["--no-dashboard"],
            **quiet,
        )
        while len(children(self.nannies.pid)) < workers:
            assert time.monotonic() < deadline, "the workers did not start"
            time.sleep(0.1)
        import distributed

        with distributed.Client(address, timeout=60) as client:
            client.wait_for_workers(workers, timeout=START_SECONDS)

    def cpu(self):
        """CPU seconds so far of the scheduler, the nannies and the workers."""
        return {
            "scheduler": cpu_seconds(self.scheduler.pid),
            "nannies": cpu_seconds(self.nannies.pid),
            "workers": sum(cpu_seconds(pid) for pid in children(self.nannies.pid)),
        }

    def close(self):
        for process in (self.nannies, self.scheduler):
            process.terminate()
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def measured(command, cluster=None):
    """(seconds, CPU seconds by part) of one run of ``command``."""
    before = cluster.cpu() if cluster else {}
    client = client_cpu()
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=3600)
    seconds = time.monotonic() - start
    cpu = {"client": client_cpu() - client}
    if cluster:
        cpu.update({part: value - before[part] for part, value in cluster.cpu().items()})
    return seconds, cpu


def median_of(measurements):
    seconds = statistics.median(seconds for seconds, _ in measurements)
    parts = measurements[0][1]
    return seconds, {part: statistics.median(cpu[part] for _, cpu in measurements) for part in parts}


def dask_table(folder, inputs, sizes, runs, extra):
    print(f"\n--dask SCHEDULER.json, a scheduler and workers of their own on loopback ({extra} spills between runs)")
    print(
        f"{'workers':>8} {'short s':>8} {'long s':>8} {'spills/s':>9} {'vs 1':>6}"
        f" {'client':>8} {'sched.':>8} {'nannies':>8} {'workers':>8} {'(c+s)/w':>8}   CPU µs per spill"
    )
    first = None
    out = os.path.join(folder, "out.jsonl")
    for workers in sizes:
        cluster = Cluster(folder, workers)
        try:
            # Every worker loads the native seeding and makes its globals
            # on its first piece: the long input gives each of them several.
            warm_up = [*TOOL, inputs["long"], "-o", out, "-q", "--dask", cluster.scheduler_file]
            subprocess.run(warm_up, check=True, stdout=subprocess.DEVNULL, timeout=3600)
            results = {length: [] for length in inputs}
            for _ in range(runs):
                for length, path in inputs.items():
                    command = [*TOOL, path, "-o", out, "-q", "--dask", cluster.scheduler_file]
                    results[length].append(measured(command, cluster))
        finally:
            cluster.close()
        (short, short_cpu), (long, long_cpu) = (median_of(results[length]) for length in inputs)
        rate = extra / (long - short)
        first = first or rate
        per_spill = {part: (long_cpu[part] - short_cpu[part]) / extra * 1e6 for part in long_cpu}
        share = (per_spill["client"] + per_spill["scheduler"]) / per_spill["workers"]
        print(
            f"{workers:>8} {short:8.2f} {long:8.2f} {rate:9.0f} {rate / first:6.2f}"
            f" {per_spill['client']:8.1f} {per_spill['scheduler']:8.1f} {per_spill['nannies']:8.1f}"
            f" {per_spill['workers']:8.1f} {share:8.3f}"
        )


def jobs_table(folder, path, jobs, runs):
    print(f"\n--jobs, whole runs of {path}")
    print(f"{'output':>8} {'--jobs 1 s':>11} {f'--jobs {jobs} s':>11} {'ratio':>6}")
    for suffix in (".jsonl", ".root"):
        out = os.path.join(folder, f"out{suffix}")
        times = {count: [] for count in (1, jobs)}
        for _ in range(runs):
            for count in times:
                times[count].append(measured([*TOOL, path, "-o", out, "-q", "--jobs", str(count)])[0])
        one, many = (statistics.median(times[count]) for count in (1, jobs))
        print(f"{suffix:>8} {one:11.2f} {many:11.2f} {one / many:6.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spills", type=int, default=40000, help="spills of the long input")
    parser.add_argument("--short", type=int, default=4000, help="spills of the short input")
    parser.add_argument("--workers", default="1,2,4,8", help="worker counts, comma-separated")
    parser.add_argument("--runs", type=int, default=1, help="runs of each measurement (medians are printed)")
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
        print(f"load average (1, 5, 15 min) before: {load()}   cores: {os.cpu_count()}")
        dask_table(folder, inputs, sizes, args.runs, args.spills - args.short)
        jobs_table(folder, inputs["long"], max(sizes), args.runs)
        print(f"\nload average (1, 5, 15 min) after:  {load()}")


if __name__ == "__main__":
    main()
