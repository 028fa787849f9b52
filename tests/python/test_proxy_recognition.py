"""Which ROOT proxies ``process`` takes as a spill: only those that really
hold the class their ``Class_Name()`` names. A look-alike (a proxy of
another class whose ``Class_Name()`` claims one of ours) is refused instead
of having its memory read as that class; genuine proxies, Python subclasses
and C++ subclasses among them, are seeded as before.

The cases run in one child process: before the check, reading a look-alike's
memory could crash, which would take the test session with it. The child
reports each case as it finishes, so a crash names its case."""

import json
import subprocess
import sys
import textwrap

import pytest
import ROOT

CHILD_TIME_LIMIT = 300

# The module's runs are made once, by one module fixture: its tests stay on
# one xdist worker.
pytestmark = pytest.mark.xdist_group("proxy_recognition")
MAP_NAME = "MapCppTrackerPRFullSeed"
LAZY_FAILURE = "Failed to do the lazy conversion"

# Runs every case on the spill read from stdin; prints one JSON line per case:
# {"case": id, "errors": ..., "seeds": seeds of each event}.
_CHILD = textwrap.dedent("""
    import json, sys
    import KELM, ROOT

    ROOT.gInterpreter.Declare('''
        namespace kelm_test {
        struct Other { virtual ~Other() {} double padding[5] = {1, 2, 3, 4, 5}; };
        // A C++ subclass whose KELM::Data part does not start at its address.
        struct DataAfterOther : Other, KELM::Data {};
        }
    ''')

    def claiming(base, name):
        class LookAlike(base):
            def Class_Name(self):
                return name
        return LookAlike

    class PythonData(ROOT.KELM.Data):
        pass

    text = sys.stdin.read()

    def holding_the_spill(data):
        source = KELM.data_from_json(text)  # owns the spill that GetSpill() points into
        spill = ROOT.KELM.Spill(source.GetSpill())
        ROOT.SetOwnership(spill, False)  # the Data owns it from here on
        data.SetSpill(spill)
        return data

    CASES = {
        "Data": lambda: KELM.data_from_json(text),
        "Python subclass of Data": lambda: holding_the_spill(PythonData()),
        "C++ subclass of Data at an offset": lambda: holding_the_spill(ROOT.kelm_test.DataAfterOther()),
        "TVector3 claiming KELM::Data": lambda: claiming(ROOT.TVector3, "KELM::Data")(1, 2, 3),
        "Spill claiming KELM::Data": lambda: claiming(ROOT.KELM.Spill, "KELM::Data")(),
        "ImageData claiming KELM::Data": lambda: claiming(ROOT.KELM.ImageData, "KELM::Data")(),
        "Data claiming KELM::ImageData": lambda: holding_the_spill(claiming(ROOT.KELM.Data, "KELM::ImageData")()),
        "ImageData": lambda: ROOT.KELM.ImageData(),
    }

    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    for case in sys.argv[1:]:
        given = CASES[case]()
        document = json.loads(KELM.data_to_json(seeder.process(given)))
        seeds = [e["sci_fi_event"] and e["sci_fi_event"]["seeds"] for e in document["recon_events"] or []]
        print(json.dumps({"case": case, "errors": document["errors"], "seeds": seeds}), flush=True)
""")

# (case, what the result holds): "seeded" is the spill with the expected
# seeds and no error record; any other text is the start of the one error
# message of an empty spill.
CASES = [
    ("Data", "seeded"),
    ("Python subclass of Data", "seeded"),
    ("C++ subclass of Data at an offset", "seeded"),
    ("TVector3 claiming KELM::Data", LAZY_FAILURE),
    ("Spill claiming KELM::Data", LAZY_FAILURE),
    ("ImageData claiming KELM::Data", LAZY_FAILURE),
    ("Data claiming KELM::ImageData", LAZY_FAILURE),
    ("ImageData", "Attempt to make disallowed conversion between types"),
]


@pytest.fixture(scope="module")
def outcomes(spill):
    """Case -> its printed outcome, and the child's exit status and errors."""
    run = subprocess.run(
        [sys.executable, "-c", _CHILD] + [case for case, _ in CASES],
        input=json.dumps(spill),
        capture_output=True,
        text=True,
        timeout=CHILD_TIME_LIMIT,
    )
    reports = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    return {r["case"]: r for r in reports}, run


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("case, expected", CASES, ids=[case for case, _ in CASES])
def test_proxy_is_taken_only_for_the_class_it_holds(outcomes, case, expected, expected_seeds):
    reports, run = outcomes
    assert case in reports, "the child did not finish this case (exit %d): %s" % (run.returncode, run.stderr[-3000:])
    report = reports[case]
    if expected == "seeded":
        assert report["errors"] == {}
        assert report["seeds"] == expected_seeds
    else:
        messages = report["errors"][MAP_NAME]
        assert len(messages) == 1 and messages[0].startswith(expected)
        assert report["seeds"] == []


ACCEPTED = (
    "KELM::Data, KELM::JobHeaderData, KELM::JobFooterData, KELM::RunHeaderData, KELM::RunFooterData, KELM::ImageData"
)


def _answering(base, answer):
    class Answering(base):
        def Class_Name(self):
            return answer()

    return Answering()


def _no_name():
    raise RuntimeError("no name today")


class _Uncopyable(dict):
    """A dict whose copy fails: it iterates its own way and its keys() raises."""

    def keys(self):
        raise ValueError("no keys today")

    def __iter__(self):
        raise ValueError("no keys today")


# Input that unwraps to nothing: (id, input factory, the reason after
# "Failed to do the lazy conversion: "). The location stays the one of the
# lazy conversion.
UNWRAPPED_TO_NOTHING = [
    (
        "null Data proxy",
        lambda: ROOT.bind_object(ROOT.nullptr, "KELM::Data"),
        "the KELM::Data proxy holds a null pointer",
    ),
    (
        "null ImageData proxy",
        lambda: ROOT.bind_object(ROOT.nullptr, "KELM::ImageData"),
        "the KELM::ImageData proxy holds a null pointer",
    ),
    ("Spill proxy", lambda: ROOT.KELM.Spill(), "the proxy holds a KELM::Spill, none of " + ACCEPTED),
    ("TVector3 proxy", lambda: ROOT.TVector3(1, 2, 3), "the proxy holds a TVector3, none of " + ACCEPTED),
    (
        "Data proxy whose Class_Name fails",
        lambda: _answering(ROOT.KELM.Data, _no_name),
        'the proxy holds a KELM::Data but its Class_Name() did not answer "KELM::Data"',
    ),
    (
        "Data proxy naming another class",
        lambda: _answering(ROOT.KELM.Data, lambda: "KELM::Spill"),
        'the proxy holds a KELM::Data but its Class_Name() did not answer "KELM::Data"',
    ),
    ("dict that cannot be copied", lambda: _Uncopyable(spill_number=1), "the dict could not be copied"),
]


@pytest.mark.parametrize(
    "make, reason", [case[1:] for case in UNWRAPPED_TO_NOTHING], ids=[case[0] for case in UNWRAPPED_TO_NOTHING]
)
def test_lazy_conversion_failure_says_why(seeding_map, spill_json, make, reason):
    document = spill_json(seeding_map.process(make()))
    assert document["errors"] == {MAP_NAME: [LAZY_FAILURE + ": " + reason + " (at PyObjectWrapper::unwrap_pyobject)"]}
