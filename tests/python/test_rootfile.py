"""KELM.rootfile.RootWriter: the trees and provenance it writes, the
configuration it records, and every way writing can fail, down to a full
disk, as one OSError line naming the file."""

import gc
import json
import os
import shlex
import shutil
import subprocess
import sys
import textwrap

import pytest

import KELM
from KELM import rootfile

MAP_NAME = "MapCppTrackerPRFullSeed"
FULL_DISK_TIMEOUT = 300


@pytest.fixture
def spills(seeding_map, spill):
    """A physics spill, a spill refused with an error record, and a Data
    without a spill."""
    ROOT = KELM._load()
    return [seeding_map.process(spill), seeding_map.process("not a spill"), ROOT.KELM.Data()]


def read_back(path):
    """Entries of the three trees, the spill rows, and the provenance."""
    ROOT = KELM._load()
    f = ROOT.TFile.Open(path)
    try:
        rows = []
        tree = f.Get("spills")
        for entry in range(tree.GetEntries()):
            tree.GetEntry(entry)
            rows.append(
                (tree.run, tree.spill, str(tree.daq_event_type), tree.error_count, [str(e) for e in tree.errors])
            )
        return {
            "entries": {name: f.Get(name).GetEntries() for name in ("kelm", "spills", "seeds")},
            "spills": rows,
            "provenance": {
                name: str(f.Get(name).GetTitle()) for name in ("configuration", "kelm_version", "root_version")
            },
        }
    finally:
        f.Close()


def test_writes_the_three_trees_and_the_provenance(tmp_path, spills, spill):
    path = str(tmp_path / "run.root")
    writer = rootfile.RootWriter(path, "{}")
    for data in spills:
        writer.write(data)
    writer.close()
    writer.close()  # a second close does nothing

    ROOT = KELM._load()
    written = read_back(path)
    seeds = len(KELM.seed_arrays(spills)["run"])
    assert seeds > 0
    assert written["entries"] == {"kelm": 3, "spills": 3, "seeds": seeds}
    refusal = KELM.errors(spills[1])[MAP_NAME][0]
    assert written["spills"] == [
        (spill["run_number"], spill["spill_number"], "physics_event", 0, []),
        (0, 0, "", 1, [f"{MAP_NAME}: {refusal}"]),
        (0, 0, "", 0, []),
    ]
    assert written["provenance"] == {
        "configuration": KELM.configuration(),
        "kelm_version": KELM.__version__,
        "root_version": str(ROOT.gROOT.GetVersion()),
    }


@pytest.mark.parametrize("finish", ["context manager", "dropped"])
def test_the_file_is_complete_however_the_writer_ends(tmp_path, spills, finish):
    path = str(tmp_path / "run.root")
    if finish == "context manager":
        with rootfile.RootWriter(path, "{}") as writer:
            writer.write(spills[0])
    else:
        writer = rootfile.RootWriter(path, "{}")
        writer.write(spills[0])
        del writer
        gc.collect()
    assert read_back(path)["entries"]["kelm"] == 1


def test_records_the_configuration_with_its_defaults(tmp_path, seeding_map):
    configured = json.loads(KELM.configuration())
    # The same geometry, spelled out, is the configuration in use.
    path = str(tmp_path / "run.root")
    rootfile.RootWriter(path, json.dumps(configured)).close()
    assert json.loads(read_back(path)["provenance"]["configuration"]) == configured


@pytest.mark.parametrize(
    "config, message",
    [
        ('{"trackers": 3}', "trackers"),
        ('{"trackers": [{"tracker_number": 0, "seed_distance": 999.0, "axial_field": 3.0}]}', "reset_configuration"),
    ],
    ids=["invalid", "not the one in use"],
)
def test_refuses_a_configuration_it_cannot_truthfully_record(tmp_path, seeding_map, config, message):
    path = tmp_path / "run.root"
    with pytest.raises(ValueError, match=message):
        rootfile.RootWriter(str(path), config)
    assert not path.exists()


@pytest.mark.parametrize("trees", ["kelm", "", None])
def test_refuses_trees_other_than_all_or_flat(tmp_path, seeding_map, trees):
    path = tmp_path / "run.root"
    with pytest.raises(ValueError, match="trees: expected one of 'all', 'flat'"):
        rootfile.RootWriter(str(path), "{}", trees=trees)
    assert not path.exists()


