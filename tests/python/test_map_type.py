"""The Python type of the map: construction and destruction, the
``can_convert`` attribute, argument parsing, error mapping, docstrings and
the module."""

import gc
import json
import pydoc
import subprocess
import sys

import _MapCppTrackerPRFullSeed as extension
import pytest

import KELM
from KELM import MapCppTrackerPRFullSeed

NOT_INITIALISED = "self was not initialised properly"

METHOD_CALLS = {
    "birth": lambda instance: instance.birth("{}"),
    "death": lambda instance: instance.death(),
    "process": lambda instance: instance.process({}),
}


# The docstrings a map type gets when its module is made without its own.
DEFAULT_DOCSTRINGS = {
    "class": "Class for processing the KELM data.\n\n  def __init__(self)\n    Initialise the class\n",
    "birth": (
        "Initialise the mapper based on datacards\n\n - datacards: string representation of the control variables\n"
    ),
    "death": "Deinitialise the mapper ready for the next run\n",
    "process": (
        "Process the data\n\n - data: a KELM::Data event, either in json, string or KELM\n native representation.\n"
    ),
}


def docstrings(map_type):
    return {"class": map_type.__doc__, **{name: getattr(map_type, name).__doc__ for name in METHOD_CALLS}}


def test_module_and_type_names_and_docstrings():
    assert extension.__doc__ == "Please import the class directly from the KELM module."
    assert [name for name in vars(extension) if not name.startswith("__")] == ["MapCppTrackerPRFullSeed"]
    assert MapCppTrackerPRFullSeed is extension.MapCppTrackerPRFullSeed
    assert MapCppTrackerPRFullSeed.__module__ == "_MapCppTrackerPRFullSeed"
    assert MapCppTrackerPRFullSeed.__name__ == "MapCppTrackerPRFullSeed"
    assert docstrings(MapCppTrackerPRFullSeed) == DEFAULT_DOCSTRINGS


# A map type whose module is made with docstrings of its own for the class
# and death, none for birth and process.
_DOCUMENTED_MAP = r"""
#include "binding/PyWrapMapBase.hh"
namespace kelm_test {
struct DocumentedMap : KELM::MapCppTrackerPRFullSeed {};
PyObject* make_documented_map_module() {
  return KELM::PyWrapMapBase<DocumentedMap>::PyWrapMapBaseModInit("DocumentedMap", "A map of the tests.\n", "",
                                                                  "Ends the run.\n", "");
}
}
"""


def test_a_map_module_made_with_docstrings_shows_them_on_its_type_only(cpp):
    assert cpp.gInterpreter.Declare(_DOCUMENTED_MAP)
    documented = cpp.kelm_test.make_documented_map_module().DocumentedMap
    expected = {**DEFAULT_DOCSTRINGS, "class": "A map of the tests.\n", "death": "Ends the run.\n"}
    assert docstrings(documented) == expected
    # Each map type has its own texts: the seeding map's are untouched.
    assert docstrings(MapCppTrackerPRFullSeed) == DEFAULT_DOCSTRINGS
    assert "A map of the tests." in pydoc.render_doc(documented)


@pytest.mark.parametrize("method", sorted(METHOD_CALLS))
def test_instance_without_init_refuses_every_method(method):
    instance = MapCppTrackerPRFullSeed.__new__(MapCppTrackerPRFullSeed)
    with pytest.raises(ValueError, match=NOT_INITIALISED):
        METHOD_CALLS[method](instance)


def test_instance_without_init_has_no_can_convert_and_is_destroyed_safely(failing_map_module, cpp):
    made = cpp.kelm_test.FailingMap.made
    instance = failing_map_module.FailingMap.__new__(failing_map_module.FailingMap)
    with pytest.raises(AttributeError):
        _ = instance.can_convert
    del instance
    gc.collect()
    assert cpp.kelm_test.FailingMap.made == made


def test_each_instance_owns_one_map_deleted_with_it(failing_map_module, cpp):
    alive = cpp.kelm_test.FailingMap.alive
    instance = failing_map_module.FailingMap()
    assert cpp.kelm_test.FailingMap.alive == alive + 1
    del instance
    gc.collect()
    assert cpp.kelm_test.FailingMap.alive == alive


# Cycles through can_convert: the instance itself, a list holding it, and
# a Python subclass's own attribute pointing back.
CYCLES = [
    ("itself", lambda instance: setattr(instance, "can_convert", instance)),
    ("a list", lambda instance: setattr(instance, "can_convert", [instance])),
    ("a bound method", lambda instance: setattr(instance, "can_convert", instance.death)),
]


@pytest.mark.parametrize("close", [case[1] for case in CYCLES], ids=[case[0] for case in CYCLES])
def test_instance_in_a_cycle_through_can_convert_is_collected(failing_map_module, cpp, close):
    gc.collect()
    alive = cpp.kelm_test.FailingMap.alive
    for _ in range(100):
        close(failing_map_module.FailingMap())
    assert cpp.kelm_test.FailingMap.alive == alive + 100
    gc.collect()
    assert cpp.kelm_test.FailingMap.alive == alive


def test_second_init_keeps_the_map_and_can_convert(failing_map_module, cpp):
    instance = failing_map_module.FailingMap()
    made = cpp.kelm_test.FailingMap.made
    instance.can_convert = False
    instance.__init__()
    assert cpp.kelm_test.FailingMap.made == made
    assert instance.can_convert is False


