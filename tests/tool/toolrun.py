"""Running kelm-seed as a user does, in processes of its own (the framework
globals are process-wide, and the configuration is fixed by the first
birth), and reading what it says."""

import contextlib
import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

MODULE_COMMAND = [sys.executable, "-m", "KELM.seed"]
DASK = Path(sys.executable).with_name("dask")
HERE = Path(__file__).resolve().parent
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


def wait_until(process, reached, seconds=TIME_LIMIT):
    """Waits, while ``process`` runs, until ``reached()`` is true."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert process.poll() is None, "the run ended before it was signalled"
        if reached():
            return
        time.sleep(0.02)
    raise AssertionError(f"the run did not get that far in {seconds} s")


def stop_where_it_is(process):
    """Stops ``process`` with SIGSTOP, and waits until it is stopped (not
    ended: that fails); returns the function that lets it go on."""
    os.kill(process.pid, signal.SIGSTOP)
    wait_until(process, lambda: process_state(process.pid) == "T")
    return lambda: os.kill(process.pid, signal.SIGCONT)


def process_state(pid):
    """The state letter of the process ``pid`` (R, S, T, Z...)."""
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]


def waiting_for_a_writer(pid):
    """True while a thread of the process ``pid`` waits in the open of a
    FIFO for a writer to open it too (the kernel function it sleeps in, as
    /proc gives it)."""
    for task in Path(f"/proc/{pid}/task").iterdir():
        with contextlib.suppress(OSError):
            if (task / "wchan").read_text() == "wait_for_partner":
                return True
    return False


class FedInput:
    """A FIFO at ``path`` that the test writes spills into, as a slow
    producer would: a run reading it gets what ``feed`` gave and then waits
    for more, for as long as the test likes, until ``close``. The run is
    thus still going, by construction, while the test has more to give."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        self._pending = queue.Queue()
        self.stopped_reading = False
        self._writer = threading.Thread(target=self._write, name=f"feed {path}", daemon=True)
        self._writer.start()

    def _write(self):
        try:
            with open(self.path, "wb") as fifo:
                while (data := self._pending.get()) is not None:
                    try:
                        fifo.write(data)
                        fifo.flush()
                    finally:
                        self._pending.task_done()
        except BrokenPipeError:
            self.stopped_reading = True

    def feed(self, data):
        """Gives the run ``data`` (bytes) to read, after what was fed before."""
        self._pending.put(data)

    def taken(self):
        """True once the run has read all that was fed but what a pipe
        holds (or has stopped reading)."""
        return self.stopped_reading or self._pending.unfinished_tasks == 0

    def close(self):
        """Ends the input: the run reads to its end."""
        self._pending.put(None)
        self._writer.join(TIME_LIMIT)


# A run stopped mid-way (HeldRun) gets the first HELD_SPILLS spills of its
# input, then nothing until the test has done what it tests while the run
# waits for more, then AFTER_THE_HOLD spills more and the end of its input.
# It never has more, whatever the speed of the machine.
HELD_SPILLS = 5000
AFTER_THE_HOLD = 1000


class HeldRun:
    """A run of the tool (``args``, after its input) on the spills of the
    file ``source``, fed to it through a FIFO in ``folder``: the run is
    held, waiting for more input, from its first HELD_SPILLS spills until
    ``let_go``. ``process`` is the run, ``fed`` its FedInput."""

    def __init__(self, folder, source, args, **options):
        lines = Path(source).read_bytes().splitlines(keepends=True)
        self._after = b"".join(lines[HELD_SPILLS : HELD_SPILLS + AFTER_THE_HOLD])
        self.fed = FedInput(Path(folder) / "spills.fifo")
        self.fed.feed(b"".join(lines[:HELD_SPILLS]))
        self.process = start([self.fed.path, *args], start_new_session=True, **options)

    def wait_for_the_hold(self, reached=lambda: True):
        """Waits until the run has read the held spills but a pipe's worth
        and ``reached()`` is true: it waits for more."""
        wait_until(self.process, lambda: self.fed.taken() and reached())

    def let_go(self):
        """Gives the run the spills after the hold, and the end of its input."""
        self.fed.feed(self._after)
        self.fed.close()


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
        environment = {
            **os.environ,
            "DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": str(allowed_failures),
            # The workers import the plugin of parked.py, beside this file.
            "PYTHONPATH": os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")])),
        }
        self.folder = folder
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

    def park_a_chunk(self):
        """Makes the first worker to start a chunk of kelm-seed from now on
        hold it, unseeded, until kill_the_parked_worker."""
        from parked import ParkOneChunk

        self.client.register_plugin(ParkOneChunk(self.folder / "parked"), name="park one chunk")

    def park_the_merge(self, merged):
        """Makes the worker that merges the ROOT parts of kelm-seed from
        now on hold the merge, once it has merged ``merged`` parts, until
        kill_the_parked_worker."""
        from parked import ParkTheMerge

        self.client.register_plugin(ParkTheMerge(self.folder / "parked", merged), name="park the merge")

    def kill_the_parked_worker(self, run):
        """Kills, by its pid, the worker holding the parked chunk, once
        ``run`` has reached it (it cannot end before); returns the pid."""
        marker = self.folder / "parked"
        wait_until(run, lambda: marker.exists() and marker.read_text().endswith("\n"), seconds=TIME_LIMIT)
        pid = int(marker.read_text())
        os.kill(pid, signal.SIGKILL)
        return pid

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
