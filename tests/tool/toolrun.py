"""Running kelm-seed as a user does, in processes of its own (the framework
globals are process-wide, and the configuration is fixed by the first
birth), and reading what it says."""

import contextlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

MODULE_COMMAND = [sys.executable, "-m", "KELM.seed"]
DASK = Path(sys.executable).with_name("dask")
# No run of the tool in these tests takes near this long; one that does hangs.
TIME_LIMIT = 300


def start(args, command=MODULE_COMMAND, **options):
    """Starts the tool (or another command line) in the background: runs
    that do not depend on each other overlap their start-up, which is most
    of their time."""
    return subprocess.Popen([*command, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)


def finish(process, expect=0):
    """The CompletedProcess of a started run, its exit code checked unless
    ``expect`` is None."""
    try:
        stdout, stderr = process.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        raise
    result = subprocess.CompletedProcess(process.args, process.returncode, stdout.decode(), stderr.decode())
    assert expect is None or result.returncode == expect, result.stderr
    return result


def kelm_seed(*args, command=MODULE_COMMAND, expect=0, **options):
    """Runs the tool and returns the finished process."""
    return finish(start(args, command, **options), expect)


def summary_fields(stdout):
    """(label, value) of each summary line of a run, in order."""
    lines = stdout.splitlines()
    return [tuple(re.split(r"\s{2,}", line.strip(), maxsplit=1)) for line in lines[lines.index("summary:") + 1 :]]


def side_by_side(runs, at_once):
    """{key: CompletedProcess} of the tool's runs {key: arguments}, at most
    ``at_once`` of them at a time (each loads ROOT and may start workers:
    a machine shared with other work has only so much room)."""
    waiting, running, done = list(runs.items()), {}, {}
    deadline = time.monotonic() + TIME_LIMIT * len(runs)
    while waiting or running:
        while waiting and len(running) < at_once:
            key, args = waiting.pop(0)
            running[key] = start(args)
        for key, process in list(running.items()):
            if process.poll() is not None:
                done[key] = finish(running.pop(key), None)
        assert time.monotonic() < deadline, "runs that did not end"
        time.sleep(0.05)
    return done


def summary(stdout):
    """The summary lines of a run, by label (repeated labels: the last)."""
    return dict(summary_fields(stdout))


def summary_values(stdout, label):
    """Every value of the summary lines labelled ``label``, in order."""
    return [value for name, value in summary_fields(stdout) if name == label]


def documents(path):
    return [json.loads(line) for line in Path(path).read_text().splitlines()]


def root_documents(path):
    """The spills of a ROOT file written by kelm-seed, as JSON documents."""
    import ROOT

    import KELM

    root_file = ROOT.TFile.Open(str(path))
    try:
        tree = root_file.Get("kelm")
        docs = []
        for entry in range(tree.GetEntries()):
            assert tree.GetEntry(entry) > 0
            docs.append(json.loads(KELM.data_to_json(tree.data)))
        return docs
    finally:
        root_file.Close()


def repeated_input(source, count, path):
    """Writes ``count`` lines to ``path``: the lines of ``source`` over and
    over. Returns ``path``."""
    lines = Path(source).read_text().splitlines()
    Path(path).write_text("\n".join(lines[i % len(lines)] for i in range(count)) + "\n")
    return path


def read_spills(path):
    return root_documents(path) if str(path).endswith((".root", ".root.partial")) else documents(path)


def leftovers(folder):
    """Temporary files a run left in ``folder``."""
    return sorted(p.name for p in Path(folder).iterdir() if p.name.startswith("."))


# The header of a log record: its time, level, the input origin when there
# is one, and the message.
LOG_HEADER = re.compile(
    r"(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}) (?P<level>[a-z]+)"
    r"(?: (?P<origin>.+?): (?P<numbers>run \S+ spill \S+))?: (?P<message>.*)"
)


def log_lines(text):
    """(level, message) of each line of ``text``: a log record's header, or
    (None, line) for a line that is not one."""
    headers = [(LOG_HEADER.fullmatch(line), line) for line in text.splitlines()]
    return [(header["level"], header["message"]) if header else (None, line) for header, line in headers]


def one_line(stderr):
    lines = stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelm-seed: "), stderr
    assert "Traceback" not in stderr
    return lines[0]


# A temporary output this big holds spills: more than a ROOT file's header
# and more than a write buffer.
WRITTEN_SIZE = 16 << 10

# How far into its input a run is when it counts as well under way: past the
# spills a run with workers reads ahead before it starts them, with most of
# the run still to come. (For a ROOT output the size of the temporary file
# tells less: it grows in bursts, much of it only when the file is finished.)
UNDER_WAY_INPUT_FRACTION = 0.3


def temporaries(folder):
    """The temporary files of the outputs a run is writing in ``folder``:
    each in a hidden folder of its own (not the hidden folder of parts of
    a run whose workers write them)."""
    return [
        path
        for hidden in Path(folder).glob(".*")
        if hidden.is_dir() and ".parts." not in hidden.name
        for path in hidden.iterdir()
    ]


def written(folder):
    """True once a run has written spills into its temporary output."""
    try:
        return any(path.stat().st_size > WRITTEN_SIZE for path in temporaries(folder) if path.is_file())
    except FileNotFoundError:  # renamed meanwhile
        return False


def parts_written(folder):
    """True once the workers of a run have written a part into its hidden
    folder of parts."""
    try:
        return any(
            part.stat().st_size > WRITTEN_SIZE
            for hidden in Path(folder).glob(".*.parts.*")
            for part in hidden.glob("part-*")
        )
    except FileNotFoundError:  # removed meanwhile
        return False


def input_read_fraction(pid, path):
    """How much of the file ``path`` the process ``pid`` has read, from the
    position of the descriptor it reads it with (0 before it opens it)."""
    size = Path(path).stat().st_size
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            if Path(os.readlink(fd)) != Path(path):
                continue
            fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/fdinfo/{fd.name}").read_text().splitlines())
        except OSError:  # closed meanwhile
            continue
        return int(fields["pos"]) / size
    return 0.0


def under_way(pid, path):
    """True once the process ``pid`` has read UNDER_WAY_INPUT_FRACTION of
    its input ``path``."""
    return input_read_fraction(pid, path) >= UNDER_WAY_INPUT_FRACTION


def wait_until(process, reached, seconds=120):
    """Waits, while ``process`` runs, until ``reached()`` is true."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert process.poll() is None, "the run ended before it was signalled"
        if reached():
            return
        time.sleep(0.02)
    raise AssertionError(f"the run did not get that far in {seconds} s")


def waiting_for_a_writer(pid):
    """True while the process ``pid`` waits in the open of a FIFO for a
    writer to open it too."""
    try:
        return Path(f"/proc/{pid}/wchan").read_text() == "wait_for_partner"
    except OSError:
        return False


def wait_for_output(process, folder):
    """Waits until the run has written spills into its temporary output."""
    wait_until(process, lambda: written(folder))


def wait_for_parts(process, folder):
    """Waits until the workers of the run have written a part."""
    wait_until(process, lambda: parts_written(folder))


def wait_until_under_way(process, path):
    """Waits until the run has read UNDER_WAY_INPUT_FRACTION of its input."""
    wait_until(process, lambda: under_way(process.pid, path))


def free_loopback_port():
    """A port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Cluster:
    """A Dask scheduler on loopback and ``workers`` worker processes of one
    thread each (under one nanny process, which restarts a worker that
    dies), started as processes of their own; ``client`` is connected to
    it, ``address`` and ``scheduler_file`` tell where it is. The scheduler
    gives up on a chunk once its workers have died more than
    ``allowed_failures`` times while holding it. ``worker_prefix`` is a
    command line the workers are started under (in a mount namespace of
    their own, say)."""

    def __init__(self, folder, allowed_failures, workers, worker_prefix=()):
        folder.mkdir()
        self.scheduler_file = folder / "scheduler.json"
        environment = {**os.environ, "DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": str(allowed_failures)}
        self.log = open(folder / "cluster.log", "wb")  # noqa: SIM115 (closed with the cluster)
        self.processes = []
        self.client = None
        scheduler = [DASK, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard"]
        self._start([*scheduler, "--scheduler-file", self.scheduler_file], environment)
        deadline = time.monotonic() + TIME_LIMIT
        while not self.scheduler_file.exists() or not self.scheduler_file.read_text().strip():
            assert time.monotonic() < deadline and self.processes[0].poll() is None, "the scheduler did not start"
            time.sleep(0.1)
        self.address = json.loads(self.scheduler_file.read_text())["address"]
        worker = [DASK, "worker", self.address, "--host", "127.0.0.1", "--nthreads", "1", "--no-dashboard"]
        self._start([*worker_prefix, *worker, "--nworkers", str(workers)], environment)
        import distributed

        self.client = distributed.Client(self.address, timeout=60)
        self.client.wait_for_workers(workers, timeout=TIME_LIMIT)

    def _start(self, command, environment):
        self.processes.append(
            subprocess.Popen([str(part) for part in command], env=environment, stdout=self.log, stderr=self.log)
        )

    def busy_worker_pid(self, seconds=60):
        """The pid of a worker that holds a chunk of kelm-seed now (there are
        moments when none does: the chunks in flight are all seeded, and wait
        for the tool to take them)."""
        pids = self.client.run(os.getpid)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for worker, keys in self.client.processing().items():
                if any(str(key).startswith("kelm-seed-") for key in keys):
                    return pids[worker]
            time.sleep(0.005)
        raise AssertionError("no worker held a chunk")

    def kill_a_seeding_worker(self, run, kills=3):
        """Kills, by its pid, a worker that holds a chunk of kelm-seed, until
        the scheduler counts a death while seeding or ``run`` has ended (the
        chunk may be done between the look and the kill); at most ``kills``
        workers, no more than the deaths a chunk may survive in the run
        that expects it seeded."""
        for _ in range(kills):
            os.kill(self.busy_worker_pid(), signal.SIGKILL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if self.deaths_while_seeding() or run.poll() is not None:
                    return
                time.sleep(0.05)

    def deaths_while_seeding(self):
        """How many times a worker died holding a chunk of kelm-seed, as the
        scheduler counted them."""
        return self.client.run_on_scheduler(
            lambda dask_scheduler: sum(
                prefix.suspicious
                for name, prefix in dask_scheduler.task_prefixes.items()
                if name.startswith("kelm-seed")
            )
        )

    def close(self):
        if self.client is not None:
            with contextlib.suppress(Exception):  # the scheduler may be gone
                self.client.close(timeout=30)
        for process in reversed(self.processes):
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.log.close()