def test_can_convert_is_true_settable_and_deletable():
    instance = MapCppTrackerPRFullSeed()
    assert instance.can_convert is True
    marker = object()
    instance.can_convert = marker
    assert instance.can_convert is marker
    del instance.can_convert
    with pytest.raises(AttributeError):
        _ = instance.can_convert
    with pytest.raises(AttributeError):
        del instance.can_convert
    del instance
    gc.collect()


BAD_CALLS = [
    ("birth without argument", lambda m: m.birth()),
    ("birth with an int", lambda m: m.birth(1)),
    ("birth with two texts", lambda m: m.birth("{}", "{}")),
    ("birth with an unknown keyword", lambda m: m.birth(config="{}")),
    ("birth by position and keyword", lambda m: m.birth("{}", datacards="{}")),
    ("process without argument", lambda m: m.process()),
    ("process with two arguments", lambda m: m.process({}, {})),
    ("process with an unknown keyword", lambda m: m.process(spill={})),
]


@pytest.mark.parametrize("call", [case[1] for case in BAD_CALLS], ids=[case[0] for case in BAD_CALLS])
def test_argument_errors_raise_type_error(seeding_map, call):
    with pytest.raises(TypeError):
        call(seeding_map)


def test_keyword_arguments_and_ignored_death_arguments(spill, spill_json, seeds_of, expected_seeds):
    instance = MapCppTrackerPRFullSeed()
    assert instance.birth(datacards="{}") is None
    assert seeds_of(spill_json(instance.process(data=spill))) == expected_seeds
    assert instance.death(1, reason="end of run") is None


# Configurations that are refused, and the message: birth's ValueError
# begins with it (and names the place), resolved_configuration's is it.
REFUSED_CONFIGURATIONS = {
    "not a list": ('{"trackers": 5}', "Bad configuration: trackers: expected a list"),
    "a typo of trackers": ('{"tracker": []}', "unknown configuration key 'tracker': did you mean 'trackers'?"),
    "a misspelt entry key": (
        '{"trackers": [{"tracker_number": 0, "seed_distance": 1100, "axial_feild": 3}]}',
        "Bad configuration: trackers/0: unknown key 'axial_feild' (did you mean 'axial_field'?); "
        "an entry of trackers holds only 'tracker_number', 'seed_distance', 'axial_field'",
    ),
    "a negative seed distance": (
        '{"trackers": [{"tracker_number": 0, "seed_distance": -1100, "axial_field": 3}]}',
        "Bad configuration: trackers/0/seed_distance: expected a positive number",
    ),
}


@pytest.mark.parametrize("config, message", REFUSED_CONFIGURATIONS.values(), ids=REFUSED_CONFIGURATIONS)
def test_failing_birth_raises_value_error_with_the_message(cpp, config, message):
    # birth configures only when the globals do not exist yet.
    cpp.KELM.GlobalsManager.DeleteGlobals()
    try:
        with pytest.raises(ValueError) as birth:
            MapCppTrackerPRFullSeed().birth(config)
        assert str(birth.value).startswith(message)
        assert KELM.configuration() is None
        with pytest.raises(ValueError) as resolving:
            KELM.resolved_configuration(config)
        assert str(resolving.value) == message
    finally:
        cpp.KELM.GlobalsManager.DeleteGlobals()
        MapCppTrackerPRFullSeed().birth("{}")


def test_python_subclass_can_be_made_and_used(spill, spill_json, seeds_of, expected_seeds):
    class Traced(MapCppTrackerPRFullSeed):
        """A subclass with its own state and __init__."""

        def __init__(self):
            super().__init__()
            self.calls = 0

        def process(self, data):
            self.calls += 1
            return super().process(data)

    instance = Traced()
    instance.birth("{}")
    assert seeds_of(spill_json(instance.process(spill))) == expected_seeds
    assert instance.calls == 1 and instance.can_convert is True


# Run in a process of their own: the globals are process-wide.
_RECONFIGURE = """
import json, KELM
seeder = KELM.MapCppTrackerPRFullSeed()
before = KELM.configuration()
seeder.birth('{"trackers": [{"tracker_number": 4, "seed_distance": 900.0, "axial_field": 2.0}]}')
first = json.loads(KELM.configuration())
seeder.birth('{"trackers": [{"tracker_number": 5, "seed_distance": 800.0, "axial_field": 1.0}]}')
kept = json.loads(KELM.configuration())
KELM.reset_configuration()
dropped = KELM.configuration()
seeder.birth("{}")
print(json.dumps([before, first, kept, dropped, json.loads(KELM.configuration())]))
"""


@pytest.mark.fresh_interpreter
def test_second_birth_keeps_the_first_configuration_until_it_is_reset():
    run = subprocess.run([sys.executable, "-c", _RECONFIGURE], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    before, first, kept, dropped, fresh = json.loads(run.stdout.splitlines()[-1])
    tracker_4 = {
        "helical_jacobian": "convention",
        "trackers": [{"tracker_number": 4, "seed_distance": 900.0, "axial_field": 2.0}],
    }
    assert before is None and dropped is None
    assert first == kept == tracker_4
    assert [t["tracker_number"] for t in fresh["trackers"]] == [0, 1]


@pytest.mark.parametrize(
    "first",
    ["", "from KELM import _chunks", "import ROOT"],
    ids=["first-use", "after-the-native-seeding", "after-ROOT"],
)
def test_units_are_known_in_a_fresh_process_whatever_came_first(first):
    code = f"{first}\nimport KELM\nprint(KELM.Units.kTesla, KELM.Units.kSpeedOfLight)"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["0.001", "299.792458"]
