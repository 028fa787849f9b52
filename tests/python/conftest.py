"""Fixtures for the Python-side tests of the extension module: a configured
map, a physics spill, the spill in each representation that ``process``
accepts, and a map type built only for the tests whose ``_process`` fails
on demand."""

import copy
import ctypes
import json
import os
import shutil
import subprocess
import sysconfig

import pytest
import ROOT

import KELM
from KELM import generate

MAP_NAME = "MapCppTrackerPRFullSeed"

# The name must outlive every capsule made with it: a capsule keeps the
# pointer, not a copy.
JSON_CAPSULE_NAME = b"JsonCpp"

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


def _jsoncpp_include_dir():
    pkg_config = shutil.which("pkg-config")
    if pkg_config:
        flags = subprocess.run([pkg_config, "--cflags-only-I", "jsoncpp"], capture_output=True, text=True).stdout
        for flag in flags.split():
            return flag[len("-I") :]
    return "/usr/include/jsoncpp"


def _declare(code):
    if not ROOT.gInterpreter.Declare(code):
        raise RuntimeError("cling rejected the test declarations")


@pytest.fixture(scope="session")
def jsoncpp_include_dir():
    """The folder that holds jsoncpp's json/ headers, which ours include."""
    return _jsoncpp_include_dir()


@pytest.fixture(scope="session")
def cpp(jsoncpp_include_dir):
    """ROOT's C++ namespace with the host and map headers known, so that
    tests can reach the native map, the JSON parser and the globals."""
    ROOT.gInterpreter.AddIncludePath(jsoncpp_include_dir)
    ROOT.gInterpreter.AddIncludePath(sysconfig.get_paths()["include"])
    # The extension module loaded the map library privately; cling resolves
    # symbols only in libraries loaded for everyone.
    ROOT.gSystem.Load(os.path.join(os.path.dirname(KELM.__file__), "libKELMMap.so"))
    _declare(
        '#include "services/Globals.hh"\n'
        '#include "json/JsonWrapper.hh"\n'
        '#include "MapCppTrackerPRFullSeed/MapCppTrackerPRFullSeed.hh"\n'
    )
    return ROOT


@pytest.fixture(scope="session")
def seeding_map():
    """A configured map with the default geometry."""
    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    return seeder


@pytest.fixture(scope="session")
def spill():
    """A physics spill (JSON document as a dict) whose events hold helical
    and straight tracks and one event without tracker record."""
    for candidate in generate.generate_spills(40, 7):
        events = candidate["recon_events"]
        scifi = [event["sci_fi_event"] for event in events if event["sci_fi_event"]]
        if (
            len(events) > len(scifi)
            and any(s["helical_tracks"] for s in scifi)
            and any(s["straight_tracks"] for s in scifi)
        ):
            return candidate
    raise AssertionError("the generator gave no spill with both kinds of track")


@pytest.fixture
def spill_json():
    """The JSON document (a dict) of the spill that a KELM::Data proxy holds."""
    return lambda proxy: json.loads(KELM.data_to_json(proxy))


@pytest.fixture(scope="session")
def expected_seeds(cpp, spill):
    """The seeds of ``spill`` per event, from the map's native ``process``
    on a spill read from JSON: no Python input handling involved."""
    data = KELM.data_from_json(json.dumps(spill))
    native = cpp.KELM.MapCppTrackerPRFullSeed()
    native.birth("{}")
    native.process(data)
    return seeds_per_event(json.loads(KELM.data_to_json(data)))


def seeds_per_event(document):
    """The list of seeds of each event of a spill document (None for an
    event without tracker record)."""
    return [event["sci_fi_event"] and event["sci_fi_event"]["seeds"] for event in document["recon_events"]]


@pytest.fixture
def seeds_of():
    return seeds_per_event


class JsonCapsule:
    """A capsule named "JsonCpp" pointing at a Json::Value that this object
    owns (through its ROOT proxy); keep it alive as long as the capsule."""

    def __init__(self, cpp, text):
        self.document = cpp.KELM.JsonWrapper.StringToJson(text)
        self.capsule = _capsule_new(ROOT.addressof(self.document), JSON_CAPSULE_NAME, None)

    def text(self):
        return str(ROOT.KELM.JsonWrapper.JsonToString(self.document))


