"""The framework log: its threshold (from the environment or set from
Python), the stack trace of a caught framework exception on lines of its
own, the log file, and the native side's standard output diverted into the
log."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import KELM

MAP_NAME = "MapCppTrackerPRFullSeed"

# Seeds one input that is no spill in a fresh process, so that the log is
# first used there; prints the threshold and whether an error was recorded.
_REFUSED_INPUT = textwrap.dedent("""
    import json, KELM
    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    errors = json.loads(KELM.data_to_json(seeder.process(5)))["errors"]
    print(json.dumps({"level": KELM.log_level(), "recorded": bool(errors)}))
""")

# KELM_LOG_LEVEL (None: unset), the threshold it gives, whether the stack
# trace of the refused input is written, and what standard error says of
# the variable itself.
ENVIRONMENT_LEVELS = [
    ("unset", None, "warning", False, None),
    ("debug", "debug", "debug", True, None),
    ("info", "info", "info", False, None),
    ("error", "error", "error", False, None),
    ("unknown name", "loud", "warning", False, "KELM_LOG_LEVEL=loud is not one of"),
]


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize(
    "value, level, traced, complaint",
    [case[1:] for case in ENVIRONMENT_LEVELS],
    ids=[case[0] for case in ENVIRONMENT_LEVELS],
)
def test_threshold_comes_from_the_environment(value, level, traced, complaint):
    env = {key: text for key, text in os.environ.items() if key != "KELM_LOG_LEVEL"}
    if value is not None:
        env["KELM_LOG_LEVEL"] = value
    run = subprocess.run([sys.executable, "-c", _REFUSED_INPUT], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == {"level": level, "recorded": True}
    assert ("Stack trace:" in run.stderr) == traced
    if complaint:
        assert complaint in run.stderr
    else:
        assert "KELM_LOG_LEVEL" not in run.stderr


def test_stack_trace_heading_stands_on_its_own_line(seeding_map, debug_log, capfd):
    seeding_map.process(5)
    log = capfd.readouterr().err
    _, _, frames = log.partition("Stack trace:")
    assert frames.startswith("\n  "), log
    assert frames.count("\n  ") >= 2, "the trace should list several frames"


def test_unknown_level_is_refused():
    with pytest.raises(ValueError, match="debug, info, warning, error, fatal"):
        KELM.set_log_level("verbose")


def test_log_file_receives_the_log_and_can_be_given_back(seeding_map, debug_log, tmp_path, capfd):
    log_file = tmp_path / "seeding.log"
    KELM.set_log_file(log_file)
    try:
        seeding_map.process(5)
    finally:
        KELM.set_log_file(None)
    assert "Stack trace:" in log_file.read_text()
    assert "Stack trace:" not in capfd.readouterr().err
    seeding_map.process(5)
    assert "Stack trace:" in capfd.readouterr().err


def test_log_file_that_cannot_be_opened_is_an_os_error(tmp_path):
    with pytest.raises(OSError, match="Cannot open the log file"):
        KELM.set_log_file(tmp_path / "no such folder" / "seeding.log")


# Seeds a physics spill without an event list, whose one message goes to
# standard output, with the native output diverted or not.
_NO_EVENT_LIST = textwrap.dedent("""
    import sys, KELM
    divert, log_file, level = sys.argv[1] == "divert", sys.argv[2], sys.argv[3]
    if log_file:
        KELM.set_log_file(log_file)
    KELM.set_log_level(level)
    KELM.native_output_to_log(divert)
    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    seeder.process('{"daq_event_type": "physics_event", "run_number": 1, "spill_number": 2, "recon_events": null}')
    print("product")
""")


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("divert, in_log, on_stdout", [("divert", True, False), ("keep", False, True)])
def test_native_standard_output_goes_to_the_log_when_diverted(tmp_path, divert, in_log, on_stdout):
    log_file = tmp_path / "seeding.log"
    run = subprocess.run(
        [sys.executable, "-c", _NO_EVENT_LIST, divert, str(log_file), "info"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    assert ("No recon events found" in log_file.read_text()) == in_log
    assert ("No recon events found" in run.stdout) == on_stdout
    assert run.stdout.splitlines()[-1] == "product"


# The log on standard error, with the native standard output diverted into
# it: std::cerr is tied to std::cout, so the log must not write through
# std::cerr itself, or each write would flush std::cout into the log again.
@pytest.mark.parametrize("level", ["debug", "info"])
@pytest.mark.parametrize("to_file", [False, True], ids=["standard error", "log file"])
def test_diverted_output_at_a_low_level_reaches_the_log(tmp_path, level, to_file):
    log_file = tmp_path / "seeding.log"
    run = subprocess.run(
        [sys.executable, "-c", _NO_EVENT_LIST, "divert", str(log_file) if to_file else "", level],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr[-2000:]
    log = log_file.read_text() if to_file else run.stderr
    assert "No recon events found" in log
    assert run.stdout.splitlines() == ["product"]
