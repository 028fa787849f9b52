"""Reading the files RootWriter writes as a physicist would, without our
code: uproot into numpy and awkward arrays, RDataFrame and TTree::Draw in a
Python process that never imports KELM, the seeds joined to the truth of
their tracks, the full ``kelm`` tree through the dictionary that the library
folder's rootmap announces, a file of the flat trees only, which ROOT
opens without a word, and files of the earlier layout of the seeds tree
read as the documents say."""

import re
from pathlib import Path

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
    "track_list",
    "track_event",
    "track_index",
    "seed_flags",
]
ARRAY_COLUMNS = {"state": (5,), "covariance": (5, 5), "sigma": (5,)}
HELICAL = 1


@pytest.fixture(params=["all", "flat"])
def any_run_file(request):
    """The file of every tree, and the file of the flat trees only: their
    flat trees read the same."""
    return request.getfixturevalue({"all": "run_file", "flat": "flat_run_file"}[request.param])


def expected_column(expected_seeds, name):
    return np.array([row[name] for row in expected_seeds])


def assert_same_values(actual, expected, what):
    assert np.asarray(actual).shape == np.asarray(expected).shape, what
    assert np.array_equal(np.asarray(actual, dtype=float), np.asarray(expected, dtype=float), equal_nan=True), what


def test_uproot_reads_every_seed_column_as_process_made_it(any_run_file, expected_seeds):
    with uproot.open(any_run_file) as f:
        seeds = f["seeds"].arrays(library="np")
    assert sorted(seeds) == sorted(SCALAR_COLUMNS + list(ARRAY_COLUMNS))
    for name in SCALAR_COLUMNS:
        assert_same_values(seeds[name], expected_column(expected_seeds, name), name)
    for name, shape in ARRAY_COLUMNS.items():
        assert seeds[name].shape == (len(expected_seeds),) + shape, name
        assert_same_values(seeds[name], expected_column(expected_seeds, name), name)


def test_uproot_gives_awkward_records_with_regular_state_and_covariance(run_file, expected_seeds):
    with uproot.open(run_file) as f:
        seeds = f["seeds"].arrays(["track_model", "state", "covariance"])
    assert str(seeds.type.content) == "{track_model: int32, state: 5 * float64, covariance: 5 * 5 * float64}"
    helical = seeds[seeds.track_model == HELICAL]
    for name in ("state", "covariance"):
        expected = [row[name] for row in expected_seeds if row["track_model"] == HELICAL]
        assert_same_values(ak.to_numpy(helical[name]), expected, f"helical {name}")
        assert not np.isnan(ak.to_numpy(helical[name])).any(), name


def test_uproot_reads_the_spill_rows_and_the_provenance(any_run_file, documents):
    with uproot.open(any_run_file) as f:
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


# RDataFrame gives a fixed-size array of arrays as one RVec of its entries,
# row after row: covariance[i][j] is covariance[5 * i + j] there.
RDATAFRAME_COLUMNS = """
    import json, sys
    import ROOT
    frame = ROOT.RDataFrame("seeds", sys.argv[1])
    columns = {name: str(frame.GetColumnType(name)) for name in ("covariance", "track_list")}
    helical = frame.Filter("track_list == 1").Define("px_variance", "covariance[5 * 1 + 1]")
    print(json.dumps({"columns": columns,
                      "px_variance": list(helical.Take["double"]("px_variance").GetValue()),
                      "track_list": list(frame.Take["int"]("track_list").GetValue())}))
"""


@pytest.mark.fresh_interpreter
def test_rdataframe_without_kelm_reads_the_covariance_and_the_track_list(flat_run_file, expected_seeds, reader):
    result = reader(RDATAFRAME_COLUMNS, flat_run_file)
    assert result["columns"] == {"covariance": "ROOT::VecOps::RVec<Double_t>", "track_list": "Int_t"}
    assert result["track_list"] == [row["track_list"] for row in expected_seeds]
    assert result["px_variance"] == [row["covariance"][1][1] for row in expected_seeds if row["track_list"] == 1]


