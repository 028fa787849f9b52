"""A KeyboardInterrupt or MemoryError raised in Python code that ``process``
runs (a ``json.dumps`` of the dict, a dict subclass's methods, a proxy's
``Class_Name``) leaves ``process`` unchanged, as the very exception object
raised; every other Python failure on those paths still becomes an error
record. A real Ctrl-C (SIGINT sent to a child process that loops over
``process``) interrupts the loop instead of turning into an error record."""

import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import ROOT

MAP_NAME = "MapCppTrackerPRFullSeed"


class Items(dict):
    """A dict whose items() raises ``error``: json.dumps calls it for a dict
    subclass nested in the spill."""

    def __init__(self, error):
        super().__init__(a=1)
        self.error = error

    def items(self):
        raise self.error


class Keys(dict):
    """A dict whose keys() (and iteration) raises ``error``: copying a dict
    subclass that iterates its own way goes through keys()."""

    def __init__(self, error):
        super().__init__(spill_number=1)
        self.error = error

    def keys(self):
        raise self.error

    def __iter__(self):
        raise self.error


def _raising_class_name(error):
    class Asked(ROOT.KELM.Data):
        def Class_Name(self):
            raise error

    return Asked()


# (id, input made from the exception to raise)
RAISING_INPUTS = [
    ("nested dict subclass items()", lambda error: {"daq_event_type": "physics_event", "extra": Items(error)}),
    ("dict subclass keys()", Keys),
    ("proxy Class_Name()", _raising_class_name),
]

PROPAGATED = [KeyboardInterrupt("stop"), MemoryError("no room")]


@pytest.mark.parametrize("make", [case[1] for case in RAISING_INPUTS], ids=[case[0] for case in RAISING_INPUTS])
@pytest.mark.parametrize("error", PROPAGATED, ids=lambda error: type(error).__name__)
def test_interrupt_and_memory_error_leave_process_unchanged(seeding_map, make, error, live_data):
    given = make(error)
    alive = live_data()
    with pytest.raises(type(error)) as raised:
        seeding_map.process(given)
    assert raised.value is error
    assert live_data() == alive


# The same inputs raising an ordinary error: (id, start of the one message).
RECORDED = [
    ("nested dict subclass items()", "Failed to extract string from dumps output"),
    ("dict subclass keys()", "Failed to do the lazy conversion"),
    ("proxy Class_Name()", "Failed to do the lazy conversion"),
]


@pytest.mark.parametrize(
    "make, message",
    [(make, message) for (_, make), (_, message) in zip(RAISING_INPUTS, RECORDED)],
    ids=[case[0] for case in RECORDED],
)
def test_other_python_errors_on_the_same_paths_become_error_records(seeding_map, make, message, spill_json):
    document = spill_json(seeding_map.process(make(ValueError("ordinary"))))
    messages = document["errors"][MAP_NAME]
    assert len(messages) == 1 and messages[0].startswith(message)


# A child that processes a large spill as a dict over and over: prints
# "ready" after its first call, then loops until interrupted, however long
# that takes. It reports how the loop ended: "interrupted" or "swallowed:
# ..." (a result carried an error record). It sets Python's own handler of
# SIGINT, as an interactive Python has it: started from a background job of
# a script, a child inherits SIGINT ignored, and Python then leaves it so.
_LOOP = textwrap.dedent("""
    import json
    import signal
    import KELM
    from KELM import generate

    spill = max(generate.generate_spills(60, 11), key=lambda s: len(json.dumps(s)))
    spill["recon_events"] = spill["recon_events"] * 40
    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        seeder.process(spill)
        print("ready", flush=True)
        while True:
            errors = json.loads(KELM.data_to_json(seeder.process(spill)))["errors"]
            if errors:
                outcome = "swallowed: " + json.dumps(errors)
                break
    except KeyboardInterrupt:
        outcome = "interrupted"
    print(outcome, flush=True)
""")

# How long a loop may take to start, and to end once interrupted: no run
# takes near this long; one that does hangs.
START_TIME_LIMIT = 300
END_TIME_LIMIT = 300
ROUNDS = 6


def _start_loop():
    return subprocess.Popen([sys.executable, "-c", _LOOP], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _next_ready(children):
    """The first of ``children`` to say that its loop runs (its "ready"
    line read), waiting at most START_TIME_LIMIT."""
    started, _, _ = select.select([child.stdout for child in children], [], [], START_TIME_LIMIT)
    assert started, f"no loop started in {START_TIME_LIMIT} s"
    child = next(child for child in children if child.stdout is started[0])
    line = child.stdout.readline().strip()
    assert line == "ready", line or child.communicate()[1][-2000:]
    return child


def _interrupt_a_loop(child, delay):
    """Interrupts the running loop of ``child`` ``delay`` seconds on: the
    loop goes on until interrupted, so any delay finds it running, at one
    point of a call or another."""
    try:
        time.sleep(delay)
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=END_TIME_LIMIT)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return child.returncode, out.strip(), err


@pytest.mark.fresh_interpreter
def test_ctrl_c_interrupts_a_loop_of_process_calls():
    # Several rounds, each interrupting at another point of the loop; the
    # loops start side by side, as most of a round is importing ROOT, and
    # each is interrupted as soon as it runs, in the order they get there
    # (on a busy machine one may start a minute after another).
    children = [_start_loop() for _ in range(ROUNDS)]
    try:
        waiting = list(children)
        for i in range(ROUNDS):
            child = _next_ready(waiting)
            waiting.remove(child)
            returncode, outcome, err = _interrupt_a_loop(child, 0.05 + 0.13 * i)
            assert (returncode, outcome) == (0, "interrupted"), err[-2000:]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.communicate()


# The first process call imports ROOT; here that import is interrupted. The
# map is imported without the KELM package (which would import ROOT first).
# Prints the outcome of two calls and the imports of ROOT tried.
_INTERRUPTED_IMPORT = textwrap.dedent("""
    import json, sys

    tried = []

    class InterruptRoot:
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] == "ROOT":
                tried.append(name)
                raise KeyboardInterrupt("while importing ROOT")
            return None

    sys.meta_path.insert(0, InterruptRoot())
    from _MapCppTrackerPRFullSeed import MapCppTrackerPRFullSeed

    seeder = MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    outcomes = []
    for _ in range(2):
        try:
            seeder.process('{"daq_event_type": "", "recon_events": []}')
            outcomes.append("returned")
        except BaseException as exc:
            outcomes.append([type(exc).__name__, str(exc)])
    print(json.dumps({"outcomes": outcomes, "tried": tried}))
""")


@pytest.mark.fresh_interpreter
def test_interrupted_import_of_root_raises_once_and_is_not_tried_again():
    run = subprocess.run([sys.executable, "-c", _INTERRUPTED_IMPORT], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.splitlines()[-1])
    failed_import = "Failed to import ROOT (at PyObjectWrapper::wrap_root_object_proxy<KELM::Data>)"
    assert report == {
        "outcomes": [["KeyboardInterrupt", "while importing ROOT"], ["ValueError", failed_import]],
        "tried": ["ROOT"],
    }
