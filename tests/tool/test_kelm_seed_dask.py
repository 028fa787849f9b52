"""kelm-seed --dask end to end, on loopback only: a LocalCluster started by
the tool, and a scheduler with workers started here as processes of their
own, whose workers are killed by their pids in the middle of a run."""

import http.server
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from toolrun import (
    AFTER_THE_HOLD,
    HELD_SPILLS,
    HERE,
    TIME_LIMIT,
    Cluster,
    HeldRun,
    documents,
    finish,
    free_loopback_port,
    kelm_seed,
    leftovers,
    log_lines,
    one_line,
    read_spills,
    repeated_input,
    start,
    summary,
    wait_until,
    waiting_for_a_writer,
    written,
)

from KELM.tool import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_SPILL_ERRORS, EXIT_TERMINATED, EXIT_USAGE

# Lines no map can read, placed first and in the middle of the input: their
# error records name their lines, whichever worker seeds them.
BROKEN_LINES = {0: "this is not json {", 700: '{"run_number": 9, "spill_number": 4, "recon_events": [}'}
LONG_RUN_SPILLS = 20000
CLUSTER_WORKERS = 3


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("dask")


@pytest.fixture(scope="module")
def generated(folder):
    path = folder / "generated.jsonl"
    kelm_seed("generate", "-o", path, "--spills", 1500, "--seed", 21, "-q")
    return path


@pytest.fixture(scope="module")
def mixed(folder, generated):
    """The generated spills with BROKEN_LINES among them."""
    lines = generated.read_text().splitlines()
    for position, line in BROKEN_LINES.items():
        lines.insert(position, line)
    path = folder / "mixed.jsonl"
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture(scope="module")
def mixed_seeded(folder, mixed):
    """{output suffix: (output of --jobs 1, its summary, its standard
    error)} of the mixed input."""
    runs = {
        suffix: (folder / f"jobs1{suffix}", start([mixed, "-o", folder / f"jobs1{suffix}", "--jobs", 1]))
        for suffix in (".jsonl", ".root")
    }
    finished = {suffix: (out, finish(run, expect=EXIT_SPILL_ERRORS)) for suffix, (out, run) in runs.items()}
    return {suffix: (out, summary(result.stdout), result.stderr) for suffix, (out, result) in finished.items()}


@pytest.fixture(scope="module")
def long_input(folder, generated):
    """LONG_RUN_SPILLS spills: the generated ones over and over."""
    return repeated_input(generated, LONG_RUN_SPILLS, folder / "long.jsonl")


@pytest.fixture(scope="module")
def long_seeded(folder, long_input):
    """The long input seeded by local workers, as JSON lines."""
    path = folder / "long-seeded.jsonl"
    kelm_seed(long_input, "-o", path, "-q", "--jobs", 4)
    return path.read_text().splitlines(keepends=True)


@pytest.mark.parametrize("suffix", [".jsonl", ".root"])
def test_a_local_cluster_writes_what_one_process_writes(tmp_path, mixed, mixed_seeded, suffix):
    reference, reference_summary, reference_stderr = mixed_seeded[suffix]
    out = tmp_path / f"out{suffix}"
    result = kelm_seed(mixed, "-o", out, "--dask", "local:3", expect=EXIT_SPILL_ERRORS)
    if suffix == ".jsonl":
        assert out.read_bytes() == reference.read_bytes()
    else:
        assert read_spills(out) == read_spills(reference)
    # The same counts; only the time and where the spills were seeded differ.
    unlike = {"time": None, "seeded by": None}
    assert {**summary(result.stdout), **unlike} == {**reference_summary, **unlike}
    # One line per broken spill, naming its line, as one process tells it;
    # nothing from the cluster.
    lines = result.stderr.splitlines()
    assert all(line.startswith("kelm-seed: ") for line in lines), result.stderr
    assert [line.split(": ")[1] for line in lines] == [f"{mixed}:{position + 1}" for position in BROKEN_LINES]
    assert lines == reference_stderr.splitlines()
    assert leftovers(tmp_path) == []


def without_times(stdout):
    """The lines of a run's standard output but its time and where it seeded."""
    return [line for line in stdout.splitlines() if not line.startswith(("  time ", "  seeded by "))]


@pytest.mark.parametrize("plots", [False, True], ids=["listing", "plot"])
def test_a_run_that_lists_or_plots_on_a_cluster_tells_what_one_process_tells(tmp_path, mixed, plots):
    # Runs that list their seeds, or plot them, take every spill's rows.
    def options(name):
        return ["-q", "--plot", tmp_path / f"{name}.png"] if plots else []

    here = start([mixed, *options("here"), "--jobs", 1])
    there = kelm_seed(mixed, *options("there"), "--dask", "local:2", expect=EXIT_SPILL_ERRORS)
    here = finish(here, expect=EXIT_SPILL_ERRORS)
    assert without_times(there.stdout) == without_times(here.stdout)
    assert there.stderr == here.stderr
    assert (tmp_path / "there.png").exists() == plots


def test_another_modules_configuration_key_is_warned_of_once_not_by_every_worker(tmp_path, generated):
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"geometry_file": "tracker.dat"}))
    result = kelm_seed(generated, "-o", tmp_path / "out.jsonl", "-q", "--config", config, "--dask", "local:2")
    assert log_lines(result.stderr) == [
        (
            "warning",
            "ignoring unknown configuration key 'geometry_file' "
            "(another module's? known: 'trackers', 'helical_jacobian', 'helical_covariance', 'covariance_inflation')",
        )
    ]


@pytest.fixture(scope="module")
def root_input(folder, generated):
    path = folder / "input.root"
    kelm_seed(generated, "-o", path, "-n", 20, "-q")
    return path


def scheduler_file(folder, document):
    """A scheduler file holding ``document`` (a text: as it is)."""
    path = folder / f"scheduler-{len(list(folder.glob('scheduler-*')))}.json"
    path.write_text(document if isinstance(document, str) else json.dumps(document))
    return path


def scheduler_file_of(folder, make):
    """A scheduler file that ``make(path)`` makes (a link, a FIFO)."""
    path = folder / f"scheduler-{len(list(folder.glob('scheduler-*')))}.json"
    make(path)
    return path


