"""kelm-seed reading its input from a pipe or a FIFO, which can be read
only once: every spill is seeded, as from the file itself; a FIFO that no
writer opens is given up on, in bounded time or at a signal, with one
line."""

import os
import shlex
import signal
import subprocess
import threading
import time

import pytest
from toolrun import MODULE_COMMAND, TIME_LIMIT, finish, kelm_seed, one_line, start, wait_until, waiting_for_a_writer

from KELM.io import sources
from KELM.tool import EXIT_INTERRUPTED, EXIT_USAGE


@pytest.fixture(scope="module")
def spills(tmp_path_factory):
    """(a generated input of many blocks of 8 KiB, its seeded output as bytes)."""
    folder = tmp_path_factory.mktemp("pipes")
    path = folder / "run.jsonl"
    kelm_seed("generate", "-o", path, "--spills", 300, "--seed", 8)
    assert path.stat().st_size > 10 * 8192
    kelm_seed(path, "-o", folder / "seeded.jsonl")
    return path, (folder / "seeded.jsonl").read_bytes()


def seed_process_substitution(path, out, folder):
    command = " ".join(map(shlex.quote, MODULE_COMMAND))
    return subprocess.run(
        ["bash", "-c", f"{command} <(cat {shlex.quote(str(path))}) -o {shlex.quote(str(out))}"],
        capture_output=True,
        text=True,
        timeout=TIME_LIMIT,
    )


def seed_fifo_written_late(path, out, folder):
    fifo = folder / "spills.fifo"
    os.mkfifo(fifo)
    run = start([fifo, "-o", out])
    # The writer comes once the run waits for one.
    wait_until(run, lambda: waiting_for_a_writer(run.pid))
    writer = threading.Thread(target=lambda: fifo.write_bytes(path.read_bytes()), daemon=True)
    writer.start()
    result = finish(run, expect=None)
    writer.join(TIME_LIMIT)
    return result


# Ways to give a run its input through a pipe.
PIPED = {
    "process substitution <(cat FILE)": seed_process_substitution,
    "FIFO whose writer opens it once the run waits": seed_fifo_written_late,
}


@pytest.mark.parametrize("name", PIPED)
def test_a_piped_input_is_seeded_whole(tmp_path, spills, name):
    path, seeded = spills
    out = tmp_path / "out.jsonl"
    result = PIPED[name](path, out, tmp_path)
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == seeded


def test_a_fifo_no_writer_opens_is_given_up_on_with_one_line(tmp_path):
    fifo = tmp_path / "spills.fifo"
    os.mkfifo(fifo)
    started = time.monotonic()
    result = kelm_seed(fifo, "-o", tmp_path / "out.jsonl", expect=EXIT_USAGE)
    assert time.monotonic() - started >= sources.FIFO_WAIT_SECONDS
    assert one_line(result.stderr) == (
        f"kelm-seed: cannot read {fifo}: no writer opened the FIFO in {sources.FIFO_WAIT_SECONDS:g} s"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spills.fifo"]


def test_a_signal_ends_the_wait_for_a_fifo_writer_with_one_line(tmp_path):
    fifo = tmp_path / "spills.fifo"
    os.mkfifo(fifo)
    run = start([fifo, "-o", tmp_path / "out.jsonl"], start_new_session=True)
    wait_until(run, lambda: waiting_for_a_writer(run.pid))
    os.kill(run.pid, signal.SIGINT)
    result = finish(run, expect=EXIT_INTERRUPTED)
    assert one_line(result.stderr) == f"kelm-seed: interrupted by SIGINT while waiting for a writer of {fifo}"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spills.fifo"]
