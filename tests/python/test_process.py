"""``process`` as Python sees it: every accepted representation gives a new
seeded KELM::Data proxy and leaves its input alone; refused input gives an
empty spill with an error record instead of an exception; failures of the
map's ``_process`` and of handing the spill back surface as documented.

A C function that returns a value with a Python error pending raises
SystemError in Python 3, so every call below that returns normally also
shows that no error was left pending."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
import ROOT

MAP_NAME = "MapCppTrackerPRFullSeed"
EMPTY_SPILL = {"daq_event_type": "", "recon_events": None, "run_number": 0, "spill_number": 0}


def error_messages(document):
    return document["errors"][MAP_NAME]


def test_each_representation_gives_a_new_seeded_spill(
    seeding_map, spill, representation, spill_json, seeds_of, expected_seeds
):
    given = representation.make(spill)
    before = representation.state(given)
    references = sys.getrefcount(given)

    result = seeding_map.process(given)

    assert result.Class_Name() == "KELM::Data"
    assert result is not given
    document = spill_json(result)
    assert document["errors"] == {}
    assert seeds_of(document) == expected_seeds
    assert any(expected_seeds), "the spill should give seeds"
    assert representation.state(given) == before
    assert sys.getrefcount(given) == references


def test_proxy_input_keeps_its_spill_and_result_holds_another(seeding_map, spill, representations):
    given = representations["proxy"].make(spill)
    result = seeding_map.process(given)
    assert ROOT.addressof(result) != ROOT.addressof(given)
    assert ROOT.addressof(result.GetSpill()) != ROOT.addressof(given.GetSpill())


def _proxy_with_failing_class_name():
    class Nameless(ROOT.TVector3):
        def Class_Name(self):
            raise RuntimeError("no name today")

    return Nameless()


# What process makes of input that is no spill: (id, input factory, text the
# error record holds). Each is reported by a framework exception, so each
# writes a stack trace to the log at level debug.
REFUSED = [
    ("int", lambda: 5, "Could not parse PyObject as a valid data type"),
    ("None", lambda: None, "Could not parse PyObject as a valid data type"),
    ("list", lambda: [1, 2], "Could not parse PyObject as a valid data type"),
    ("str that is no UTF-8", lambda: "\ud800", "Could not parse PyObject as a valid data type"),
    ("JobHeaderData proxy", lambda: ROOT.KELM.JobHeaderData(), "Attempt to make disallowed conversion"),
    ("ImageData proxy", lambda: ROOT.KELM.ImageData(), "Attempt to make disallowed conversion"),
    ("TVector3 proxy", lambda: ROOT.TVector3(1, 2, 3), "Failed to do the lazy conversion"),
    ("proxy whose Class_Name fails", _proxy_with_failing_class_name, "Failed to do the lazy conversion"),
    ("text that is no JSON", lambda: "{not json", "Line 1, Column 2"),
    ("dict that json cannot dump", lambda: {"run_number": object()}, "PyDictStringConverter::_convert"),
]


@pytest.mark.parametrize("make, expected", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_refused_input_gives_an_empty_spill_with_an_error_record(
    seeding_map, make, expected, spill_json, debug_log, capfd
):
    result = seeding_map.process(make())

    document = spill_json(result)
    messages = error_messages(document)
    assert len(messages) == 1 and expected in messages[0]
    assert {key: document[key] for key in EMPTY_SPILL} == EMPTY_SPILL
    assert "Stack trace:" in capfd.readouterr().err


def test_invalid_spill_is_reported_with_the_json_path(seeding_map, spill, spill_json):
    broken = json.loads(json.dumps(spill))
    broken["recon_events"][0]["sci_fi_event"] = {"helical_tracks": 3}
    messages = error_messages(spill_json(seeding_map.process(broken)))
    assert "recon_events/0/sci_fi_event/helical_tracks" in messages[0]


# _process failures of the test map: a framework exception is logged, a
# plain std::exception is not; both keep the changes _process made.
PROCESS_FAILURES = [
    ("Exceptions::Exception", "kFramework", "framework failure (at FailingMap::_process)", True),
    ("std::exception", "kStandard", "plain failure", False),
]


@pytest.mark.parametrize(
    "mode, message, logged", [case[1:] for case in PROCESS_FAILURES], ids=[case[0] for case in PROCESS_FAILURES]
)
def test_failing_process_keeps_its_changes_next_to_the_error_record(
    cpp, failing_map, spill, mode, message, logged, spill_json, debug_log, capfd
):
    cpp.kelm_test.FailingMap.mode = getattr(cpp.kelm_test.FailingMap, mode)
    document = spill_json(failing_map.process(spill))
    assert document["errors"] == {MAP_NAME: [message]}
    assert document["run_number"] == cpp.kelm_test.FailingMap.kChangedRunNumber
    assert len(document["recon_events"]) == len(spill["recon_events"])
    assert ("Stack trace:" in capfd.readouterr().err) == logged


def test_process_throwing_a_non_standard_exception_raises_and_deletes_the_spill(cpp, failing_map, spill, live_data):
    cpp.kelm_test.FailingMap.mode = cpp.kelm_test.FailingMap.kNonStandard
    alive = live_data()
    with pytest.raises(ValueError) as raised:
        failing_map.process(spill)
    assert str(raised.value) == MAP_NAME + " threw an unhandled exception (at MapBase::process_pyobj)"
    assert live_data() == alive


# Run with the import of ROOT blocked; the map is imported without the KELM
# package (which needs ROOT). Prints the outcome of three calls, the imports
# of ROOT tried and the Data objects alive afterwards.
_WITHOUT_ROOT = textwrap.dedent("""
    import ctypes, importlib.util, json, os, sys

    tried = []

    class BlockRoot:
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] == "ROOT":
                tried.append(name)
                raise ImportError("ROOT is blocked in this test")
            return None

    sys.meta_path.insert(0, BlockRoot())
    from _MapCppTrackerPRFullSeed import MapCppTrackerPRFullSeed

    package = importlib.util.find_spec("KELM").submodule_search_locations[0]
    event_library = ctypes.CDLL(os.path.join(package, "libKELMEvent.so"))
    live = ctypes.c_long.in_dll(event_library, "_ZN4KELM4Data15_live_instancesE")

    seeder = MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    spill = json.loads(sys.stdin.read())
    outcomes = []
    for given in (spill, json.dumps(spill), 5):
        try:
            seeder.process(given)
            outcomes.append("returned")
        except Exception as exc:
            outcomes.append([type(exc).__name__, str(exc)])
    print(json.dumps({"outcomes": outcomes, "tried": tried, "live": live.value}))
