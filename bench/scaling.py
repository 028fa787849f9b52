"""How kelm-seed scales with its workers, on one input of generated spills
(``kelm-seed generate --spills 200000 --seed 3`` by default, made once into
the cache folder and reused), measured in one run:

- ``--jobs N`` for each N, to JSON lines and to ROOT: whole runs, spills
  per second, the ratio to ``--jobs 1``, the CPU of the run (the tool and
  its workers) over its wall time, and the peak RSS of its largest process;
- ``validate SEEDED TRUTH --jobs N`` for each N, of the input seeded once
  to JSON lines and once to ROOT, against its truth: spills per second, the
  ratio to ``--jobs 1``, CPU over wall time and the peak RSS of its largest
  process;
- ``--dask SCHEDULER.json`` with a scheduler and N workers of one thread of
  their own on loopback (bench/dask_scaling.Cluster), to JSON lines, each
  cluster warmed up first by a run of the same input: spills per second,
  the ratio to one worker, the CPU seconds of the client, the scheduler and
  the workers, and the share (client + scheduler) / workers.

With ``--against TOOL`` (another kelm-seed, an earlier build say) each
``--jobs`` run is also made with TOOL, right after this one's, and its ratio
is to TOOL's own ``--jobs 1``. With ``--bound`` each ``--jobs N`` above 1 is
followed by its bound: N runs of ``--jobs 1`` at once, each on its own 1/N
of the input (cut at line starts, into the cache folder) into an output of
its own, timed to the end of the last; what the machine gives N processes
that share nothing but it. ``--workers ''`` leaves Dask out, and
``--tables`` picks the tables measured.

The machine may be shared: the load average is printed before and after.

    .venv/bin/python bench/scaling.py [--spills 200000] [--jobs 1,2,4,8,14] [--workers 1,2,4,8,14] [--cache DIR]
        [--against TOOL] [--bound] [--tables jobs,validate,dask]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from dask_scaling import TOOL, Cluster, load

from KELM.validation.truth import truth_path

SEED = 3
# Private to this user: not a folder others could plant an input in.
DEFAULT_CACHE = Path.home() / ".cache" / "kelm-seed-bench"


def generated_input(cache, spills):
    """The cached input of ``spills`` generated spills, made if missing."""
    cache.mkdir(parents=True, exist_ok=True)
    path = cache / f"generated-{spills}-seed{SEED}.jsonl"
    if not path.exists():
        subprocess.run(
            [*TOOL, "generate", "-o", path, "--spills", str(spills), "--seed", str(SEED), "-q"],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    return path


def whole_run(command, output=None):
    """(seconds, CPU seconds of the process and its children, peak RSS MB
    of the largest of them) of one run of ``command``, whose ``output``, if
    given, is removed first: a run that replaces an output of its size
    spends some 0.2 s of CPU and 0.5 s of time freeing the old one's pages
    as it renames its own over it, which is not seeding."""
    return runs_at_once([command], [output])


def runs_at_once(commands, outputs):
    """(seconds to the end of the last, CPU seconds of them all and their
    children, peak RSS MB of the largest process) of ``commands`` started
    together, each of whose ``outputs`` (None: none) is removed first."""
    for output in outputs:
        if output is not None:
            Path(output).unlink(missing_ok=True)
    start = time.monotonic()
    processes = [subprocess.Popen([*map(str, command)], stdout=subprocess.DEVNULL) for command in commands]
    cpu, rss = 0.0, 0.0
    for process, command in zip(processes, commands):
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise SystemExit(f"failed ({process.returncode}): {' '.join(map(str, command))}")
        cpu += usage.ru_utime + usage.ru_stime
        rss = max(rss, usage.ru_maxrss / 1024)
    return time.monotonic() - start, cpu, rss


def read_through(path):
    """Reads the file ``path`` to its end, so that the first run timed
    finds it in the page cache as the later ones do, not on the disk."""
    with open(path, "rb", buffering=0) as stream:
        while stream.read(1 << 20):
            pass


def split_input(cache, path, count):
    """The input ``path`` cut at line starts into ``count`` files of about
    the same size, made once into the cache folder (copied by the kernel:
    this process holds none of it, so that its size is not in the peak RSS
    of the runs it forks)."""
    pieces = [cache / f"{path.stem}-{number + 1}-of-{count}.jsonl" for number in range(count)]
    if all(piece.exists() for piece in pieces):
        return pieces
    size = path.stat().st_size
    with open(path, "rb") as source:
        cuts = [0]
        for number in range(1, count):
            source.seek(size * number // count)
            source.readline()
            cuts.append(source.tell())
        cuts.append(size)
        for piece, begin, end in zip(pieces, cuts, cuts[1:]):
            with open(piece, "wb") as target:
                copied = 0
                while copied < end - begin:
                    copied += os.sendfile(target.fileno(), source.fileno(), begin + copied, end - begin - copied)
    return pieces


def jobs_table(folder, path, spills, counts, tools, bound_cache=None):
    print(f"\n--jobs N, whole runs of {spills} spills")
    print(
        f"{'output':>7} {'tool':>8} {'jobs':>5} {'seconds':>8} {'spills/s':>9} {'vs 1':>6} {'CPU/wall':>9}"
        f" {'peak RSS MB':>12}"
    )

    def row(suffix, name, jobs, seconds, cpu, rss, first):
        rate = spills / seconds
        print(
            f"{suffix:>7} {name:>8} {jobs:>5} {seconds:8.2f} {rate:9.0f} {rate / first:6.2f} {cpu / seconds:9.2f}"
            f" {rss:12.0f}"
        )
        return rate

    for suffix in (".jsonl", ".root"):
        out = Path(folder) / f"out{suffix}"
        first = {}
        for jobs in counts:
            for name, tool in tools.items():
                seconds, cpu, rss = whole_run([*tool, path, "-o", out, "-q", "--jobs", jobs], out)
                rate = row(suffix, name, jobs, seconds, cpu, rss, first.get(name, spills / seconds))
                first.setdefault(name, rate)
            if bound_cache is not None and jobs > 1:
                pieces = split_input(bound_cache, path, jobs)
                for piece in pieces:
                    read_through(piece)
                outputs = [Path(folder) / f"bound-{number}{suffix}" for number in range(jobs)]
                commands = [[*TOOL, piece, "-o", output, "-q"] for piece, output in zip(pieces, outputs)]
                row(suffix, "bound", jobs, *runs_at_once(commands, outputs), first["this"])
                for output in outputs:
                    output.unlink(missing_ok=True)


def validate_table(folder, path, spills, counts):
    print(f"\nvalidate SEEDED TRUTH --jobs N, {spills} spills seeded once to each output")
    print(f"{'seeded':>7} {'jobs':>5} {'seconds':>8} {'spills/s':>9} {'vs 1':>6} {'CPU/wall':>9} {'peak RSS MB':>12}")
    for suffix in (".jsonl", ".root"):
        seeded = Path(folder) / f"seeded{suffix}"
        whole_run([*TOOL, path, "-o", seeded, "-q", "--jobs", max(counts)], seeded)
        first = None
        for jobs in counts:
            seconds, cpu, rss = whole_run([*TOOL, "validate", seeded, truth_path(path), "-q", "--jobs", jobs])
            rate = spills / seconds
            first = first or rate
            print(
                f"{suffix:>7} {jobs:>5} {seconds:8.2f} {rate:9.0f} {rate / first:6.2f} {cpu / seconds:9.2f} {rss:12.0f}"
            )
        seeded.unlink()


def dask_table(folder, path, spills, sizes):
    print(f"\n--dask SCHEDULER.json, a scheduler and N workers of their own on loopback, {spills} spills to JSON lines")
    print(
        f"{'workers':>8} {'seconds':>8} {'spills/s':>9} {'vs 1':>6} {'client s':>9} {'sched. s':>9}"
        f" {'workers s':>10} {'(c+s)/w':>8} {'client RSS MB':>14}"
    )
    out = Path(folder) / "out.jsonl"
    first = None
    for workers in sizes:
        cluster = Cluster(folder, workers)
        try:
            command = [*TOOL, path, "-o", out, "-q", "--dask", cluster.scheduler_file]
            # Every worker loads the native seeding and makes its globals on
            # its first piece.
            whole_run(command)
            before = cluster.cpu()
            seconds, client, rss = whole_run(command, out)
            after = cluster.cpu()
        finally:
            cluster.close()
        scheduler = after["scheduler"] - before["scheduler"]
        worker_cpu = after["workers"] - before["workers"]
        rate = spills / seconds
        first = first or rate
        print(
            f"{workers:>8} {seconds:8.2f} {rate:9.0f} {rate / first:6.2f} {client:9.2f} {scheduler:9.2f}"
            f" {worker_cpu:10.2f} {(client + scheduler) / worker_cpu:8.3f} {rss:14.0f}"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spills", type=int, default=200000, help="generated spills of the input")
    parser.add_argument("--jobs", default="1,2,4,8,14", help="--jobs counts, comma-separated")
    parser.add_argument("--workers", default="1,2,4,8,14", help="Dask worker counts, comma-separated")
    parser.add_argument("--cache", type=Path, default=DEFAULT_CACHE, help="folder of the generated input")
    parser.add_argument("--against", help="another kelm-seed executable whose --jobs runs to measure alongside")
    parser.add_argument("--bound", action="store_true", help="N independent processes on 1/N of the input each")
    parser.add_argument("--tables", default="jobs,validate,dask", help="the tables measured, comma-separated")
    args = parser.parse_args()
    tables = args.tables.split(",")
    path = generated_input(args.cache, args.spills)
    tools = {"this": TOOL, **({"against": [args.against]} if args.against else {})}
    print(f"load average (1, 5, 15 min) before: {load()}   cores: {os.cpu_count()}   input: {path}")
    read_through(path)
    with tempfile.TemporaryDirectory() as folder:
        if "jobs" in tables:
            jobs_table(folder, path, args.spills, counts(args.jobs), tools, args.cache if args.bound else None)
        if "validate" in tables:
            validate_table(folder, path, args.spills, counts(args.jobs))
        if "dask" in tables and counts(args.workers):
            dask_table(folder, path, args.spills, counts(args.workers))
    print(f"\nload average (1, 5, 15 min) after:  {load()}")


def counts(text):
    """The numbers of a comma-separated list (none for an empty one)."""
    return [int(count) for count in text.split(",") if count]


if __name__ == "__main__":
    main()
