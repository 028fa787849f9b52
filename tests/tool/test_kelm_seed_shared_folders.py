"""kelm-seed writing into a folder that other users can write too: links
planted by another user under every name a run could foresee neither
redirect its outputs nor become them (a log is appended through a link of
the user's own only), an output replaced while a run writes it is not
renamed over, and a file an output replaces passes its permission bits
on."""

import os
import signal
import stat
import subprocess
from pathlib import Path

import pytest
from toolrun import (
    TIME_LIMIT,
    HeldRun,
    finish,
    kelm_seed,
    parts_written,
    repeated_input,
    start,
    stop_where_it_is,
    temporaries,
    wait_until,
    written,
)

from KELM.tool import EXIT_FAILED, EXIT_SPILL_ERRORS, EXIT_TERMINATED, EXIT_USAGE

# The user the planted links belong to.
OTHER_UID = 65534


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """(spills, their truth, the spills seeded) of a small generated run."""
    folder = tmp_path_factory.mktemp("inputs")
    spills = folder / "run.jsonl"
    kelm_seed("generate", "-o", spills, "--spills", 60, "--seed", 4)
    seeded = folder / "seeded.jsonl"
    kelm_seed(spills, "-o", seeded)
    return spills, folder / "run.truth.jsonl", seeded


# Runs that write files into a folder: (their arguments, the outputs they
# write, the names under which they wrote them before renaming, from their
# pid; empty where they wrote their outputs in place).
RUNS = {
    "-o out.jsonl": (
        lambda d, i: [i[0], "-o", d / "out.jsonl"],
        ["out.jsonl", "out.jsonl.provenance.json"],
        lambda pid: [f".out.jsonl.{pid}.part.jsonl"],
    ),
    "-o out.root": (
        lambda d, i: [i[0], "-o", d / "out.root"],
        ["out.root"],
        lambda pid: [f".out.root.{pid}.part.root"],
    ),
    "--plot": (
        lambda d, i: [i[0], "--plot", d / "seeds.png", "-q"],
        ["seeds.png"],
        lambda pid: [f".seeds.png.{pid}.part.png"],
    ),
    "validate --plot": (
        lambda d, i: ["validate", i[2], i[1], "--plot", d / "pulls.png"],
        ["pulls.png"],
        lambda pid: [f".{pid}-pulls.png"],
    ),
    "generate": (
        lambda d, i: ["generate", "-o", d / "gen.jsonl", "--spills", 40],
        ["gen.jsonl", "gen.truth.jsonl", "gen.provenance.json"],
        lambda pid: [],
    ),
}


def plant_link(path, target):
    """A link at ``path`` to ``target``, owned by another user."""
    os.symlink(target, path)
    os.lchown(path, OTHER_UID, OTHER_UID)


@pytest.mark.parametrize("name", RUNS)
def test_links_planted_by_another_user_neither_redirect_nor_become_the_outputs(tmp_path, inputs, name):
    make_args, names, foreseen = RUNS[name]
    folder = tmp_path / "shared"
    folder.mkdir(mode=0o777)
    victim = tmp_path / "victim"
    victim.write_bytes(b"not to be touched\n")
    victim.chmod(0o600)
    for output in names:
        plant_link(folder / output, victim)
    run = start(make_args(folder, inputs))
    # The run loads ROOT before it writes: there is time to plant the names
    # that its pid gives.
    for planted in foreseen(run.pid):
        plant_link(folder / planted, victim)
    finish(run)
    assert victim.read_bytes() == b"not to be touched\n"
    assert stat.S_IMODE(victim.stat().st_mode) == 0o600
    for output in names:
        path = folder / output
        assert path.is_file() and not path.is_symlink() and path.stat().st_size > 0, output
    assert sorted(p.name for p in folder.iterdir()) == sorted(names + foreseen(run.pid))


@pytest.mark.parametrize("name", RUNS)
def test_an_output_that_replaces_a_file_keeps_its_permission_bits(tmp_path, inputs, name):
    make_args, names, _ = RUNS[name]
    for output in names:
        (tmp_path / output).write_bytes(b"the file of an earlier run\n")
        (tmp_path / output).chmod(0o640)
    kelm_seed(*make_args(tmp_path, inputs))
    for output in names:
        path = tmp_path / output
        assert path.read_bytes() != b"the file of an earlier run\n"
        assert stat.S_IMODE(path.stat().st_mode) == 0o640, output


def held_seeding(folder, long_input):
    """A run seeding ``long_input``, held while it waits for more of it;
    returns (the run, the function that lets it go on)."""
    run = HeldRun(folder, long_input, ["-o", folder / "out.jsonl"])
    run.wait_for_the_hold(lambda: any(path.stat().st_size > 0 for path in temporaries(folder)))
    return run.process, run.let_go


