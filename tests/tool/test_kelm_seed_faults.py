"""kelm-seed when things go wrong, made to happen: signals sent to the
tool's process by its pid, workers killed, a full file system (a small tmpfs
mounted here, or /dev/full), ROOT files damaged by flipping their bytes, lines
that are no spill. Output is all there or clearly partial, and the exit code
says which."""

import contextlib
import errno
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import threading
from pathlib import Path

import pytest
from toolrun import (
    AFTER_THE_HOLD,
    HELD_SPILLS,
    MODULE_COMMAND,
    TIME_LIMIT,
    HeldRun,
    documents,
    finish,
    kelm_seed,
    leftovers,
    one_line,
    parts_written,
    read_spills,
    repeated_input,
    root_documents,
    start,
    summary,
    wait_until,
    waiting_for_a_writer,
    written,
)

from KELM.tool import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_SPILL_ERRORS, EXIT_TERMINATED, EXIT_USAGE

LONG_RUN_SPILLS = 20000


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("faults")


@pytest.fixture(scope="module")
def generated(folder):
    path = folder / "generated.jsonl"
    kelm_seed("generate", "-o", path, "--spills", 400, "--seed", 11)
    return path


@pytest.fixture(scope="module")
def long_input(folder, generated):
    """LONG_RUN_SPILLS spills: the generated ones over and over."""
    return repeated_input(generated, LONG_RUN_SPILLS, folder / "long.jsonl")


@pytest.fixture(scope="module")
def long_seeded(folder, long_input):
    """The long input seeded in full, as JSON documents."""
    path = folder / "long-seeded.jsonl"
    kelm_seed(long_input, "-o", path, "-q", "--jobs", 4)
    return documents(path)


def seeding(folder):
    """True once a run has written spills into its temporary output, or
    its workers into a part."""
    return written(folder) or parts_written(folder)


def worker_pids(pid):
    """The pids of a process's children."""
    children = Path(f"/proc/{pid}/task/{pid}/children")
    return [int(p) for p in children.read_text().split()] if children.exists() else []


SIGNALLED_RUNS = [
    (signal.SIGINT, ".jsonl", 1),
    (signal.SIGTERM, ".jsonl", 1),
    (signal.SIGINT, ".root", 1),
    (signal.SIGTERM, ".root", 1),
    (signal.SIGTERM, ".jsonl", 4),
    (signal.SIGINT, ".root", 4),
]


@pytest.fixture(scope="module")
def signalled_runs(tmp_path_factory, long_input):
    """(folder, output path, finished run) of each case of SIGNALLED_RUNS:
    the runs go side by side, each signalled while it waits for more of
    its input, having seeded some."""
    runs = {}
    for case in SIGNALLED_RUNS:
        signum, suffix, jobs = case
        folder = tmp_path_factory.mktemp(f"{signum.name}-{jobs}")
        out = folder / f"out{suffix}"
        # A new session, as a job of a shell would be: SIGINT reaches only the tool.
        runs[case] = folder, out, HeldRun(folder, long_input, ["-o", out, "--jobs", jobs])
    for (signum, _, _), (folder, _, run) in runs.items():
        run.wait_for_the_hold(lambda: seeding(folder))  # noqa: B023 (called at once)
        os.kill(run.process.pid, signum)
        run.let_go()
    return {case: (folder, out, finish(run.process, expect=None)) for case, (folder, out, run) in runs.items()}


# Six runs of thousands of spills and the full run they are compared with:
# in the long test entry.
@pytest.mark.long
@pytest.mark.xdist_group("signalled_runs")
@pytest.mark.parametrize("case", SIGNALLED_RUNS, ids=lambda case: f"{case[0].name}-{case[1]}-jobs {case[2]}")
def test_a_signalled_run_keeps_what_it_seeded_as_partial(signalled_runs, long_seeded, case):
    signum = case[0]
    folder, out, result = signalled_runs[case]
    assert result.returncode == {signal.SIGINT: EXIT_INTERRUPTED, signal.SIGTERM: EXIT_TERMINATED}[signum]
    partial = Path(f"{out}.partial")
    line = one_line(result.stderr)
    held = int(summary(result.stdout)["spills read"])
    assert line == f"kelm-seed: interrupted by {signum.name}: {held} spills seeded, kept in {partial}"
    assert not out.exists() and leftovers(folder) == []
    kept = read_spills(partial)
    assert 0 < len(kept) == held <= HELD_SPILLS + AFTER_THE_HOLD
    assert kept == long_seeded[:held]