""")


@pytest.mark.fresh_interpreter
def test_without_root_every_call_fails_and_the_import_is_tried_once(spill):
    run = subprocess.run(
        [sys.executable, "-c", _WITHOUT_ROOT],
        input=json.dumps(spill),
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.splitlines()[-1])
    failure = ["ValueError", "Failed to import ROOT (at PyObjectWrapper::wrap_root_object_proxy<KELM::Data>)"]
    assert report == {"outcomes": [failure] * 3, "tried": ["ROOT"], "live": 0}


# Declares the host's Data header to cling before Data is used in Python,
# then hands a Data proxy to the map; prints the errors of the result.
_HEADERS_DECLARED_FIRST = textwrap.dedent("""
    import json, sys
    import KELM, ROOT

    include = sys.argv[1]
    ROOT.gInterpreter.AddIncludePath(include)
    assert ROOT.gInterpreter.Declare('#include "event/Data.hh"')
    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    result = seeder.process(KELM.data_from_json(sys.stdin.read()))
    print(json.dumps(json.loads(KELM.data_to_json(result))["errors"]))
""")


@pytest.mark.fresh_interpreter
def test_data_proxy_is_recognised_when_headers_were_declared_before_first_use(spill, jsoncpp_include_dir):
    run = subprocess.run(
        [sys.executable, "-c", _HEADERS_DECLARED_FIRST, jsoncpp_include_dir],
        input=json.dumps(spill),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == {}