def stopped_generation(folder, long_input):
    """A generating run (which reads no input to hold it by), stopped by
    SIGSTOP once it writes; returns (the run, the function that lets it go
    on)."""
    run = start(["generate", "-o", folder / "gen.jsonl", "--spills", 5000])
    wait_until(run, lambda: any(path.stat().st_size > 0 for path in temporaries(folder)), seconds=TIME_LIMIT)
    return run, stop_where_it_is(run)


# Runs held mid-way while their output is replaced: (the function that
# starts and holds one, the output replaced).
HELD_RUNS = {
    "generate": (stopped_generation, "gen.jsonl"),
    "-o out.jsonl": (held_seeding, "out.jsonl"),
}


@pytest.fixture(scope="module")
def long_input(inputs):
    """The generated spills over and over."""
    return repeated_input(inputs[0], 40000, inputs[0].with_name("long.jsonl"))


@pytest.mark.parametrize("name", HELD_RUNS)
def test_an_output_replaced_during_the_run_is_not_renamed_over(tmp_path, long_input, name):
    hold, replaced = HELD_RUNS[name]
    run, go_on = hold(tmp_path, long_input)
    theirs = tmp_path / replaced
    theirs.write_bytes(b"written meanwhile by someone else\n")
    go_on()
    result = finish(run, expect=EXIT_FAILED)
    assert theirs.read_bytes() == b"written meanwhile by someone else\n"
    partial = Path(f"{theirs}.partial")
    assert result.stderr.splitlines() == [
        f"kelm-seed: {theirs} was replaced by another file while this one was written; this one is kept in {partial}"
    ]
    assert partial.stat().st_size > 0
    assert [p.name for p in tmp_path.glob(".*")] == []


# Runs stopped at once while they wait for more standard input: (options,
# what shows they are seeding, the outputs named as not written).
SECOND_SIGNAL_RUNS = {
    "-o out.jsonl": ([], written, ["out.jsonl", "out.jsonl.provenance.json"]),
    "--jobs 2, parts assembled": (["--jobs", 2], written, ["out.jsonl", "out.jsonl.provenance.json"]),
    "--keep-parts": (["--keep-parts"], parts_written, ["out.jsonl.parts"]),
}


@pytest.mark.parametrize("name", SECOND_SIGNAL_RUNS)
def test_a_second_signal_stops_at_once_and_removes_the_unfinished_output(tmp_path, inputs, name):
    options, seeding, named = SECOND_SIGNAL_RUNS[name]
    out = tmp_path / "out.jsonl"
    # Standard input that stays open: the run waits for more lines, and
    # never gets to the end of a chunk where it would stop.
    run = start(["-", "-o", out, *options], stdin=subprocess.PIPE, start_new_session=True)
    run.stdin.write(inputs[0].read_bytes() * 80)
    run.stdin.flush()
    wait_until(run, lambda: seeding(tmp_path))
    # Two kinds, so that the second is not merged into the first: each is
    # handled, in this order, however soon after the first the second comes.
    os.kill(run.pid, signal.SIGINT)
    os.kill(run.pid, signal.SIGTERM)
    result = finish(run, expect=EXIT_TERMINATED)
    not_written = ", ".join(str(tmp_path / name) for name in named)
    assert result.stderr.splitlines()[-1] == (
        f"kelm-seed: second signal (SIGTERM): stopped at once; not written: {not_written}"
    )
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("owner", [OTHER_UID, os.geteuid()], ids=["another user's", "the user's own"])
def test_a_log_that_is_a_link_is_followed_only_when_it_is_the_users_own(tmp_path, inputs, owner):
    folder = tmp_path / "shared"
    folder.mkdir(mode=0o777)
    target = tmp_path / "elsewhere.log"
    target.write_bytes(b"earlier\n")
    link = folder / "seeding.log"
    os.symlink(target, link)
    os.lchown(link, owner, owner)
    # A line that is no spill: its stack trace goes to the log.
    source = tmp_path / "in.jsonl"
    source.write_bytes(inputs[0].read_bytes() + b"this is not json {\n")
    result = kelm_seed(source, "-o", tmp_path / "out.jsonl", "--log", link, expect=None)
    if owner == OTHER_UID:
        assert result.returncode == EXIT_USAGE
        assert result.stderr.strip().endswith(f"{link}: it is a link that another user made"), result.stderr
        assert target.read_bytes() == b"earlier\n"
    else:
        assert result.returncode == EXIT_SPILL_ERRORS, result.stderr
        log = target.read_text()
        assert log.startswith("earlier\n") and "Stack trace:" in log
    assert link.is_symlink()