def test_a_signal_before_seeding_begins_leaves_no_output(tmp_path, generated):
    out, log = tmp_path / "out.jsonl", tmp_path / "log.fifo"
    # The run waits to open its log, a FIFO, once it catches signals: the
    # signal comes before anything is seeded.
    os.mkfifo(log)
    run = start([generated, "-o", out, "--log", log], start_new_session=True)
    wait_until(run, lambda: waiting_for_a_writer(run.pid))
    os.kill(run.pid, signal.SIGTERM)
    with open(log, "rb") as held:
        draining = threading.Thread(target=held.read, daemon=True)
        draining.start()
        result = finish(run, expect=EXIT_TERMINATED)
        draining.join(TIME_LIMIT)
    assert "interrupted by SIGTERM" in one_line(result.stderr)
    assert not out.exists() and leftovers(tmp_path) == []


@pytest.mark.long
def test_a_killed_worker_is_one_line_naming_its_chunk_and_the_output_kept_is_partial(tmp_path, long_input, long_seeded):
    out = tmp_path / "out.jsonl"
    run = HeldRun(tmp_path, long_input, ["-o", out, "--jobs", 3])
    run.wait_for_the_hold(lambda: seeding(tmp_path))
    victim = worker_pids(run.process.pid)[1]
    os.kill(victim, signal.SIGKILL)
    run.let_go()
    result = finish(run.process, expect=EXIT_FAILED)

    line = one_line(result.stderr)
    partial = Path(f"{out}.partial")
    kept = documents(partial)
    assert line.startswith(
        f"kelm-seed: worker 2 (pid {victim}) died (killed by SIGKILL) while seeding {run.fed.path} lines "
    ), line
    assert line.endswith(f"; {len(kept)} spills kept in {partial}")
    first_lost = int(line.split(" lines ")[1].split("-")[0])
    # Every spill before the lost chunk is there, in order, and none after it.
    assert len(kept) == first_lost - 1
    assert kept == long_seeded[: len(kept)]
    assert not out.exists() and leftovers(tmp_path) == []


@pytest.mark.parametrize("suffix", [".jsonl", ".root"])
@pytest.mark.parametrize("jobs", [1, 4], ids=["jobs 1", "jobs 4, parts"])
def test_a_full_disk_is_one_line_and_exit_1_with_no_file_posing_as_complete(full_folder, long_input, suffix, jobs):
    out = full_folder / f"out{suffix}"
    result = kelm_seed(long_input, "-o", out, "--jobs", jobs, expect=EXIT_FAILED)
    assert one_line(result.stderr) == f"kelm-seed: cannot write {out}: No space left on device"
    assert "summary:" not in result.stdout
    assert list(full_folder.iterdir()) == []


@pytest.fixture(scope="module")
def generated_seeded(folder, generated):
    """The generated spills seeded, as JSON lines."""
    path = folder / "generated-seeded.jsonl"
    kelm_seed(generated, "-o", path, "-q")
    return path


# Plots drawn onto a file system with less room than they take: their
# arguments, from the folder, the generated spills and the seeded ones.
PLOTS_ON_A_FULL_DISK = {
    "--plot": (lambda d, spills, seeded: [spills, "--plot", d / "seeds.png", "-q"], "seeds.png"),
    "validate --plot": (
        lambda d, spills, seeded: ["validate", seeded, spills.with_suffix(".truth.jsonl"), "--plot", d / "pulls.png"],
        "pulls.png",
    ),
}


@pytest.mark.parametrize("name", PLOTS_ON_A_FULL_DISK)
def test_a_plot_on_a_full_disk_is_one_line_and_exit_1_with_no_file_posing_as_complete(
    nearly_full_folder, generated, generated_seeded, name
):
    make_args, plot = PLOTS_ON_A_FULL_DISK[name]
    result = kelm_seed(*make_args(nearly_full_folder, generated, generated_seeded), expect=EXIT_FAILED)
    assert one_line(result.stderr) == f"kelm-seed: cannot write {nearly_full_folder / plot}: No space left on device"
    assert [p.name for p in nearly_full_folder.iterdir()] == ["filler"]


def test_a_log_on_a_full_disk_is_one_line_and_exit_1(tmp_path, nearly_full_folder):
    # Spills that cannot be read: each puts a stack trace into the log. As
    # many as make several pieces of work (of 1 MiB), so that the log fills
    # before the last.
    lines = 50000
    source = tmp_path / "broken.jsonl"
    source.write_text('{"daq_event_type": "physics_event", "recon_events": 5}\n' * lines)
    log, out = nearly_full_folder / "seeding.log", tmp_path / "out.jsonl"
    result = kelm_seed(source, "-o", out, "--log", log, "-q", expect=EXIT_FAILED)
    line = one_line(result.stderr)
    kept = re.fullmatch(
        rf"kelm-seed: cannot write the log {re.escape(str(log))}: No space left on device; "
        rf"(\d+) spills kept in {re.escape(str(out))}\.partial",
        line,
    )
    assert kept, line
    assert 0 < int(kept.group(1)) == len(documents(f"{out}.partial")) < lines
    assert not out.exists()


