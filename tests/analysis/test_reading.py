"""Reading the files RootWriter writes as a physicist would, without our
code: uproot into numpy and awkward arrays, RDataFrame and TTree::Draw in a
Python process that never imports KELM, and the full ``kelm`` tree through
the dictionary that the library folder's rootmap announces."""

import awkward as ak
import numpy as np
import pytest
import uproot

import KELM

SCALAR_COLUMNS = [
    "run",
    "spill",
    "event",
    "tracker",
    "track_model",
    "track_type",
    "track_event",
    "track_index",
    "flags",
]
ARRAY_COLUMNS = {"state": (5,), "covariance": (25,), "sigma": (5,)}
HELICAL = 1


def expected_column(expected_seeds, name):
    return np.array([row[name] for row in expected_seeds])


def assert_same_values(actual, expected, what):
    assert np.asarray(actual).shape == np.asarray(expected).shape, what
    assert np.array_equal(np.asarray(actual, dtype=float), np.asarray(expected, dtype=float), equal_nan=True), what


def test_uproot_reads_every_seed_column_as_process_made_it(run_file, expected_seeds):
    with uproot.open(run_file) as f:
        seeds = f["seeds"].arrays(library="np")
    assert sorted(seeds) == sorted(SCALAR_COLUMNS + list(ARRAY_COLUMNS))
    for name in SCALAR_COLUMNS:
        assert_same_values(seeds[name], expected_column(expected_seeds, name), name)
    for name, shape in ARRAY_COLUMNS.items():
        assert seeds[name].shape == (len(expected_seeds),) + shape, name
        assert_same_values(seeds[name], expected_column(expected_seeds, name), name)


def test_uproot_gives_awkward_records_with_regular_state(run_file, expected_seeds):
    with uproot.open(run_file) as f:
        seeds = f["seeds"].arrays(["track_model", "state"])
    helical = seeds[seeds.track_model == HELICAL]
    expected = [row["state"] for row in expected_seeds if row["track_model"] == HELICAL]
    assert_same_values(ak.to_numpy(helical.state), expected, "helical states")
    assert not np.isnan(ak.to_numpy(helical.state)).any()


def test_uproot_reads_the_spill_rows_and_the_provenance(run_file, documents):
    with uproot.open(run_file) as f:
        spills = f["spills"].arrays(library="np")
        titles = {name: f[name].member("fTitle") for name in ("configuration", "kelm_version", "root_version")}
    assert list(spills["run"]) == [d["run_number"] for d in documents]
    assert list(spills["spill"]) == [d["spill_number"] for d in documents]
    assert list(spills["daq_event_type"]) == [d["daq_event_type"] for d in documents]
    expected_errors = [
        [f"{module}: {message}" for module, messages in sorted(d["errors"].items()) for message in messages]
        for d in documents
    ]
    assert [list(errors) for errors in spills["errors"]] == expected_errors
    assert list(spills["error_count"]) == [len(errors) for errors in expected_errors]
    assert any(expected_errors), "one spill should carry an error record"
    assert titles["configuration"] == KELM.configuration()
    assert titles["kelm_version"] == KELM.__version__
    assert titles["root_version"]


RDATAFRAME = """
    import json, sys
    import ROOT
    frame = ROOT.RDataFrame("seeds", sys.argv[1]).Filter("track_model == 1").Define("x", "state[0]")
    histogram = frame.Histo1D(("x", "x of helical seeds", 40, -200.0, 200.0), "x")
    values = frame.Take["double"]("x")
    print(json.dumps({"values": list(values.GetValue()),
                      "counts": [histogram.GetBinContent(i) for i in range(1, 41)],
                      "entries": histogram.GetEntries()}))
"""


@pytest.mark.fresh_interpreter
def test_rdataframe_without_kelm_histograms_a_state_component(run_file, expected_seeds, reader):
    result = reader(RDATAFRAME, run_file)
    expected = [row["state"][0] for row in expected_seeds if row["track_model"] == HELICAL]
    assert result["values"] == expected
    counts, _ = np.histogram(expected, bins=40, range=(-200.0, 200.0))
    assert result["counts"] == list(counts.astype(float))
    assert result["entries"] == len(expected)