class Representation:
    """One way of handing a spill to ``process``: ``make(spill_dict)`` gives
    the Python object to pass, ``state(obj)`` a comparable picture of what
    it holds (to show that processing left it alone)."""

    def __init__(self, name, make, state):
        self.name = name
        self.make = make
        self.state = state


def _representations(cpp):
    def proxy(spill_dict):
        return KELM.data_from_json(json.dumps(spill_dict))

    capsules = []

    def capsule(spill_dict):
        holder = JsonCapsule(cpp, json.dumps(spill_dict))
        capsules.append(holder)  # keeps each document alive for the session
        return holder.capsule

    def capsule_state(obj):
        return next(h.text() for h in capsules if h.capsule is obj)

    return [
        Representation("dict", copy.deepcopy, copy.deepcopy),
        Representation("str", json.dumps, str),
        Representation("bytes", lambda s: json.dumps(s).encode(), bytes),
        Representation("capsule", capsule, capsule_state),
        Representation("proxy", proxy, KELM.data_to_json),
    ]


REPRESENTATIONS = ["dict", "str", "bytes", "capsule", "proxy"]


@pytest.fixture(scope="session")
def representations(cpp):
    return {r.name: r for r in _representations(cpp)}


@pytest.fixture(params=REPRESENTATIONS)
def representation(request, representations):
    """Each representation of a spill that ``process`` accepts."""
    return representations[request.param]


# A map type for the tests only: the seeding map with a _process that
# changes the spill's run number and then throws what `mode` says, and counters of the
# maps alive and made, so tests can see the wrapped type create and delete
# its map. It is compiled by cling into the test process and wrapped by the
# same PyWrapMapBase template as the product type.
_FAILING_MAP = r"""
#include <stdexcept>
#include "binding/PyWrapMapBase.hh"
namespace kelm_test {
struct FailingMap : KELM::MapCppTrackerPRFullSeed {
  enum Mode { kNonStandard, kStandard, kFramework };
  static int mode;
  static int alive;
  static int made;
  static const int kChangedRunNumber = 4242;
  FailingMap() { ++alive; ++made; }
  ~FailingMap() override { --alive; }
  void _process(KELM::Data* data) const override {
    data->GetSpill()->SetRunNumber(kChangedRunNumber);
    if (mode == kNonStandard) throw 42;
    if (mode == kStandard) throw std::runtime_error("plain failure");
    throw KELM::Exceptions::Exception(KELM::Exceptions::recoverable, "framework failure",
                                      "FailingMap::_process");
  }
};
int FailingMap::mode = FailingMap::kFramework;
int FailingMap::alive = 0;
int FailingMap::made = 0;
PyObject* make_failing_map_module() {
  return KELM::PyWrapMapBase<FailingMap>::PyWrapMapBaseModInit("FailingMap", "", "", "", "");
}
}
"""


@pytest.fixture(scope="session")
def failing_map_module(cpp):
    """The module "_FailingMap" holding the type FailingMap; its C++ side is
    ``cpp.kelm_test.FailingMap`` (static ``mode``, ``alive``, ``made``)."""
    _declare(_FAILING_MAP)
    return cpp.kelm_test.make_failing_map_module()


@pytest.fixture
def failing_map(failing_map_module, cpp):
    """A configured FailingMap; its mode is reset after the test."""
    instance = failing_map_module.FailingMap()
    instance.birth("{}")
    yield instance
    cpp.kelm_test.FailingMap.mode = cpp.kelm_test.FailingMap.kFramework


@pytest.fixture
def debug_log():
    """The framework log at level debug for one test (where a caught
    exception's stack trace is written), then back at its level."""
    level = KELM.log_level()
    KELM.set_log_level("debug")
    yield
    KELM.set_log_level(level)


@pytest.fixture
def live_data():
    """The number of KELM::Data objects alive in the process."""
    return ROOT.KELM.Data.LiveInstances