def test_a_listing_to_a_full_device_is_one_line_and_exit_1(generated):
    with open("/dev/full", "w") as full:
        run = subprocess.Popen([*MODULE_COMMAND, str(generated)], stdout=full, stderr=subprocess.PIPE)
        _, stderr = run.communicate(timeout=TIME_LIMIT)
    assert run.returncode == EXIT_FAILED
    assert (
        one_line(stderr.decode()) == "kelm-seed: cannot write the listing to standard output: No space left on device"
    )


@pytest.fixture(scope="module")
def root_input(folder, generated):
    """(ROOT file of 200 seeded spills, those spills as documents)."""
    path = folder / "input.root"
    kelm_seed(generated, "-o", path, "-n", 200, "-q")
    return path, root_documents(path)


def flip_bytes(data, count, start, stop, seed):
    damaged = bytearray(data)
    rng = random.Random(seed)
    for _ in range(count):
        damaged[rng.randrange(start, stop)] ^= 0xFF
    return bytes(damaged)


def test_unreadable_root_entries_become_error_spills_never_another_entrys_content(tmp_path, root_input):
    path, original = root_input
    data = path.read_bytes()
    # The entries' baskets fill the file between its header and the keys
    # and tree header at its end.
    damaged = tmp_path / "damaged.root"
    damaged.write_bytes(flip_bytes(data, 50, 1000, int(len(data) * 0.7), seed=3))
    out = tmp_path / "out.jsonl"
    result = kelm_seed(damaged, "-o", out, expect=EXIT_SPILL_ERRORS)

    docs = documents(out)
    assert len(docs) == len(original)
    bad = [n for n, doc in enumerate(docs) if doc["errors"]]
    assert 0 < len(bad) < len(docs)
    for number, (doc, before) in enumerate(zip(docs, original)):
        if doc["errors"]:
            assert doc["errors"] == {"kelm-seed": [f"{damaged} entry {number}: ROOT cannot read it (damaged file?)"]}
        else:
            assert doc == before
    assert summary(result.stdout)["spills with errors"] == str(len(bad))
    lines = result.stderr.splitlines()
    assert lines == [
        f"kelm-seed: {damaged} entry {n}: run ? spill ?: kelm-seed: ROOT cannot read it (damaged file?)" for n in bad
    ]