TREE_DRAW = """
    import json, sys
    import ROOT
    f = ROOT.TFile.Open(sys.argv[1])
    tree = f.Get("seeds")
    drawn = {}
    for expression, selection in [("state[0]", ""), ("state[4]", "track_model == 1"), ("sigma[3]", ""),
                                  ("covariance[1][1]", ""), ("covariance[0][3]", "track_list == 0")]:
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
        "covariance[1][1]": [row["covariance"][1][1] for row in expected_seeds],
        "covariance[0][3]": [row["covariance"][0][3] for row in expected_seeds if row["track_list"] == 0],
    }
    for expression, expected in cases.items():
        assert drawn[expression] == expected, expression
        assert not np.isnan(drawn[expression]).any(), expression


def test_seeds_join_the_truth_of_their_tracks_by_the_track_list_words(flat_run_file, truth_records):
    with uproot.open(flat_run_file) as f:
        seeds = f["seeds"].arrays(library="np")
    truth = {
        (r["run_number"], r["spill_number"], r["event"], KELM.TrackList[r["track_list"]], r["track_index"]): r
        for r in truth_records
    }
    keys = zip(*(seeds[name].tolist() for name in ("run", "spill", "track_event", "track_list", "track_index")))
    matched = [truth.get(key) for key in keys]
    assert all(matched) and len(matched) == len(truth), "every seed has its own true track, and every track a seed"
    assert [KELM.TrackList[r["track_list"]] for r in matched] == seeds["track_model"].tolist()
    assert [r["tracker_number"] for r in matched] == seeds["tracker"].tolist()
    assert {KELM.TrackList(code).name for code in seeds["track_list"]} == {"helical_tracks", "straight_tracks"}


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


def test_seed_arrays_match_the_seeds_tree_in_names_shapes_and_types(any_run_file, seeded):
    arrays = KELM.seed_arrays(seeded)
    with uproot.open(any_run_file) as f:
        seeds = f["seeds"].arrays(library="np")
    assert sorted(arrays) == sorted(seeds)
    for name, values in seeds.items():
        assert arrays[name].dtype == values.dtype.newbyteorder("="), name
        assert_same_values(arrays[name], values, name)


OPEN_WITHOUT_KELM = """
    import json, sys
    import ROOT
    f = ROOT.TFile.Open(sys.argv[1])
    print(json.dumps(sorted({key.GetName() for key in f.GetListOfKeys()})))
"""


@pytest.mark.fresh_interpreter
def test_a_file_of_the_flat_trees_opens_without_dictionary_warnings(run_file, flat_run_file, reader):
    full_keys, full_warnings = reader(OPEN_WITHOUT_KELM, run_file, with_stderr=True)
    flat_keys, flat_warnings = reader(OPEN_WITHOUT_KELM, flat_run_file, with_stderr=True)
    assert "no dictionary for class KELM::Data" in full_warnings
    assert "no dictionary" not in flat_warnings
    assert "kelm" in full_keys
    assert flat_keys == ["configuration", "kelm_version", "root_version", "seeds", "spills"]


ROOT_FILES_DOC = Path(__file__).resolve().parents[2] / "docs" / "root-files.md"
# The code of the document that reads the seeds of files of either layout.
EITHER_LAYOUT = re.compile(r"Analysis code that reads files of both:\n\n```python\n(.*?)```", re.S)
# The 0.1.0 layout: track_type numbered 0 helical, 1 straight.
TRACK_TYPE_OF_LIST = {1: 0, 0: 1, -1: -1}


def test_the_documented_reading_of_files_of_either_layout_gives_the_current_columns(tmp_path, run_file):
    with uproot.open(run_file) as f:
        current = f["seeds"].arrays(library="np")
    earlier = {name: values for name, values in current.items() if name != "track_list"}
    earlier["track_type"] = np.array([TRACK_TYPE_OF_LIST[code] for code in current["track_list"]], dtype=np.int32)
    earlier["covariance"] = current["covariance"].reshape(-1, 25)
    earlier["flags"] = earlier.pop("seed_flags")
    earlier_file = tmp_path / "written-by-0.1.0.root"
    with uproot.recreate(earlier_file) as f:
        tree = f.mktree("seeds", {name: np.dtype((values.dtype, values.shape[1:])) for name, values in earlier.items()})
        tree.extend(earlier)
    code = EITHER_LAYOUT.search(ROOT_FILES_DOC.read_text(encoding="utf-8"))[1]
    for path in (earlier_file, run_file):
        scope = {"uproot": uproot, "np": np, "path": str(path)}
        exec(code, scope)
        assert sorted(scope["seeds"]) == sorted(current), path
        for name, values in current.items():
            assert_same_values(scope["seeds"][name], values, f"{path}: {name}")


def documented_branches(tree):
    """Branch -> title, from the table of ``tree`` in docs/root-files.md."""
    text = ROOT_FILES_DOC.read_text(encoding="utf-8")
    section = text.split(f"## `{tree}`", 1)[1].split("\n## ", 1)[0]
    rows = [line.split("|")[1:-1] for line in section.splitlines() if line.startswith("| `")]
    return {cells[0].strip().strip("`"): cells[3].strip() for cells in rows}


@pytest.mark.parametrize("tree", ["seeds", "spills"])
def test_every_branch_has_the_documented_title_of_its_content_and_units(any_run_file, tree):
    documented = documented_branches(tree)
    with uproot.open(any_run_file) as f:
        titles = {branch.name: branch.title for branch in f[tree].branches}
    assert titles == documented
