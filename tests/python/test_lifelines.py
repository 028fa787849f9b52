"""Python objects that cannot dangle: what an accessor returns keeps the
object it points into alive, so that chained calls on the temporary that
``process`` returns, and loops over temporaries, read live memory.

Each chain runs in a process of its own, so that a crash fails its case
instead of ending the test run. In that process the chain is taken from a
temporary spill many times over; between taking and using, the collector
runs and new spills are made, so that freed memory would be reused."""

import os
import subprocess
import sys
import textwrap

import pytest

import KELM

SAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "sample_spills.jsonl")
# The first physics spill of the sample: event 0 has helical tracks and seeds.
PHYSICS_LINE = 1
NOT_A_SPILL = "not a spill"
MAP_NAME = "MapCppTrackerPRFullSeed"
CHAIN_TIMEOUT = 300

# The module's runs are made once, by one module fixture: its tests stay on
# one xdist worker.
pytestmark = pytest.mark.xdist_group("lifelines")

EVENT_0 = "data.GetSpill().GetReconEvents()[0].GetSciFiEvent()"
SEED_0 = EVENT_0 + ".seeds()[0]"

# (id, input, what is taken from the temporary `data`, how it is used).
CHAINS = [
    ("spill", "physics", "data.GetSpill()", "taken.GetDaqEventType()"),
    (
        "event list",
        "physics",
        "data.GetSpill().GetReconEvents()",
        "[e.GetSciFiEvent().seeds().size() if e.GetSciFiEvent() else -1 for e in taken]",
    ),
    ("tracker event", "physics", EVENT_0, "[s.getTrackerNumber() for s in taken.seeds()]"),
    ("state vector", "physics", SEED_0 + ".getStateVector()", "[taken(i, 0) for i in range(taken.GetNrows())]"),
    ("covariance", "physics", SEED_0 + ".getCovariance()", "[taken(i, i) for i in range(taken.GetNrows())]"),
    ("seed's track", "physics", SEED_0 + ".getPRTrack()", "(taken.radius(), taken.charge())"),
    ("track position", "physics", EVENT_0 + ".helical_tracks()[0].position()", "(taken.x(), taken.y())"),
    ("track fit covariance", "physics", EVENT_0 + ".helical_tracks()[0].fit_covariance()", "list(taken)"),
    (
        "seeds by iteration",
        "physics",
        "[s for e in data.GetSpill().GetReconEvents() if e.GetSciFiEvent() for s in e.GetSciFiEvent().seeds()]",
        "[(s.getTrackerNumber(), s.getStateVector()(0, 0)) for s in taken]",
    ),
    ("error record", "not a spill", "data.GetSpill().GetErrors()", "[str(entry.first) for entry in taken]"),
    ("error messages", "not a spill", f'data.GetSpill().GetErrors()["{MAP_NAME}"]', "[str(m) for m in taken]"),
    ("error message", "not a spill", f'data.GetSpill().GetErrors()["{MAP_NAME}"][0]', "str(taken)"),
    ("seed table column", "physics", "seed_table(data).SeedState()", "repr(list(taken))"),
]

SCRIPT = """
    import gc, sys
    import KELM, ROOT

    def seed_table(data):
        table = ROOT.KELM.SeedTable()
        table.Append(data)
        return table

    text = sys.argv[1]
    seeding_map = KELM.MapCppTrackerPRFullSeed()
    seeding_map.birth("{{}}")
    take = lambda data: {take}
    use = lambda taken: {use}
    kept = seeding_map.process(text)
    expected = use(take(kept))
    for _ in range({loops}):
        taken = take(seeding_map.process(text))
        gc.collect()
        churn = [seeding_map.process(text) for _ in range(3)]
        assert use(taken) == expected, (use(taken), expected)
    print(repr(expected))
"""
LOOPS = 40


def spill_text(which):
    if which == "not a spill":
        return NOT_A_SPILL
    with open(SAMPLE) as sample:
        return sample.readlines()[PHYSICS_LINE]


@pytest.fixture(scope="module")
def chain_runs():
    """The outcome of every chain, each run in a process of its own; the
    processes run side by side."""
    processes = {}
    for name, which, take, use in CHAINS:
        script = textwrap.dedent(SCRIPT).format(take=take, use=use, loops=LOOPS)
        processes[name] = subprocess.Popen(
            [sys.executable, "-c", script, spill_text(which)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
    runs = {}
    try:
        for name, process in processes.items():
            stdout, stderr = process.communicate(timeout=CHAIN_TIMEOUT)
            runs[name] = (process.returncode, stdout, stderr)
    finally:
        for process in processes.values():
            if process.poll() is None:
                process.kill()
                process.wait()
    return runs


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("name", [case[0] for case in CHAINS])
def test_what_a_temporary_hands_out_stays_alive(chain_runs, name):
    returncode, stdout, stderr = chain_runs[name]
    assert returncode == 0, stderr[-3000:]
    # The chain read something real: not an empty list, not an empty text.
    assert stdout.strip() not in ("[]", "''", "()")


@pytest.fixture
def error_record(seeding_map):
    data = seeding_map.process(NOT_A_SPILL)
    return data, data.GetSpill().GetErrors()


def test_looking_up_a_missing_module_raises_and_leaves_the_record_alone(error_record):
    data, record = error_record
    with pytest.raises(KeyError):
        record["NoSuchModule"]
    assert "NoSuchModule" not in record
    assert list(KELM.errors(data)) == [MAP_NAME]
    assert MAP_NAME in record and len(record[MAP_NAME]) == 1
