"""A ROOT file of seeded spills written by KELM.rootfile.RootWriter, with
every tree and with the flat trees only, the seeds that ``process`` gave
for them (read from the spills' JSON documents, a path that shares no code
with the writer), the truth of their tracks, and a way to run a reader in a
Python process of its own, one that has not imported KELM unless asked."""

import json
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import KELM
from KELM import SeedFlag, generate, rootfile

STATE_SIZE = 5
# How the JSON document refers to a seed's track.
TRACK_REFERENCE = re.compile(r"^#/recon_events/(\d+)/sci_fi_event/(helical_tracks|straight_tracks)/(\d+)$")
# The documented coding of track_list: that of track_model.
TRACK_LISTS = {"helical_tracks": 1, "straight_tracks": 0}
# A reader takes seconds, and over two minutes on a machine busy with other
# builds and test runs (RDataFrame compiles its code at run time); one that
# takes this long hangs, and fails the test.
READER_TIMEOUT = 300


def _padded(values, size):
    return list(values) + [math.nan] * (size - len(values))


def _flags(document, seed, state_size, track_place, fields):
    """The seed's flags, worked out here from its JSON document: its
    covariance by numpy, its track's charge, radius and pz, and the field
    of its tracker (``fields``: tracker number -> tesla)."""
    flags = 0
    n = state_size
    covariance = np.array(seed["covariance"], dtype=float).reshape(n, n)
    if not np.isfinite(covariance).all():
        flags |= SeedFlag.non_finite_covariance
    try:
        np.linalg.cholesky(0.5 * (covariance + covariance.T))
    except np.linalg.LinAlgError:
        flags |= SeedFlag.not_positive_definite
    if track_place[0] < 0:
        return int(flags)
    track_list = "helical_tracks" if track_place[1] == TRACK_LISTS["helical_tracks"] else "straight_tracks"
    track = document["recon_events"][track_place[0]]["sci_fi_event"][track_list][track_place[2]]
    if track["momentum"]["z"] == 0:
        flags |= SeedFlag.zero_pz
    if track_list == "helical_tracks":
        flags |= SeedFlag.zero_charge if track["charge"] == 0 else 0
        flags |= SeedFlag.charge_not_unit if abs(track["charge"]) != 1 else 0
        flags |= SeedFlag.bad_radius if not (math.isfinite(track["radius"]) and track["radius"] > 0) else 0
        flags |= SeedFlag.zero_field if fields.get(track["tracker_number"]) == 0 else 0
    return int(flags)


def _seed_row(document, event_index, seed, fields):
    state = [float(v) for v in seed["state_vector"]]
    n = len(state)
    covariance = [
        [float(seed["covariance"][i * n + j]) if i < n and j < n else math.nan for j in range(STATE_SIZE)]
        for i in range(STATE_SIZE)
    ]
    match = TRACK_REFERENCE.match(seed["pr_track"] or "")
    track = (int(match[1]), TRACK_LISTS[match[2]], int(match[3])) if match else (-1, -1, -1)
    return {
        "run": document["run_number"],
        "spill": document["spill_number"],
        "event": event_index,
        "tracker": seed["tracker_number"],
        "track_model": seed["track_model"],
        "track_event": track[0],
        "track_list": track[1],
        "track_index": track[2],
        "state": _padded(state, STATE_SIZE),
        "covariance": covariance,
        "sigma": [math.sqrt(covariance[i][i]) if covariance[i][i] >= 0 else math.nan for i in range(STATE_SIZE)],
        "seed_flags": _flags(document, seed, n, track, fields),
    }


def seed_rows(documents):
    """One dict per seed of the spill documents, in spill, event and seed
    order, with the columns of the seeds tree; the flags read the fields of
    the configuration in use."""
    fields = {t["tracker_number"]: t["axial_field"] for t in json.loads(KELM.configuration())["trackers"]}
    rows = []
    for document in documents:
        for event_index, event in enumerate(document.get("recon_events") or []):
            scifi = event.get("sci_fi_event")
            for seed in (scifi or {}).get("seeds") or []:
                rows.append(_seed_row(document, event_index, seed, fields))
    return rows


@pytest.fixture(scope="session")
def generated_run():
    """(spill document, truth records) of generated physics, marker and
    calibration spills."""
    return list(generate.generate_run(30, 11))


@pytest.fixture(scope="session")
def truth_records(generated_run):
    return [record for _, records in generated_run for record in records]


@pytest.fixture(scope="session")
def seeded(generated_run):
    """Seeded spills as ``process`` returns them: the generated spills and
    a line that is not a spill."""
    seeding_map = KELM.MapCppTrackerPRFullSeed()
    seeding_map.birth("{}")
    inputs = [json.dumps(spill) for spill, _ in generated_run] + ["not a spill"]
    return [seeding_map.process(text) for text in inputs]


@pytest.fixture(scope="session")
def documents(seeded):
    return [json.loads(KELM.data_to_json(data)) for data in seeded]


@pytest.fixture(scope="session")
def expected_seeds(documents):
    rows = seed_rows(documents)
    assert {row["track_model"] for row in rows} == {0, 1}, "the spills should give both kinds of seed"
    return rows


def _written(folder, seeded, trees):
    path = folder / "seeded.root"
    with rootfile.RootWriter(str(path), "{}", trees=trees) as writer:
        for data in seeded:
            writer.write(data)
    return str(path)


@pytest.fixture(scope="session")
def run_file(tmp_path_factory, seeded):
    """The seeded spills written by RootWriter."""
    return _written(tmp_path_factory.mktemp("run"), seeded, "all")


@pytest.fixture(scope="session")
def flat_run_file(tmp_path_factory, seeded):
    """The seeded spills written by RootWriter, the flat trees only."""
    return _written(tmp_path_factory.mktemp("flat"), seeded, "flat")


@pytest.fixture
def reader():
    """Runs a Python script in a fresh interpreter and returns what it
    printed last, read as JSON. The script gets the file to read as
    ``sys.argv[1]``. Unless ``kelm`` is true, the script must not import
    KELM (checked after it ran); ``library_path`` puts a folder on
    LD_LIBRARY_PATH; ``with_stderr`` returns (what it printed, its standard
    error). A fresh process also keeps the objects it reads apart
    from this one's: ROOT gives the objects a file refers to by TRef the
    identifiers they had in the process that wrote it, this one."""

    def run(script, path, kelm=False, library_path=None, with_stderr=False):
        epilogue = "" if kelm else '\nimport sys\nassert "KELM" not in sys.modules, "the reader imported KELM"\n'
        env = dict(os.environ)
        if library_path:
            env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [library_path, env.get("LD_LIBRARY_PATH")]))
        completed = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(script) + epilogue, path],
            capture_output=True,
            text=True,
            timeout=READER_TIMEOUT,
            env=env,
            cwd=os.path.dirname(path),
        )
        assert completed.returncode == 0, completed.stderr
        result = json.loads(completed.stdout.strip().splitlines()[-1])
        return (result, completed.stderr) if with_stderr else result

    return run


@pytest.fixture(scope="session")
def rows_of_documents():
    """seed_rows, for a test that reads spill documents of its own."""
    return seed_rows