def closed_writer(tmp_path):
    writer = rootfile.RootWriter(str(tmp_path / "closed.root"), "{}")
    writer.close()
    return writer


# (id, the path in a folder, what fails, the cause named).
REFUSALS = [
    ("no such folder", lambda folder: f"{folder}/missing/run.root", "open", "No such file or directory"),
    ("an empty folder", lambda folder: f"{folder}/empty", "open", "it is a folder"),
    ("options after '?'", lambda folder: f"{folder}/run.root?reproducible", "open", "URL syntax"),
    ("anchor after '#'", lambda folder: f"{folder}/run#1.root", "open", "URL syntax"),
    ("file: prefix", lambda folder: f"file:{folder}/run.root", "open", "URL syntax"),
    ("written after close", lambda folder: f"{folder}/closed.root", "write", "the file is closed"),
]


@pytest.mark.parametrize("name, stage, cause", [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS])
def test_refusals_are_one_line_naming_the_file(tmp_path, spills, name, stage, cause):
    (tmp_path / "empty").mkdir()
    before = set(os.listdir(tmp_path))
    path = name(tmp_path)
    with pytest.raises(OSError) as raised:
        if stage == "open":
            rootfile.RootWriter(path, "{}")
        else:
            closed_writer(tmp_path).write(spills[0])
    message = str(raised.value)
    assert message.startswith(f"cannot write {path}: ") and cause in message
    assert "\n" not in message
    if stage == "open":
        # Nothing was written, under that name or another, nor removed.
        assert set(os.listdir(tmp_path)) == before and (tmp_path / "empty").is_dir()


FULL_DISK = """
    import json, sys
    import KELM
    from KELM import rootfile
    seeding_map = KELM.MapCppTrackerPRFullSeed()
    seeding_map.birth("{}")
    text = sys.argv[2]
    stage, message, again = "open", "", ""
    try:
        writer = rootfile.RootWriter(sys.argv[1], "{}")
        stage = "write"
        for _ in range(2000):
            writer.write(seeding_map.process(text))
        stage = "close"
        writer.close()
        stage = "done"
    except OSError as error:
        message = str(error)
        if stage == "write":
            try:
                writer.close()
            except OSError as close_error:
                again = str(close_error)
    print(json.dumps({"stage": stage, "message": message, "again": again}))
"""


def can_mount_tmpfs(mount_point):
    if not shutil.which("unshare"):
        return False
    probe = subprocess.run(
        ["unshare", "--mount", "--map-root-user", "mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", str(mount_point)],
        capture_output=True,
        timeout=FULL_DISK_TIMEOUT,
    )
    return probe.returncode == 0


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("size", ["8k", "96k"])
def test_a_full_disk_is_an_oserror_naming_the_file(tmp_path, spill, size):
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    if not can_mount_tmpfs(mount_point):
        pytest.skip("no permission to mount a small tmpfs in a private mount namespace (unshare --mount)")
    path = mount_point / "run.root"
    # The tmpfs lives in the child's own mount namespace and goes with it.
    command = (
        f"mount -t tmpfs -o size={size} tmpfs {shlex.quote(str(mount_point))} && "
        f'exec "$0" -c "$1" {shlex.quote(str(path))} "$2"'
    )
    completed = subprocess.run(
        [
            "unshare",
            "--mount",
            "--map-root-user",
            "sh",
            "-c",
            command,
            sys.executable,
            textwrap.dedent(FULL_DISK),
            json.dumps(spill),
        ],
        capture_output=True,
        text=True,
        timeout=FULL_DISK_TIMEOUT,
    )
    assert completed.returncode == 0, completed.stderr[-3000:]
    result = json.loads(completed.stdout.strip().splitlines()[-1])
    assert result["stage"] != "done", "a full disk went unnoticed"
    assert result["message"].startswith(f"cannot write {path}: ")
    assert "\n" not in result["message"]
    if result["stage"] == "write":
        # Closing after a failed write names the same failure again.
        assert result["again"] == result["message"]
    # The failure is the only report: no ROOT error lines, nothing in the log.
    assert "Error in <" not in completed.stderr and "cannot write" not in completed.stderr