TREE_DRAW = """
    import json, sys
    import ROOT
    f = ROOT.TFile.Open(sys.argv[1])
    tree = f.Get("seeds")
    drawn = {}
    for expression, selection in [("state[0]", ""), ("state[4]", "track_model == 1"), ("sigma[3]", "")]:
        n = tree.Draw(expression, selection, "goff")
        drawn[expression] = [tree.GetV1()[i] for i in range(n)]
    print(json.dumps(drawn))
"""


@pytest.mark.fresh_interpreter
def test_tree_draw_without_kelm_gives_the_values_and_no_nan(run_file, expected_seeds, reader):
    drawn = reader(TREE_DRAW, run_file)
    cases = {
        "state[0]": [row["state"][0] for row in expected_seeds],
        "state[4]": [row["state"][4] for row in expected_seeds if row["track_model"] == HELICAL],
        "sigma[3]": [row["sigma"][3] for row in expected_seeds],
    }
    for expression, expected in cases.items():
        assert drawn[expression] == expected, expression
        assert not np.isnan(drawn[expression]).any(), expression


FULL_TREE = """
    import json, sys
    import ROOT
    f = ROOT.TFile.Open(sys.argv[1])
    tree = f.Get("kelm")
    spills = []
    for entry in range(tree.GetEntries()):
        tree.GetEntry(entry)
        spill = tree.data.GetSpill()
        seeds = [[list(seed.getStateVector().GetMatrixArray()[i] for i in range(seed.getStateVector().GetNrows()))
                  for seed in event.GetSciFiEvent().seeds()]
                 for event in spill.GetReconEvents() if event.GetSciFiEvent()]
        spills.append({"run": spill.GetRunNumber(), "spill": spill.GetSpillNumber(), "seeds": seeds})
    print(json.dumps(spills))
"""


def spills_as_stored(documents):
    """The spill documents as the kelm tree gives them back: ROOT stores the
    pointer to a missing event list as an empty list."""
    return [dict(d, recon_events=d["recon_events"] or []) for d in documents]


@pytest.mark.fresh_interpreter
def test_rootmap_on_the_library_path_makes_the_kelm_tree_readable_without_kelm(run_file, documents, reader):
    spills = reader(FULL_TREE, run_file, library_path=KELM.library_path())
    expected = [
        {
            "run": d["run_number"],
            "spill": d["spill_number"],
            "seeds": [
                [seed["state_vector"] for seed in e["sci_fi_event"]["seeds"]]
                for e in d["recon_events"]
                if e["sci_fi_event"]
            ],
        }
        for d in spills_as_stored(documents)
    ]
    assert spills == expected


KELM_READER = """
    import json, sys
    import KELM, ROOT
    f = ROOT.TFile.Open(sys.argv[1])
    tree = f.Get("kelm")
    spills = []
    for entry in range(tree.GetEntries()):
        tree.GetEntry(entry)
        spills.append(json.loads(KELM.data_to_json(tree.data)))
    print(json.dumps(spills))
"""


@pytest.mark.fresh_interpreter
def test_with_kelm_imported_the_kelm_tree_gives_back_the_spills_written(run_file, documents, reader):
    assert reader(KELM_READER, run_file, kelm=True) == spills_as_stored(documents)


def test_seed_arrays_match_the_seeds_tree(run_file, seeded):
    arrays = KELM.seed_arrays(seeded)
    with uproot.open(run_file) as f:
        seeds = f["seeds"].arrays(library="np")
    assert sorted(arrays) == sorted(seeds)
    for name, values in seeds.items():
        shape = values.shape[:1] + (5, 5) if name == "covariance" else values.shape
        assert arrays[name].shape == shape, name
        assert_same_values(arrays[name].reshape(values.shape), values, name)