REFUSED = {
    "no scheduler there": (
        lambda source, root, folder: [source, "--dask", f"tcp://127.0.0.1:{free_loopback_port()}"],
        "kelm-seed: cannot reach the Dask scheduler tcp://127.0.0.1:",
    ),
    "the scheduler of a scheduler file gone": (
        lambda source, root, folder: [
            source,
            "--dask",
            scheduler_file(folder, {"type": "Scheduler", "address": f"tcp://127.0.0.1:{free_loopback_port()}"}),
        ],
        "kelm-seed: cannot reach the Dask scheduler tcp://127.0.0.1:",
    ),
    "no scheduler file": (
        lambda source, root, folder: [source, "--dask", folder / "absent.json"],
        "cannot read the scheduler file",
    ),
    "a scheduler file without an address": (
        lambda source, root, folder: [source, "--dask", scheduler_file(folder, {"type": "Scheduler"})],
        "gives no address tcp://HOST:PORT",
    ),
    "a scheduler file linked to /dev/zero": (
        lambda source, root, folder: [source, "--dask", scheduler_file_of(folder, lambda p: p.symlink_to("/dev/zero"))],
        "cannot read the scheduler file {folder}/scheduler-",
    ),
    "a scheduler file that is a FIFO": (
        lambda source, root, folder: [source, "--dask", scheduler_file_of(folder, os.mkfifo)],
        ".json: not a regular file",
    ),
    "a scheduler file of 100,000 nested arrays": (
        lambda source, root, folder: [source, "--dask", scheduler_file(folder, "[" * 100000 + "]" * 100000)],
        "nested too deep to be a scheduler file",
    ),
    "a scheduler file of over 1 MiB": (
        lambda source, root, folder: [source, "--dask", scheduler_file(folder, " " * (2 << 20) + "{}")],
        "longer than 1 MiB",
    ),
    "tls:// without TLS settings": (
        lambda source, root, folder: [source, "--dask", "tls://127.0.0.1:1"],
        "kelm-seed: cannot reach the Dask scheduler tls://127.0.0.1:1: Dask's configuration gives this client no TLS",
    ),
    "ROOT input shipped": (
        lambda source, root, folder: [source, root, "--dask", "local:1", "--dask-ship"],
        "kelm-seed: cannot seed {root} with --dask-ship: it ships JSON lines",
    ),
    "--dask-ship without --dask": (lambda source, root, folder: [source, "--dask-ship"], "goes with --dask"),
    "not an address": (lambda source, root, folder: [source, "--dask", "localhost:8786"], "expected local:N"),
    "no workers": (lambda source, root, folder: [source, "--dask", "local:0"], "expected local:N"),
    "with --jobs": (lambda source, root, folder: [source, "--dask", "local:2", "--jobs", 2], "not allowed with"),
}
ONE_LINE_REFUSALS = (
    "no scheduler there",
    "the scheduler of a scheduler file gone",
    "no scheduler file",
    "a scheduler file without an address",
    "a scheduler file linked to /dev/zero",
    "a scheduler file that is a FIFO",
    "a scheduler file of 100,000 nested arrays",
    "a scheduler file of over 1 MiB",
    "tls:// without TLS settings",
    "ROOT input shipped",
    "--dask-ship without --dask",
)


@pytest.mark.parametrize("name", REFUSED)
def test_a_dask_run_that_cannot_be_done_is_one_line_and_exit_2(tmp_path, folder, generated, root_input, name):
    make_args, expected = REFUSED[name]
    out = tmp_path / "out.jsonl"
    result = kelm_seed(*make_args(generated, root_input, folder), "-o", out, expect=EXIT_USAGE)
    assert "Traceback" not in result.stderr
    assert expected.format(root=root_input, folder=folder) in result.stderr.strip().splitlines()[-1]
    if name in ONE_LINE_REFUSALS:
        one_line(result.stderr)
    assert "summary:" not in result.stdout
    assert list(tmp_path.iterdir()) == []


class _NoticingServer(http.server.ThreadingHTTPServer):
    """A plain HTTP server that notes when a client has connected."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _SilentHandler)
        self.connected = threading.Event()

    def verify_request(self, request, client_address):
        self.connected.set()
        return True


class _SilentHandler(http.server.BaseHTTPRequestHandler):
    # A request that never comes ends the handler's wait after this long.
    timeout = TIME_LIMIT

    def log_message(self, *args):
        pass


@pytest.fixture
def http_server():
    """A plain HTTP server on loopback, not Dask, serving in a thread while
    the test lasts."""
    server = _NoticingServer()
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        serving.join(TIME_LIMIT)


def test_a_signal_ends_the_wait_for_a_server_that_speaks_no_dask(tmp_path, generated, http_server):
    address = f"tcp://127.0.0.1:{http_server.server_address[1]}"
    run = start([generated, "-o", tmp_path / "out.jsonl", "--dask", address])
    assert http_server.connected.wait(TIME_LIMIT), "the run never connected"
    os.kill(run.pid, signal.SIGTERM)
    result = finish(run, expect=EXIT_TERMINATED)
    assert result.stderr.strip().splitlines()[-1] == "kelm-seed: interrupted by SIGTERM: 0 spills seeded"
    assert list(tmp_path.iterdir()) == []


def test_a_server_that_speaks_no_dask_is_given_up_at_the_deadline(monkeypatch, http_server):
    from KELM.execution import daskpool

    monkeypatch.setattr(daskpool, "CONNECT_SECONDS", 0.5)
    address = daskpool.cluster_address(f"tcp://127.0.0.1:{http_server.server_address[1]}")
    with pytest.raises(daskpool.ClusterUnreachable, match=r"^cannot reach the Dask scheduler tcp://.* in 0\.5 s$"):
        daskpool.DaskPool(address, "{}")
    assert http_server.connected.is_set()


# The exit code and last line of a run that a signal stopped before it seeded.
STOPPED = {
    signal.SIGINT: (EXIT_INTERRUPTED, "kelm-seed: interrupted by SIGINT: 0 spills seeded"),
    signal.SIGTERM: (EXIT_TERMINATED, "kelm-seed: interrupted by SIGTERM: 0 spills seeded"),
}


def parked_environment(**variables):
    """The environment of a run whose processes can import parked.py (beside
    this file), with ``variables`` added."""
    return {
        **os.environ,
        "PYTHONPATH": os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")])),
        **variables,
    }


def parked_start_environment(marker):
    """The environment of a run whose LocalCluster's start parks each of its
    workers (parked.dask_setup), adding a line to ``marker`` for each."""
    return parked_environment(DASK_DISTRIBUTED__NANNY__PRELOAD='["parked"]', PARKED_START=str(marker))


def marked(marker, places=1):
    """True once ``places`` parked places have written their pid and a
    newline to ``marker``."""
    if not marker.exists():
        return False
    text = marker.read_text()
    return text.endswith("\n") and text.count("\n") >= places


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_ends_the_start_of_a_local_cluster(tmp_path, generated, signum):
    marker, out = tmp_path / "parked", tmp_path / "out"
    out.mkdir()
    run = start(
        [generated, "-o", out / "out.jsonl", "--dask", "local:2"],
        env=parked_start_environment(marker),
        start_new_session=True,
    )
    # The start of both workers is held before their processes are spawned:
    # the run is waiting for its cluster, and no process is half-spawned.
    wait_until(run, lambda: marked(marker, 2))
    workers = children(run.pid)
    # To the tool only: a worker process that is still starting does not
    # ignore SIGINT yet.
    os.kill(run.pid, signum)
    code, line = STOPPED[signum]
    result = finish(run, expect=code)
    assert one_line(result.stderr) == line
    assert summary(result.stdout)["spills read"] == "0"
    assert list(out.iterdir()) == []
    assert ended(workers), "worker processes outlived the run"


# The tool with its Dask configuration holding each worker process of a
# LocalCluster as it is being spawned (parked.ParkSpawnedWorkers).
PARKED_SPAWN = """
import os, sys
import dask
from parked import ParkSpawnedWorkers
from KELM.cli.main import main