CUTS = {
    "half": lambda data: data[: len(data) // 2],
    "header only": lambda data: data[:300],
    "tail gone": lambda data: data[:-200],
}


@pytest.fixture(scope="module")
def cut_runs(tmp_path_factory, root_input):
    """(folder, cut file, finished run) of each cut of CUTS, run side by side."""
    data = root_input[0].read_bytes()
    runs = {}
    for name, cut in CUTS.items():
        folder = tmp_path_factory.mktemp("cut")
        path = folder / "cut.root"
        path.write_bytes(cut(data))
        runs[name] = folder, path, start([path, "-o", folder / "out.jsonl"])
    return {name: (folder, path, finish(run, expect=None)) for name, (folder, path, run) in runs.items()}


@pytest.mark.xdist_group("cut_runs")
@pytest.mark.parametrize("cut", CUTS)
def test_a_root_file_cut_short_is_one_line_and_exit_2(cut_runs, cut):
    folder, path, result = cut_runs[cut]
    assert result.returncode == EXIT_USAGE
    assert one_line(result.stderr).startswith(f"kelm-seed: cannot read {path}: ")
    assert not (folder / "out.jsonl").exists() and leftovers(folder) == []


# Lines that are no spill, and the run and spill numbers their error
# record must keep (None: the text gives none).
BROKEN_LINES = [
    ("not json at all {", None),
    ('{"run_number": 7, "spill_number": 12, "daq_event_type": "physics_event", "recon_events": [{"sci_fi', (7, 12)),
    ('{"daq_event_type": "physics_event", "run_number": 8, "spill_number": 3, "recon_events": 5}', (8, 3)),
    ('{"run_number": 9, "recon_events": [}', None),
    ("[1, 2]", None),
]


def test_a_broken_line_keeps_its_identity(tmp_path, generated):
    good = generated.read_text().splitlines()[:3]
    source = tmp_path / "broken.jsonl"
    source.write_text("\n".join(good + [line for line, _ in BROKEN_LINES]) + "\n")
    out = tmp_path / "out.jsonl"
    result = kelm_seed(source, "-o", out, expect=EXIT_SPILL_ERRORS)

    docs = documents(out)[len(good) :]
    stderr = result.stderr.splitlines()
    assert len(docs) == len(stderr) == len(BROKEN_LINES)
    for number, (doc, line, (_, numbers)) in enumerate(zip(docs, stderr, BROKEN_LINES), len(good) + 1):
        assert doc["errors"]["MapCppTrackerPRFullSeed"]
        assert doc["errors"]["kelm-seed"] == [f"read from {source}:{number}"]
        if numbers:
            assert (doc["run_number"], doc["spill_number"]) == numbers
            assert line.startswith(f"kelm-seed: {source}:{number}: run {numbers[0]} spill {numbers[1]}: ")
        else:
            assert line.startswith(f"kelm-seed: {source}:{number}: run ? spill ?: ")


# Inputs of spills that all fail (inputs that hold no spills at all are
# refused: test_kelm_seed_inputs.py).
FAILING_INPUTS = {
    "all broken": lambda: b"\n".join(b'{"daq_event_type": "physics_event", "recon_events": %d}' % n for n in range(40)),
    "all cut short": lambda: b"\n".join(
        b'{"daq_event_type": "physics_event", "run_number": %d, "recon' % n for n in range(40)
    ),
    "wrong types": lambda: b'{"daq_event_type": 7, "recon_events": {}}\n' * 40,
}


@pytest.fixture(scope="module")
def failing_runs(tmp_path_factory):
    """The finished run of each input of FAILING_INPUTS, run side by side."""
    runs = {}
    for name, make_input in FAILING_INPUTS.items():
        source = tmp_path_factory.mktemp("failing") / "input.jsonl"
        source.write_bytes(make_input())
        runs[name] = start([source, "-o", source.with_name("out.jsonl")])
    return {name: finish(run, expect=None) for name, run in runs.items()}


@pytest.mark.xdist_group("failing_runs")
@pytest.mark.parametrize("name", FAILING_INPUTS)
def test_an_input_whose_every_spill_fails_is_not_a_success(failing_runs, name):
    result = failing_runs[name]
    assert result.returncode == EXIT_SPILL_ERRORS, result.stderr
    counts = summary(result.stdout)
    assert int(counts["spills read"]) > 0 and counts["spills with errors"] == counts["spills read"]


def test_a_line_above_the_maximum_spill_size_is_refused_unread(tmp_path, generated):
    lines = generated.read_text().splitlines()[:4]
    doc = json.loads(lines[1])
    doc["padding"] = "x" * 300_000
    doc["run_number"], doc["spill_number"] = 4, 44
    big = json.dumps(doc)
    source = tmp_path / "big.jsonl"
    source.write_text("\n".join([lines[0], big, lines[2], lines[3]]) + "\n")
    out, direct = tmp_path / "out.jsonl", tmp_path / "direct.jsonl"
    result = kelm_seed(source, "-o", out, "--max-spill-size", "100k", expect=EXIT_SPILL_ERRORS)
    unlimited = start([source, "-o", direct])
    docs = documents(out)

    assert docs[1]["errors"] == {
        "kelm-seed": [
            f"{source}:2: a line of {len(big)} bytes, above the maximum spill size of {100 * 1024} bytes "
            "(--max-spill-size): not read"
        ]
    }
    assert (docs[1]["run_number"], docs[1]["spill_number"]) == (4, 44)
    # The lines around it are read as if it were not there.
    finish(unlimited)
    assert [docs[0], docs[2], docs[3]] == [documents(direct)[n] for n in (0, 2, 3)]
    assert not documents(direct)[1]["errors"]
    assert result.stderr.startswith(f"kelm-seed: {source}:2: run 4 spill 44: ")


# Lines holding a NUL character, from a whole spill line: the map would
# read the text before the NUL as if it were all, and drop the rest.
NUL_LINES = {
    "after the spill": lambda line: line + b"\0" + line,
    "inside a string": lambda line: line.replace(b'"physics_event"', b'"physics\0_event"', 1),
}


def test_a_line_holding_a_nul_is_an_error_spill_naming_it(tmp_path, generated):
    lines = generated.read_bytes().splitlines()[:2]
    spill_line = lines[1]
    source = tmp_path / "nul.jsonl"
    damaged = [make(spill_line) for make in NUL_LINES.values()]
    source.write_bytes(b"\n".join([lines[0], *damaged, spill_line]) + b"\n")
    out = tmp_path / "out.jsonl"
    result = kelm_seed(source, "-o", out, expect=EXIT_SPILL_ERRORS)
    docs = documents(out)
    assert len(docs) == 2 + len(damaged)
    numbers = json.loads(spill_line)["run_number"], json.loads(spill_line)["spill_number"]
    for number, line in enumerate(damaged, 2):
        doc = docs[number - 1]
        assert doc["errors"] == {
            "kelm-seed": [f"{source}:{number}: a NUL character at byte {line.index(0) + 1} of the line: not read"]
        }
        assert (doc["run_number"], doc["spill_number"]) == numbers
        assert not doc["recon_events"]
    assert not docs[0].get("errors") and not docs[-1].get("errors")
    assert summary(result.stdout)["spills with errors"] == str(len(damaged))
    assert len(result.stderr.splitlines()) == len(damaged)


def _cut(path):
    with open(path, "r+b") as stream:
        stream.truncate(path.stat().st_size // 3)


def _replace_by_rename(path):
    other = path.with_name("other.jsonl")
    other.write_bytes(b"".join(reversed(path.read_bytes().splitlines(keepends=True))))
    os.rename(other, path)


def _overwrite_in_place(path):
    lines = path.read_bytes().splitlines(keepends=True)
    with open(path, "r+b") as stream:
        stream.write(b"".join(lines[len(lines) // 2 :] + lines[: len(lines) // 2]))


# How an input changes while a run reads it: (the change, what the line says of it).
INPUT_CHANGES = {
    "cut short": (_cut, "it was cut from"),
    "replaced by a rename": (_replace_by_rename, "it was replaced by another file"),
    "overwritten in place": (_overwrite_in_place, "it was written to"),
}
CHANGED_INPUT_SPILLS = 4000


@pytest.fixture(scope="module")
def changing_input(folder, generated):
    """Spills enough for workers, to be copied and changed."""
    return repeated_input(generated, CHANGED_INPUT_SPILLS, folder / "changing.jsonl")


# Each change with each executor, and on a cluster, whose workers check their
# places as forked ones do.
CHANGED_RUNS = [(change, ("--jobs", jobs)) for change in INPUT_CHANGES for jobs in (1, 4)] + [
    ("replaced by a rename", ("--dask", "local:2"))
]


@pytest.mark.parametrize(("change", "executor"), CHANGED_RUNS)
def test_an_input_changed_during_the_run_is_one_line_and_exit_1(tmp_path, changing_input, change, executor):
    changed, said = INPUT_CHANGES[change]
    source, out, log = tmp_path / "in.jsonl", tmp_path / "out.jsonl", tmp_path / "log.fifo"
    shutil.copyfile(changing_input, source)
    # Written long before the run: a write during it changes the time.
    os.utime(source, (1e9, 1e9))
    os.mkfifo(log)
    # The run opens its log once the input is open: held there, as by a
    # slow disk, while the input changes.
    run = start([source, "-o", out, "-q", "--log", log, *executor])
    try:
        wait_until(run, lambda: waiting_for_a_writer(run.pid))
        changed(source)
        with open(log, "rb") as held:
            draining = threading.Thread(target=held.read, daemon=True)
            draining.start()
            result = finish(run, expect=EXIT_FAILED)
            draining.join(TIME_LIMIT)
    finally:
        if run.poll() is None:
            run.kill()
    line = one_line(result.stderr)
    assert line.startswith(f"kelm-seed: cannot read {source}: {said}"), line
    assert line.endswith(f" while the run read it; 0 spills kept in {out}.partial"), line
    assert not out.exists()
    assert (tmp_path / "out.jsonl.partial").read_bytes() == b""


def _replace_by_a_copy(path):
    copy = path.with_name("copy.root")
    shutil.copyfile(path, copy)
    os.rename(copy, path)


def _write_over_in_place(path):
    data = path.read_bytes()
    with open(path, "r+b") as stream:
        stream.write(data)


# How a ROOT input changes before a range of its entries is read: (the
# change, what the line says of it). Each leaves entries ROOT can read, but
# the cut, where a later range would read a mix of both files.
ROOT_INPUT_CHANGES = {
    "cut short": (_cut, "it was cut from"),
    "replaced by a rename": (_replace_by_a_copy, "it was replaced by another file"),
    "written over in place": (_write_over_in_place, "it was written to"),
}
CHANGED_ROOT_RUNS = [(change, ("--jobs", "4")) for change in ROOT_INPUT_CHANGES] + [
    ("replaced by a rename", ("--jobs", "1")),
    ("replaced by a rename", ("--dask", "local:2")),
]


@pytest.mark.parametrize(("change", "executor"), CHANGED_ROOT_RUNS)
def test_a_root_input_changed_before_a_range_of_it_is_read_is_one_line_and_exit_1(
    tmp_path, long_input, long_seeded, root_input, change, executor
):
    changed, said = ROOT_INPUT_CHANGES[change]
    source, out = tmp_path / "in.root", tmp_path / "out.jsonl"
    shutil.copyfile(root_input[0], source)
    os.utime(source, (1e9, 1e9))
    # The ROOT input comes after spills fed through a FIFO: the run is held
    # there, its ranges of entries all still to come, while the file changes.
    run = HeldRun(tmp_path, long_input, [source, "-o", out, "-q", *executor])
    try:
        run.wait_for_the_hold()
        changed(source)
        run.let_go()
        result = finish(run.process, expect=EXIT_FAILED)
    finally:
        if run.process.poll() is None:
            run.process.kill()
    partial = Path(f"{out}.partial")
    line = one_line(result.stderr)
    ended = re.fullmatch(
        rf"kelm-seed: cannot read {source}: {said}.* while the run read it; (\d+) spills kept in {partial}", line
    )
    assert ended, line
    # Nothing of the changed file is kept: only spills fed before it.
    kept = documents(partial)
    assert len(kept) == int(ended[1]) <= HELD_SPILLS + AFTER_THE_HOLD
    assert kept == long_seeded[: len(kept)]
    assert not out.exists()


def test_a_rerun_removes_what_a_killed_run_left(tmp_path, long_input, generated):
    out = tmp_path / "out.jsonl"
    run = HeldRun(tmp_path, long_input, ["-o", out, "-q", "--jobs", 4])
    run.wait_for_the_hold(lambda: parts_written(tmp_path))
    killed = run.process
    os.kill(killed.pid, signal.SIGKILL)
    killed.communicate(timeout=TIME_LIMIT)
    run.fed.close()
    os.unlink(run.fed.path)
    left = leftovers(tmp_path)
    assert any(".parts." in name for name in left) and all(f".{killed.pid}@" in name for name in left), left
    result = kelm_seed(generated, "-o", out)
    assert result.stderr.strip().splitlines() == [
        "kelm-seed: removed the temporary files that runs no longer alive left: " + ", ".join(left_in_order(left))
    ]
    assert leftovers(tmp_path) == []


def left_in_order(left):
    """The leftovers as a run names them: the output's temporary files (the
    output's, its provenance's), then its parts folders."""
    return sorted(left, key=lambda name: (".parts." in name, name))


def ended_pid():
    """The id of a process that has ended."""
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


# Temporary folders beside an output, by whom: (their owner mark, removed by a run).
MARKED_FOLDERS = {
    "a process that is gone": (lambda: f"{ended_pid()}@{socket.gethostname()}", True),
    "a process still alive": (lambda: f"{os.getpid()}@{socket.gethostname()}", False),
    "a process of another host": (lambda: f"{ended_pid()}@elsewhere.example", False),
}


@pytest.mark.parametrize("owner", MARKED_FOLDERS)
def test_a_run_removes_only_the_temporaries_of_runs_that_are_gone(tmp_path, generated, owner):
    mark, removed = MARKED_FOLDERS[owner]
    mark = mark()
    names = [f".out.jsonl.{mark}.abcd1234.part", f".out.jsonl.parts.{mark}.efgh5678"]
    for name in names:
        (tmp_path / name).mkdir()
        (tmp_path / name / "part-000000.jsonl").write_text("{}\n")
    result = kelm_seed(generated, "-o", tmp_path / "out.jsonl")
    assert leftovers(tmp_path) == ([] if removed else sorted(names))
    assert ("removed the temporary files" in result.stderr) == removed


def test_a_complete_output_removes_the_partial_one_it_replaces(tmp_path, generated):
    out = tmp_path / "out.jsonl"
    stopped = [tmp_path / "out.jsonl.partial", tmp_path / "out.jsonl.provenance.json.partial"]
    for path in stopped:
        path.write_text("what a stopped run kept\n")
    result = kelm_seed(generated, "-o", out)
    assert result.stderr.strip().splitlines() == [
        f"kelm-seed: removed {stopped[0]} and {stopped[1]}, which the complete {out} replaces"
    ]
    assert not any(path.exists() for path in stopped)
    assert out.exists()


def test_a_signal_when_the_partial_name_is_a_folder_keeps_the_spills_where_they_are(tmp_path, long_input):
    out = tmp_path / "out.jsonl"
    Path(f"{out}.partial").mkdir()
    run = HeldRun(tmp_path, long_input, ["-o", out])
    run.wait_for_the_hold(lambda: seeding(tmp_path))
    os.kill(run.process.pid, signal.SIGINT)
    run.let_go()
    result = finish(run.process, expect=EXIT_INTERRUPTED)
    held = int(summary(result.stdout)["spills read"])
    line = one_line(result.stderr)
    assert line.startswith(f"kelm-seed: interrupted by SIGINT: {held} spills seeded, kept in {tmp_path}/."), line
    kept = Path(line.rsplit(" kept in ", 1)[1])
    assert kept.name == "out.jsonl" and len(documents(kept)) == held > 0


@pytest.mark.parametrize("suffix", [".jsonl", ".root"])
def test_an_output_folder_removed_during_the_run_is_one_line_and_exit_1(tmp_path, long_input, suffix):
    folder = tmp_path / "outputs"
    folder.mkdir()
    out = folder / f"out{suffix}"
    run = HeldRun(tmp_path, long_input, ["-o", out])
    run.wait_for_the_hold()
    shutil.rmtree(folder)
    run.let_go()
    result = finish(run.process, expect=EXIT_FAILED)
    assert one_line(result.stderr) == f"kelm-seed: cannot write {out}: No such file or directory"
    assert not folder.exists()


@pytest.fixture(scope="module")
def long_output_sizes(folder, long_input):
    """{suffix: bytes} of the long input seeded into each kind of output."""
    sizes = {}
    for suffix in (".jsonl", ".root"):
        path = folder / f"long-sized{suffix}"
        kelm_seed(long_input, "-o", path, "-q", "--jobs", 4)
        sizes[suffix] = path.stat().st_size
    return sizes


def mounted_tmpfs(mount_point, size):
    """Mounts a tmpfs of ``size`` bytes at ``mount_point`` (made here); skips without root."""
    mount_point.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount_point)], capture_output=True
    )
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here (needs root): {mounted.stderr.decode().strip()}")


# The room of a file system that takes a ROOT output of the generated spills
# but not the provenance of an input whose own provenance carries
# PROVENANCE_NOTE_BYTES of random hexadecimal digits (which compression halves
# at best): the run fails as it records that provenance.
PROVENANCE_ROOM = 2 << 20
PROVENANCE_NOTE_BYTES = 6 << 20


def test_a_provenance_that_cannot_be_written_is_one_line_and_exit_1_with_nothing_left(tmp_path, generated):
    spills = tmp_path / "spills.jsonl"
    shutil.copy(generated, spills)
    document = json.loads(generated.with_name("generated.provenance.json").read_text())
    document["note"] = random.Random(5).randbytes(PROVENANCE_NOTE_BYTES // 2).hex()
    (tmp_path / "spills.provenance.json").write_text(json.dumps(document))
    small = tmp_path / "small"
    mounted_tmpfs(small, PROVENANCE_ROOM)
    try:
        out = small / "out.root"
        result = kelm_seed(spills, "-o", out, "-q", expect=EXIT_FAILED)
        assert one_line(result.stderr) == f"kelm-seed: cannot write {out}: No space left on device"
        assert list(small.iterdir()) == []
    finally:
        subprocess.run(["umount", str(small)], check=True)


# How much of the output a file system holds for the output to run out of
# room while its parts are assembled: parts are placed or merged into the
# output, and removed, as they come, so that it outgrows the room before
# the last of them.
ASSEMBLY_ROOM = 0.9


@pytest.mark.long
@pytest.mark.parametrize("suffix", [".jsonl", ".root"])
@pytest.mark.parametrize("executor", [["--jobs", "4"], ["--dask", "local:2"]], ids=["jobs 4", "dask local:2"])
def test_a_full_disk_during_assembly_is_one_line_and_exit_1_with_nothing_left(
    tmp_path, long_input, long_output_sizes, suffix, executor
):
    small = tmp_path / "small"
    mounted_tmpfs(small, int(long_output_sizes[suffix] * ASSEMBLY_ROOM))
    try:
        out = small / f"out{suffix}"
        result = kelm_seed(long_input, "-o", out, "-q", *executor, expect=EXIT_FAILED)
        assert one_line(result.stderr) == f"kelm-seed: cannot write {out}: No space left on device"
        assert list(small.iterdir()) == []
    finally:
        subprocess.run(["umount", str(small)], check=True)


# The tool with a merger of ROOT parts that says on the FIFO $MERGE_FIFO when
# its merge is about to begin, and begins it only once the run has asked it
# to stop: the moment of a signal during the merge.
PAUSED_MERGE = """
import os, sys, threading
from KELM import _chunks
from KELM.cli.main import main

class PausedMerger:
    def __init__(self, *args):
        self._merger = _chunks_merger(*args)
        self._stopped = threading.Event()
    def append(self, part):
        self._merger.append(part)
    def stop(self):
        self._merger.stop()
        self._stopped.set()
    def close(self):
        with open(os.environ["MERGE_FIFO"], "w") as fifo:
            fifo.write("merging")
        self._stopped.wait()
        self._merger.close()
    @property
    def spills(self):
        return self._merger.spills

_chunks_merger = _chunks.RunFileMerger
_chunks.RunFileMerger = PausedMerger
sys.exit(main())
"""


def said_on(fifo_fd):
    """True once a writer has written something into the FIFO opened (not blocking) as ``fifo_fd``."""
    try:
        return os.read(fifo_fd, 64) != b""
    except BlockingIOError:
        return False


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_during_the_merge_ends_it_with_one_line_and_nothing_left(tmp_path, long_input, signum):
    fifo = tmp_path / "merge.fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    out = tmp_path / "out.root"
    try:
        run = start(
            [long_input, "-o", out, "-q", "--jobs", 4],
            command=[MODULE_COMMAND[0], "-c", PAUSED_MERGE],
            env=os.environ | {"MERGE_FIFO": str(fifo)},
            start_new_session=True,
        )
        wait_until(run, lambda: said_on(reader))
        os.kill(run.pid, signum)
        result = finish(run, expect=EXIT_FAILED)
    finally:
        os.close(reader)
    assert one_line(result.stderr) == f"kelm-seed: cannot write {out}: stopped by a signal during the merge"
    assert not out.exists() and not Path(f"{out}.partial").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["merge.fifo"]


# The tool whose first placement of a JSON lines part into the output (in a
# worker, which inherits the patch) says its pid on the FIFO $PLACE_FIFO and
# waits until the FIFO $PLACE_GATE is opened for writing: the moment of a
# worker placing a part.
PAUSED_PLACEMENT = """
import os, sys
from KELM.io import parts
from KELM.cli.main import main

place = parts.place_part

def paused(part, target, offset):
    try:
        os.close(os.open(os.environ["PLACE_GATE"] + ".first", os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return place(part, target, offset)
    with open(os.environ["PLACE_FIFO"], "w") as fifo:
        fifo.write(str(os.getpid()))
    with open(os.environ["PLACE_GATE"]) as gate:
        gate.read()
    return place(part, target, offset)

parts.place_part = paused
sys.exit(main())
"""


def open_gate(gate):
    """Lets the paused placement go on, if its worker is still there to read ``gate``."""
    try:
        os.close(os.open(gate, os.O_WRONLY | os.O_NONBLOCK))
    except OSError as error:
        assert error.errno == errno.ENXIO, error


def run_paused_in_placement(tmp_path, long_input, out, act):
    """Runs the tool with --jobs 3 on ``long_input`` into ``out``, calls
    ``act(run, worker_pid)`` when a worker is placing a part, and returns
    the finished run."""
    fifo, gate = tmp_path / "place.fifo", tmp_path / "place.gate"
    os.mkfifo(fifo)
    os.mkfifo(gate)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    said = []

    def paused():
        with contextlib.suppress(BlockingIOError):
            said.append(os.read(reader, 64))
        return any(said)

    try:
        run = start(
            [long_input, "-o", out, "-q", "--jobs", 3],
            command=[MODULE_COMMAND[0], "-c", PAUSED_PLACEMENT],
            env=os.environ | {"PLACE_FIFO": str(fifo), "PLACE_GATE": str(gate)},
            start_new_session=True,
        )
        wait_until(run, paused)
        act(run, int(b"".join(said)))
        open_gate(gate)
        return finish(run, expect=None)
    finally:
        os.close(reader)


def assembly_leftovers(folder):
    """What the run left in ``folder``, beside the FIFOs of the pause."""
    return sorted(p.name for p in folder.iterdir() if not p.name.startswith("place."))


def test_a_worker_killed_while_placing_a_part_never_leaves_an_output_posing_as_complete(
    tmp_path, long_input, long_seeded
):
    out = tmp_path / "out.jsonl"
    result = run_paused_in_placement(tmp_path, long_input, out, lambda run, worker: os.kill(worker, signal.SIGKILL))
    if result.returncode == 0:
        # It held no piece still: its part was placed by the run itself.
        assert documents(out) == long_seeded
        assert assembly_leftovers(tmp_path) == ["out.jsonl", "out.jsonl.provenance.json"]
        return
    assert result.returncode == EXIT_FAILED
    partial = Path(f"{out}.partial")
    line = one_line(result.stderr)
    died = re.fullmatch(
        rf"kelm-seed: worker \d \(pid \d+\) died \(killed by SIGKILL\) while seeding .*; "
        rf"(\d+) spills kept in {partial}",
        line,
    )
    assert died, line
    kept = documents(partial)
    assert len(kept) == int(died[1]) < LONG_RUN_SPILLS
    assert kept == long_seeded[: len(kept)]
    assert assembly_leftovers(tmp_path) == ["out.jsonl.partial", "out.jsonl.provenance.json.partial"]


def test_a_signal_while_a_worker_places_a_part_keeps_every_spill_seeded_as_partial(tmp_path, long_input, long_seeded):
    out = tmp_path / "out.jsonl"
    result = run_paused_in_placement(tmp_path, long_input, out, lambda run, worker: os.kill(run.pid, signal.SIGTERM))
    assert result.returncode == EXIT_TERMINATED
    partial = Path(f"{out}.partial")
    held = int(summary(result.stdout)["spills read"])
    assert one_line(result.stderr) == f"kelm-seed: interrupted by SIGTERM: {held} spills seeded, kept in {partial}"
    assert documents(partial) == long_seeded[:held]
    assert assembly_leftovers(tmp_path) == ["out.jsonl.partial", "out.jsonl.provenance.json.partial"]