dask.config.set({"kelm-seed-tests": {"parked-spawn": ParkSpawnedWorkers(os.environ["PARKED_SPAWN"])}})
sys.exit(main())
"""


def test_ctrl_c_while_the_workers_of_a_local_cluster_are_spawned_is_one_line(tmp_path, generated):
    marker, out = tmp_path / "parked", tmp_path / "out"
    out.mkdir()
    run = start(
        [generated, "-o", out / "out.jsonl", "--dask", "local:2"],
        command=[sys.executable, "-c", PARKED_SPAWN],
        env=parked_environment(PARKED_SPAWN=str(marker)),
        start_new_session=True,
    )
    try:
        wait_until(run, lambda: marked(marker, 2))
        workers = [int(pid) for pid in marker.read_text().split()]
        # Ctrl-C, to the whole process group: the run and the worker
        # processes it is spawning.
        os.killpg(run.pid, signal.SIGINT)
        code, line = STOPPED[signal.SIGINT]
        result = finish(run, expect=code)
    finally:
        if run.poll() is None:
            run.kill()
    assert one_line(result.stderr) == line
    assert list(out.iterdir()) == []
    assert ended(workers), "worker processes outlived the run"


def test_a_local_cluster_that_does_not_start_is_given_up_at_the_deadline(tmp_path):
    marker = tmp_path / "parked"
    given_up = subprocess.run(
        [
            sys.executable,
            "-c",
            "from KELM.execution import daskpool\n"
            "daskpool.LOCAL_START_SECONDS = 0.5\n"
            "try:\n"
            "    daskpool.DaskPool(daskpool.cluster_address('local:1'), '{}')\n"
            "except daskpool.ClusterUnreachable as error:\n"
            "    print(error)\n",
        ],
        env=parked_start_environment(marker),
        capture_output=True,
        text=True,
        timeout=TIME_LIMIT,
    )
    assert given_up.returncode == 0, given_up.stderr[-3000:]
    assert given_up.stdout == "cannot start a Dask LocalCluster of 1 workers: it did not start in 0.5 s\n"


@pytest.fixture
def hiding_cluster(tmp_path):
    """(a Cluster of one worker, a folder it sees empty): the worker runs in
    a mount namespace of its own, with a tmpfs over the folder, as a worker
    on a machine that does not share the folder's storage would."""
    hidden = tmp_path / "hidden"
    hidden.mkdir()
    if subprocess.run(["unshare", "--mount", "--map-root-user", "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot make a mount namespace here")
    started = Cluster(
        tmp_path / "cluster",
        3,
        1,
        worker_prefix=[
            "unshare",
            "--mount",
            "--map-root-user",
            "sh",
            "-c",
            'mount -t tmpfs tmpfs "$0" && exec "$@"',
            hidden,
        ],
    )
    try:
        yield started, hidden
    finally:
        started.close()


def test_workers_that_cannot_reach_the_files_are_named_in_one_line_and_can_be_shipped_to(
    tmp_path, hiding_cluster, mixed, mixed_seeded
):
    cluster, hidden = hiding_cluster
    [worker] = cluster.client.scheduler_info()["workers"]
    hidden_input = hidden / "mixed.jsonl"
    hidden_input.write_bytes(mixed.read_bytes())
    runs = {
        "input": ([hidden_input, "-o", tmp_path / "out.jsonl"], f"cannot read {hidden_input}"),
        "output": ([mixed, "-o", hidden / "out.jsonl"], f"cannot write in {hidden}"),
    }
    for args, what in runs.values():
        result = kelm_seed(*args, "--dask", cluster.address, expect=EXIT_USAGE)
        assert one_line(result.stderr) == (
            f"kelm-seed: worker {worker} {what}: No such file or directory (the workers read the inputs and "
            "write the parts of the output themselves, on storage they share with this process; --dask-ship "
            "sends the spills through this process instead)"
        )
    assert sorted(path.name for path in hidden.iterdir()) == ["mixed.jsonl"]
    # Shipped, the spills need no storage of the worker's.
    shipped = tmp_path / "shipped.jsonl"
    kelm_seed(mixed, "-o", shipped, "--dask", cluster.address, "--dask-ship", expect=EXIT_SPILL_ERRORS)
    assert shipped.read_bytes() == mixed_seeded[".jsonl"][0].read_bytes()
    assert leftovers(tmp_path) == []


@pytest.fixture
def worker_at_a_fifo(hiding_cluster, generated):
    """(the hiding cluster, an input it sees as a FIFO, the pid of its
    worker): the input is the generated spills here, and a FIFO where the
    worker looks, whose open waits for a writer. The FIFO is opened for
    writing at the end, through the worker's own view of the files."""
    cluster, hidden = hiding_cluster
    path = hidden / "input.jsonl"
    path.write_bytes(generated.read_bytes())
    [pid] = cluster.client.run(os.getpid).values()
    cluster.client.run(os.mkfifo, str(path))
    try:
        yield cluster, path, pid
    finally:
        with open(f"/proc/{pid}/root{path}", "wb"):
            pass


def test_a_signal_ends_the_wait_for_the_workers_to_show_they_reach_the_files(tmp_path, worker_at_a_fifo):
    cluster, path, pid = worker_at_a_fifo
    out = tmp_path / "out"
    out.mkdir()
    run = start([path, "-o", out / "out.jsonl", "--dask", cluster.address])
    # The worker opens the input to show that it can read it: the run waits
    # for its answer.
    wait_until(run, lambda: waiting_for_a_writer(pid))
    os.kill(run.pid, signal.SIGTERM)
    code, line = STOPPED[signal.SIGTERM]
    result = finish(run, expect=code)
    assert one_line(result.stderr) == line
    assert summary(result.stdout)["spills read"] == "0"
    assert list(out.iterdir()) == []


def test_workers_that_do_not_show_they_reach_the_files_are_given_up_at_the_deadline(monkeypatch, worker_at_a_fifo):
    from KELM.execution import daskpool

    cluster, path, pid = worker_at_a_fifo
    monkeypatch.setattr(daskpool, "STORAGE_CHECK_SECONDS", 0.5)
    pool = daskpool.DaskPool(daskpool.cluster_address(cluster.address), "{}")
    try:
        with pytest.raises(daskpool.StorageNotShared, match=r"^the workers of tcp://.* did not show in 0\.5 s that"):
            pool.check_storage([str(path)])
        assert waiting_for_a_writer(pid)
    finally:
        pool.close()


@pytest.fixture
def cluster(tmp_path, request):
    """A Cluster whose allowed failures the test's parameter gives."""
    started = Cluster(tmp_path / "cluster", request.param, CLUSTER_WORKERS)
    try:
        yield started
    finally:
        started.close()


# A file whose cuts fall inside lines, on line feeds, on blank and CRLF
# lines and inside a line longer than several cuts, and whose last line has
# no line feed.
CUT_FILE = b"".join(
    [b'{"a": 1}\n\n  \r\n', b'{"long": "' + b"x" * 250 + b'"}\n', b'{"b": 2}\r\n' * 5, b"\n\n", b'{"c": 3}']
)


@pytest.mark.parametrize("cluster", [3], indirect=True)
def test_places_found_by_the_workers_are_those_found_here(tmp_path, cluster):
    from KELM.execution import daskpool
    from KELM.io import sources

    path, empty = tmp_path / "cut.jsonl", tmp_path / "empty.jsonl"
    path.write_bytes(CUT_FILE)
    empty.write_bytes(b"")
    source = sources.JsonLinesSource(str(path), sources.DEFAULT_MAX_SPILL_SIZE)
    pool = daskpool.DaskPool(daskpool.cluster_address(cluster.address), "{}")
    try:
        for size, first in [(1, None), (7, 3), (64, None), (len(CUT_FILE), None)]:
            here = list(source.places(size, first))
            assert list(source.places(size, first, pool.line_ranges)) == here
            assert sum(len(place) for place in here) == CUT_FILE.count(b"\n") + 1
        assert list(sources.JsonLinesSource(str(empty), 100).places(64, None, pool.line_ranges)) == []
        path.unlink()
        with pytest.raises(sources.SpillFileError, match=f"cannot read {path}: No such file"):
            list(source.places(64, None, pool.line_ranges))
    finally:
        pool.close()


@pytest.mark.long
@pytest.mark.parametrize("cluster", [3], indirect=True)
@pytest.mark.parametrize("shipping", [[], ["--dask-ship"]], ids=["parts", "shipped"])
def test_a_worker_killed_mid_run_has_its_chunks_seeded_elsewhere(tmp_path, cluster, long_input, long_seeded, shipping):
    out = tmp_path / "out.jsonl"
    cluster.park_a_chunk()
    run = start([long_input, "-o", out, "--dask", cluster.address, *shipping], start_new_session=True)
    cluster.kill_the_parked_worker(run)
    result = finish(run)

    assert result.stderr == ""
    # Nothing lost or doubled: a part whose worker died is written again, whole.
    assert out.read_text().splitlines(keepends=True) == long_seeded
    assert summary(result.stdout)["spills read"] == str(LONG_RUN_SPILLS)
    assert leftovers(tmp_path) == []
    # The kill did hit a worker holding chunks, which were seeded again.
    assert cluster.deaths_while_seeding() >= 1


def root_provenance(path):
    """The provenance a ROOT output records, without its command line and date."""
    import ROOT

    root_file = ROOT.TFile.Open(str(path))
    try:
        document = json.loads(str(root_file.Get("provenance").GetTitle()))
    finally:
        root_file.Close()
    return {key: value for key, value in document.items() if key not in ("command_line", "date")}


# The tool whose own merger of ROOT parts refuses to merge: what it writes
# was merged elsewhere.
NO_MERGE_HERE = """
import sys
from KELM import _chunks
from KELM.cli.main import main

class NoMerger:
    def __init__(self, *args):
        raise OSError("merged in the client")

_chunks.RunFileMerger = NoMerger
sys.exit(main())
"""


@pytest.mark.parametrize("cluster", [3], indirect=True)
def test_root_parts_are_merged_by_a_worker_not_the_client(tmp_path, cluster, mixed, mixed_seeded):
    reference, reference_summary, _ = mixed_seeded[".root"]
    out = tmp_path / "out.root"
    run = start([mixed, "-o", out, "--dask", cluster.address], command=[sys.executable, "-c", NO_MERGE_HERE])
    result = finish(run, expect=EXIT_SPILL_ERRORS)
    assert read_spills(out) == read_spills(reference)
    assert root_provenance(out) == root_provenance(reference)
    unlike = {"time": None, "seeded by": None}
    assert {**summary(result.stdout), **unlike} == {**reference_summary, **unlike}
    assert leftovers(tmp_path) == []


@pytest.mark.long
@pytest.mark.parametrize("cluster", [0, 3], indirect=True, ids=["merged here", "merged again on a worker"])
def test_a_worker_killed_before_it_merged_a_part_leaves_the_root_output_whole(tmp_path, cluster, mixed, mixed_seeded):
    reference, _, reference_stderr = mixed_seeded[".root"]
    out = tmp_path / "out.root"
    cluster.park_the_merge(0)
    run = start([mixed, "-o", out, "--dask", cluster.address], start_new_session=True)
    cluster.kill_the_parked_worker(run)
    result = finish(run, expect=None)

    # With no failure allowed, a chunk the killed worker held may be lost:
    # the others are kept, in the ROOT file the client merged.
    lost = [line for line in result.stderr.splitlines() if " not seeded" in line]
    if not lost:
        assert result.returncode == EXIT_SPILL_ERRORS, result.stderr
        assert result.stderr == reference_stderr
        assert read_spills(out) == read_spills(reference)
        assert root_provenance(out) == root_provenance(reference)
    else:
        assert result.returncode == EXIT_FAILED, result.stderr
        assert set(read_spills(Path(f"{out}.partial"))) <= set(read_spills(reference))
    assert leftovers(tmp_path) == []


@pytest.mark.long
@pytest.mark.parametrize(
    "cluster, reason, may_recover",
    [
        (0, "its worker died", False),
        (3, "the merge was tried again at part [0-9]+: the parts before it are not named again", True),
    ],
    indirect=["cluster"],
    ids=["given up", "tried again"],
)
def test_a_worker_killed_while_it_merges_leaves_one_line_or_a_whole_output(
    tmp_path, cluster, mixed, mixed_seeded, reason, may_recover
):
    reference, _, _ = mixed_seeded[".root"]
    out = tmp_path / "out.root"
    cluster.park_the_merge(1)
    run = start([mixed, "-o", out, "-q", "--dask", cluster.address], start_new_session=True)
    cluster.kill_the_parked_worker(run)
    result = finish(run, expect=None)

    if may_recover and result.returncode == EXIT_SPILL_ERRORS:
        # The killed worker also held the result of the piece whose part
        # its merge had removed; the cluster seeds such a piece again, part
        # file and all, and with every part there the client merges them.
        assert read_spills(out) == read_spills(reference)
        assert root_provenance(out) == root_provenance(reference)
    else:
        assert result.returncode == EXIT_FAILED, result.stderr
        assert re.fullmatch(
            f"kelm-seed: cannot write {re.escape(str(out))}: the merge of its parts on a worker failed: {reason}",
            one_line(result.stderr),
        ), result.stderr
        assert not out.exists() and not Path(f"{out}.partial").exists()
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("cluster", [3], indirect=True)
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_while_a_worker_merges_ends_the_run_with_one_line_and_nothing_left(tmp_path, cluster, mixed, signum):
    out = tmp_path / "out.root"
    cluster.park_the_merge(None)
    run = start([mixed, "-o", out, "-q", "--dask", cluster.address], start_new_session=True)
    wait_until(run, lambda: (cluster.folder / "parked").exists(), seconds=TIME_LIMIT)
    os.kill(run.pid, signum)
    result = finish(run, expect=EXIT_FAILED)

    assert one_line(result.stderr) == f"kelm-seed: cannot write {out}: stopped by a signal during the merge"
    assert not out.exists() and not Path(f"{out}.partial").exists()
    assert leftovers(tmp_path) == []


@pytest.mark.long
@pytest.mark.parametrize("cluster", [0], indirect=True)
@pytest.mark.parametrize("keep_parts", [False, True], ids=["assembled", "kept parts"])
def test_a_chunk_that_fails_every_try_is_named_and_the_others_are_kept(
    tmp_path, cluster, long_input, long_seeded, keep_parts
):
    out = tmp_path / "out.jsonl"
    options = ["--keep-parts"] if keep_parts else []
    cluster.park_a_chunk()
    run = start([long_input, "-o", out, "--dask", cluster.address, *options], start_new_session=True)
    cluster.kill_the_parked_worker(run)
    result = finish(run, expect=EXIT_FAILED)

    *lost_lines, last = result.stderr.strip().splitlines()
    assert lost_lines, result.stderr
    lost, places = set(), []
    for line in lost_lines:
        prefix = f"kelm-seed: {long_input} lines "
        assert line.startswith(prefix) and line.endswith(" not seeded: its worker died on every try (1 try)"), line
        places.append(line[len(prefix) :].split(" ")[0])
        first, final = places[-1].split("-")
        lost.update(range(int(first), int(final) + 1))
    partial = Path(f"{out}.parts.partial" if keep_parts else f"{out}.partial")
    if keep_parts:
        manifest = json.loads((partial / "manifest.json").read_text())
        assert not manifest["complete"]
        assert [missing["read from"] for missing in manifest["missing"]] == [f"{long_input} lines {p}" for p in places]
        kept = [line for part in manifest["parts"] for line in (partial / part["file"]).read_text().splitlines(True)]
        # Nothing else: not what the killed worker was writing.
        assert sorted(path.name for path in partial.iterdir()) == sorted(
            ["manifest.json", *(part["file"] for part in manifest["parts"])]
        )
    else:
        kept = partial.read_text().splitlines(keepends=True)
    assert kept == [line for number, line in enumerate(long_seeded, 1) if number not in lost]
    assert last == (
        f"kelm-seed: {len(lost)} spills not seeded ({len(lost_lines)} chunk"
        f"{'' if len(lost_lines) == 1 else 's'}): {len(kept)} spills seeded, kept in {partial}"
    )
    assert summary(result.stdout)["spills read"] == str(len(kept))
    assert not out.exists() and leftovers(tmp_path) == []


@pytest.fixture
def results_parked(tmp_path):
    """(a Cluster of one worker, the marker its parked hand-over of results
    writes): its first hand-over of a run's results is parked
    (parked.ParkResults)."""
    from parked import ParkResults

    started = Cluster(tmp_path / "cluster", 3, 1)
    try:
        marker = started.folder / "parked"
        started.client.register_plugin(ParkResults(marker), name="park results")
        yield started, marker
    finally:
        started.close()


@pytest.mark.parametrize("shipping", [[], ["--dask-ship"]], ids=["parts", "shipped"])
def test_a_signal_ends_the_wait_for_the_results_of_finished_chunks(tmp_path, generated, results_parked, shipping):
    cluster, marker = results_parked
    out = tmp_path / "out"
    out.mkdir()
    run = start([generated, "-o", out / "out.jsonl", "--dask", cluster.address, *shipping])
    wait_until(run, lambda: marked(marker))
    os.kill(run.pid, signal.SIGTERM)
    result = finish(run, expect=EXIT_TERMINATED)
    partial = out / "out.jsonl.partial"
    assert one_line(result.stderr) == f"kelm-seed: interrupted by SIGTERM: 0 spills seeded, kept in {partial}"
    assert partial.read_text() == ""
    assert not (out / "out.jsonl").exists() and leftovers(out) == []


def cut_short(**seconds):
    """The tool, with the seconds of the waits of KELM.execution.daskpool
    that ``seconds`` names (GATHER_SECONDS=0.5, say) set so."""
    settings = "".join(f"daskpool.{name} = {value!r}\n" for name, value in seconds.items())
    return [
        sys.executable,
        "-c",
        f"import runpy\nfrom KELM.execution import daskpool\n{settings}"
        "runpy.run_module('KELM.seed', run_name='__main__')\n",
    ]


def test_results_that_do_not_come_are_given_up_at_the_deadline(tmp_path, generated, results_parked):
    cluster, marker = results_parked
    out = tmp_path / "out"
    out.mkdir()
    result = kelm_seed(
        generated,
        "-o",
        out / "out.jsonl",
        "--dask",
        cluster.address,
        command=cut_short(GATHER_SECONDS=0.5),
        expect=EXIT_FAILED,
    )
    partial = out / "out.jsonl.partial"
    assert one_line(result.stderr) == (
        f"kelm-seed: lost the workers of the Dask scheduler {cluster.address}: the results of finished chunks did "
        f"not come in 0.5 s; 0 spills kept in {partial}"
    )
    assert marked(marker) and partial.read_text() == ""
    assert not (out / "out.jsonl").exists() and leftovers(out) == []


def parked_cancel_environment(marker):
    """The environment of a run whose client parks its cancel of the chunks
    in flight (parked_client), writing ``marker``."""
    return parked_environment(DASK_DISTRIBUTED__CLIENT__PRELOAD='["parked_client"]', PARKED_CANCEL=str(marker))


# Runs whose results are parked, and then their cancel of the chunks in
# flight: (the seconds of its waits, signalled once the results are parked
# (else once the cancel is), the exit code, the end of the line it ends
# with). Stopped by a signal, the run cancels its chunks within the
# deadline of the cancel; failed at the deadline of the results, until a
# signal.
UNCANCELLED = {
    "a signal, then the deadline of the cancel": (
        {"CANCEL_SECONDS": 0.5},
        True,
        EXIT_TERMINATED,
        "interrupted by SIGTERM: 0 spills seeded, kept in {partial}",
    ),
    "the deadline of the results, then a signal": (
        {"GATHER_SECONDS": 0.5, "CANCEL_SECONDS": 10 * TIME_LIMIT},
        False,
        EXIT_FAILED,
        "lost the workers of the Dask scheduler {address}: the results of finished chunks did not come in 0.5 s; "
        "0 spills kept in {partial}",
    ),
}


@pytest.mark.parametrize("name", UNCANCELLED)
def test_a_cancel_that_does_not_come_ends_at_its_deadline_or_a_signal(tmp_path, generated, results_parked, name):
    cluster, results_marker = results_parked
    seconds, at_the_results, code, line = UNCANCELLED[name]
    cancel_marker, out = tmp_path / "cancel parked", tmp_path / "out"
    out.mkdir()
    run = start(
        [generated, "-o", out / "out.jsonl", "--dask", cluster.address],
        command=cut_short(**seconds),
        env=parked_cancel_environment(cancel_marker),
    )
    if at_the_results:
        wait_until(run, lambda: marked(results_marker))
    else:
        wait_until(run, lambda: marked(cancel_marker))
    os.kill(run.pid, signal.SIGTERM)
    result = finish(run, expect=code)
    partial = out / "out.jsonl.partial"
    assert one_line(result.stderr) == "kelm-seed: " + line.format(address=cluster.address, partial=partial)
    assert marked(cancel_marker) and partial.read_text() == ""
    assert not (out / "out.jsonl").exists() and leftovers(out) == []


@pytest.fixture
def thread_count_parked(tmp_path, request):
    """(a Cluster of one worker, the marker): the request.param-th question
    for the threads of its workers that its scheduler gets is parked
    (parked.ParkThreadCounts). A run asks first as it connects, then as
    its seeding starts."""
    from parked import ParkThreadCounts

    started = Cluster(tmp_path / "cluster", 3, 1)
    try:
        marker = started.folder / "parked"
        started.client.register_plugin(ParkThreadCounts(marker, request.param), name="park thread counts")
        yield started, marker
    finally:
        started.close()


@pytest.mark.parametrize(
    "thread_count_parked, kept",
    [(1, False), (2, True)],
    indirect=["thread_count_parked"],
    ids=["connecting", "seeding"],
)
def test_a_signal_ends_the_wait_for_the_threads_of_the_workers(tmp_path, generated, thread_count_parked, kept):
    cluster, marker = thread_count_parked
    out = tmp_path / "out"
    out.mkdir()
    run = start([generated, "-o", out / "out.jsonl", "--dask", cluster.address])
    wait_until(run, lambda: marked(marker))
    os.kill(run.pid, signal.SIGTERM)
    result = finish(run, expect=EXIT_TERMINATED)
    partial = out / "out.jsonl.partial"
    line = one_line(result.stderr)
    if kept:
        assert line == f"kelm-seed: interrupted by SIGTERM: 0 spills seeded, kept in {partial}"
        assert partial.read_text() == ""
    else:
        assert line == STOPPED[signal.SIGTERM][1]
        assert list(out.iterdir()) == []
    assert not (out / "out.jsonl").exists() and leftovers(out) == []


@pytest.mark.parametrize("thread_count_parked", [1], indirect=True)
def test_threads_not_told_as_the_run_connects_are_given_up_at_the_deadline(tmp_path, generated, thread_count_parked):
    cluster, marker = thread_count_parked
    result = kelm_seed(
        generated,
        "-o",
        tmp_path / "out.jsonl",
        "--dask",
        cluster.address,
        command=cut_short(ANSWER_SECONDS=0.5),
        expect=EXIT_USAGE,
    )
    assert one_line(result.stderr) == (
        f"kelm-seed: the Dask scheduler {cluster.address} did not tell the threads of its workers in 0.5 s"
    )
    assert marked(marker) and list(tmp_path.iterdir()) == [cluster.folder]


@pytest.mark.parametrize("thread_count_parked", [2], indirect=True)
def test_threads_not_told_as_the_seeding_starts_are_given_up_at_the_deadline(monkeypatch, thread_count_parked):
    from KELM.execution import daskpool

    cluster, marker = thread_count_parked
    pool = daskpool.DaskPool(daskpool.cluster_address(cluster.address), "{}")
    try:
        monkeypatch.setattr(daskpool, "ANSWER_SECONDS", 0.5)
        with pytest.raises(
            daskpool.ClusterLost,
            match=rf"^lost the Dask scheduler {cluster.address}: it did not tell the threads of its workers in 0\.5 s$",
        ):
            list(pool.seeded_chunks([], lambda: False))
        assert marked(marker)
    finally:
        pool.close()


@pytest.mark.parametrize("thread_count_parked", [3], indirect=True)
def test_the_summary_tells_the_workers_without_asking_the_scheduler_again(tmp_path, generated, thread_count_parked):
    cluster, marker = thread_count_parked
    result = kelm_seed(generated, "-o", tmp_path / "out.jsonl", "--dask", cluster.address)
    assert summary(result.stdout)["seeded by"] == f"Dask at {cluster.address} with 1 worker (1 thread)"
    # A third question would have waited, parked, instead.
    assert not marker.exists()


# Spills that a run on a cluster seeds as one piece of work: fewer than a
# chunk's, and fewer bytes than a place's.
ONE_PIECE_SPILLS = 200


@pytest.fixture(scope="module")
def one_piece(folder, generated):
    """(an input that a run on a cluster seeds as one piece of work, the
    JSON lines of its spills seeded in one process)."""
    from KELM.run.seeding_run import MIN_PLACE_BYTES, WORKER_CHUNK_SIZE

    path = folder / "one-piece.jsonl"
    path.write_text("".join(generated.read_text().splitlines(keepends=True)[:ONE_PIECE_SPILLS]))
    assert ONE_PIECE_SPILLS <= WORKER_CHUNK_SIZE and path.stat().st_size < MIN_PLACE_BYTES
    seeded = folder / "one-piece-seeded.jsonl"
    kelm_seed(path, "-o", seeded, "-q")
    return path, seeded.read_bytes()


@pytest.fixture
def placements_parked(tmp_path):
    """(a Cluster of one worker, the marker its parked placements write):
    every placement of a part is parked (parked.ParkPlacements)."""
    from parked import ParkPlacements

    started = Cluster(tmp_path / "cluster", 3, 1)
    marker = started.folder / "parked"
    try:
        started.client.register_plugin(ParkPlacements(marker), name="park placements")
        yield started, marker
    finally:
        if marked(marker):
            # Its thread would hold the worker's close.
            os.kill(int(marker.read_text()), signal.SIGKILL)
        started.close()


# Runs whose one part the workers never place: (the seconds of its waits,
# signalled, the exit code). The run places the part itself, once a signal
# ends its wait for the placement, or at the deadline of the wait.
UNPLACED = {
    "a signal": ({"PLACE_SECONDS": 10 * TIME_LIMIT}, True, EXIT_TERMINATED),
    "the deadline": ({"PLACE_SECONDS": 0.5}, False, 0),
}


@pytest.mark.parametrize("name", UNPLACED)
def test_a_part_the_workers_do_not_place_is_placed_at_a_signal_or_the_deadline(
    tmp_path, one_piece, placements_parked, name
):
    cluster, marker = placements_parked
    source, seeded = one_piece
    seconds, signalled, code = UNPLACED[name]
    out = tmp_path / "out"
    out.mkdir()
    run = start([source, "-o", out / "out.jsonl", "--dask", cluster.address, "-q"], command=cut_short(**seconds))
    if signalled:
        wait_until(run, lambda: marked(marker))
        os.kill(run.pid, signal.SIGTERM)
    result = finish(run, expect=code)
    assert marked(marker)
    if signalled:
        partial = out / "out.jsonl.partial"
        assert one_line(result.stderr) == (
            f"kelm-seed: interrupted by SIGTERM: {ONE_PIECE_SPILLS} spills seeded, kept in {partial}"
        )
        assert partial.read_bytes() == seeded
    else:
        assert result.stderr == ""
        assert (out / "out.jsonl").read_bytes() == seeded
    assert leftovers(out) == []


# A geometry other than the defaults: the helical seeds depend on it.
OTHER_CONFIG = {
    "trackers": [
        {"tracker_number": 0, "seed_distance": 950.0, "axial_field": 2.0},
        {"tracker_number": 1, "seed_distance": 1250.0, "axial_field": 4.0},
    ]
}


@pytest.mark.long
@pytest.mark.parametrize("cluster", [3], indirect=True)
def test_runs_of_other_configurations_on_one_cluster_each_seed_with_their_own(tmp_path, cluster, mixed, mixed_seeded):
    config = tmp_path / "config.json"
    config.write_text(json.dumps(OTHER_CONFIG))
    other_reference = tmp_path / "other-jobs1.jsonl"
    reference_run = start([mixed, "-o", other_reference, "--config", config, "-q"])
    outputs = []
    # The workers keep their maps from one run to the next, until another configuration comes.
    for options in ([], ["--config", config], []):
        outputs.append(tmp_path / f"run{len(outputs)}.jsonl")
        kelm_seed(mixed, "-o", outputs[-1], "-q", "--dask", cluster.address, *options, expect=EXIT_SPILL_ERRORS)
    finish(reference_run, expect=EXIT_SPILL_ERRORS)
    default_bytes = mixed_seeded[".jsonl"][0].read_bytes()
    assert outputs[0].read_bytes() == outputs[2].read_bytes() == default_bytes
    assert outputs[1].read_bytes() == other_reference.read_bytes() != default_bytes


@pytest.mark.long
@pytest.mark.parametrize("cluster", [3], indirect=True)
def test_a_scheduler_lost_mid_run_is_one_line_and_the_output_so_far_kept(tmp_path, cluster, long_input, long_seeded):
    out = tmp_path / "out.jsonl"
    run = HeldRun(tmp_path, long_input, ["-o", out, "--dask", cluster.address])
    run.wait_for_the_hold(lambda: written(tmp_path))
    cluster.processes[0].kill()
    run.let_go()
    result = finish(run.process, expect=EXIT_FAILED)

    partial = Path(f"{out}.partial")
    kept = partial.read_text().splitlines(keepends=True)
    assert one_line(result.stderr) == (
        f"kelm-seed: lost the Dask scheduler {cluster.address}: the chunks in flight "
        f"were cancelled; {len(kept)} spills kept in {partial}"
    )
    assert 0 < len(kept) <= HELD_SPILLS + AFTER_THE_HOLD and kept == long_seeded[: len(kept)]
    assert not out.exists() and leftovers(tmp_path) == []


def children(pid):
    """The pids of a process's children."""
    return [
        int(child) for task in Path(f"/proc/{pid}/task").iterdir() for child in (task / "children").read_text().split()
    ]


def ended(pids, seconds=TIME_LIMIT):
    """True once none of ``pids`` runs (a zombie has ended), within ``seconds``."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        running = []
        for pid in pids:
            try:
                state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                continue
            if state != "Z":
                running.append(pid)
        if not running:
            return True
        time.sleep(0.1)
    return False


@pytest.mark.long
@pytest.mark.parametrize(
    "signum, to_group",
    [(signal.SIGINT, True), (signal.SIGTERM, False)],
    ids=["SIGINT to the process group", "SIGTERM to the tool"],
)
def test_a_signalled_local_cluster_run_keeps_a_partial_output_and_ends_its_workers(
    tmp_path, long_input, long_seeded, signum, to_group
):
    out = tmp_path / "out.jsonl"
    run = HeldRun(tmp_path, long_input, ["-o", out, "--dask", "local:2"])
    run.wait_for_the_hold(lambda: written(tmp_path))
    workers = children(run.process.pid)
    assert workers
    # Ctrl-C on a terminal reaches the workers too: they leave the stop to the tool.
    (os.killpg if to_group else os.kill)(run.process.pid, signum)
    run.let_go()
    result = finish(run.process, expect={signal.SIGINT: EXIT_INTERRUPTED, signal.SIGTERM: EXIT_TERMINATED}[signum])

    partial = Path(f"{out}.partial")
    held = int(summary(result.stdout)["spills read"])
    assert (
        one_line(result.stderr) == f"kelm-seed: interrupted by {signum.name}: {held} spills seeded, kept in {partial}"
    )
    assert 0 < held <= HELD_SPILLS + AFTER_THE_HOLD
    assert partial.read_text().splitlines(keepends=True) == long_seeded[:held]
    assert ended(workers), "worker processes outlived the run"
    assert not out.exists() and leftovers(tmp_path) == []


def test_several_inputs_and_standard_input_go_to_the_cluster_in_order(tmp_path, mixed):
    lines = mixed.read_bytes().splitlines(keepends=True)
    first, second = tmp_path / "first.jsonl", tmp_path / "second.jsonl"
    first.write_bytes(b"".join(lines[:400]))
    second.write_bytes(b"".join(lines[400:]))
    outputs = {}
    for workers in (["--jobs", 1], ["--dask", "local:2"]):
        outputs[workers[0]] = tmp_path / f"out{workers[0]}.jsonl"
        with open(second, "rb") as stdin:
            kelm_seed(first, "-", second, "-o", outputs[workers[0]], *workers, stdin=stdin, expect=EXIT_SPILL_ERRORS)
    assert outputs["--dask"].read_bytes() == outputs["--jobs"].read_bytes()
    # The broken lines are named by the input they were read from.
    notes = [doc["errors"]["kelm-seed"] for doc in documents(outputs["--dask"]) if doc["errors"]]
    assert notes == [[f"read from {first}:1"], [f"read from <stdin>:{701 - 400}"], [f"read from {second}:{701 - 400}"]]


# Started as kelm-seed starts it, a LocalCluster of one worker; then every
# address of that cluster is asked who it is, over plain TCP and over TLS
# with credentials of the asker's own, each try bounded in time; then the
# scheduler with the run's own credentials. Prints "KIND HOW: answered" or
# "KIND HOW: refused" lines. Last, the HTTP pages given as arguments, of the
# scheduler and the worker: "KIND PAGE: STATUS" lines.
_OUTSIDERS = """
import asyncio
import sys
import urllib.error
import urllib.request
from distributed.comm import connect
from distributed.security import Security
from KELM.execution import daskpool

# A bound on each attempt, far above what one takes (a refusal comes at
# once): no more than a guard against a hang.
ATTEMPT_SECONDS = 60

async def identity(address, security):
    args = security.get_connection_args("client") if security else {}
    comm = await connect(address, timeout=ATTEMPT_SECONDS, **args)
    try:
        await comm.write({"op": "identity", "reply": True})
        return await comm.read()
    finally:
        comm.abort()

def ask(kind, how, address, security):
    try:
        asyncio.run(asyncio.wait_for(identity(address, security), ATTEMPT_SECONDS))
        print(kind, how + ":", "answered", flush=True)
    except Exception:
        print(kind, how + ":", "refused", flush=True)

def status(port, page):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{page}", timeout=ATTEMPT_SECONDS) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code

pool = daskpool.DaskPool(daskpool.cluster_address("local:1"), "{}")
try:
    addresses = [("scheduler", pool.client.scheduler.address)]
    addresses += [("worker", address) for address in pool.client.scheduler_info()["workers"]]
    for kind, address in addresses:
        print(kind, "address", address.split("://", 1)[0], flush=True)
        ask(kind, "plain", "tcp://" + address.split("://", 1)[1], None)
        ask(kind, "other credentials", address, Security.temporary())
    ask("scheduler", "the run's credentials", addresses[0][1], pool._cluster.security)
    ports = [("scheduler", pool.client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.http_server.port))]
    ports += [("worker", port) for port in pool.client.run(lambda dask_worker: dask_worker.http_server.port).values()]
    for kind, port in ports:
        for page in sys.argv[1:]:
            print(kind, page + ":", status(port, page), flush=True)
finally:
    pool.close()
"""


# Pages that tell the health, the task counts, the workers and the logs of a
# cluster.
HTTP_PAGES = ("/health", "/metrics", "/info/main/workers.html", "/json/counts.json")


def test_a_local_cluster_admits_no_client_without_the_runs_credentials_and_serves_no_pages(tmp_path):
    # Its ports are on loopback, where any user of the machine could reach
    # them: a client that can reach a Dask scheduler or worker can run code
    # there, and its HTTP pages would tell the run's tasks and logs.
    result = subprocess.run(
        [sys.executable, "-c", _OUTSIDERS, *HTTP_PAGES],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=TIME_LIMIT,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.splitlines() == [
        "scheduler address tls",
        "scheduler plain: refused",
        "scheduler other credentials: refused",
        "worker address tls",
        "worker plain: refused",
        "worker other credentials: refused",
        "scheduler the run's credentials: answered",
        *(f"{kind} {page}: 404" for kind in ("scheduler", "worker") for page in HTTP_PAGES),
    ]
