"""KELM.read_seeds and KELM.read_truth over every file that holds seeds or
truths: the same rows in the same order from JSON lines (plain and
gzip), ROOT files (every tree, or the flat trees only) and kept datasets of
parts, as awkward records, numpy arrays and pandas frames alike; the seeds
as the map made them (against the columns that the spill documents give,
worked out without our reader); the truth joined to its seeds; and the
documented recipe that reads kept datasets with dask.bag, uproot and
RDataFrame, run as a script, in input order."""

import gzip
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import awkward as ak
import numpy as np
import pandas as pd
import pytest

import KELM
from KELM.arrays import SEED_COLUMN_NAMES
from KELM.io.formats import SpillFileError

CHECKOUT = Path(__file__).resolve().parents[2]
TIME_LIMIT = 300
# Two generated runs, seeded one after the other: a dataset of their parts
# holds parts of both, whose order shows.
RUNS = {
    "a.jsonl": ("--run", "7", "--seed", "3", "--spills", "150"),
    "b.jsonl": ("--run", "8", "--seed", "4", "--spills", "90"),
}
FORMS = ["out.jsonl", "out.jsonl.gz", "out.root", "flat.root", "out.jsonl.parts", "out.root.parts"]
ARRAY_COLUMNS = {"state": (5,), "covariance": (5, 5), "sigma": (5,)}


def kelm_seed(folder, *args):
    result = subprocess.run(
        [sys.executable, "-m", "KELM.seed", *args],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=TIME_LIMIT,
    )
    assert result.returncode == 0, result.stderr
    return result


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """The seeds of two generated runs in every form, and their truth."""
    folder = tmp_path_factory.mktemp("forms")
    for name, options in RUNS.items():
        kelm_seed(folder, "generate", "-o", name, "-q", *options)
    inputs = list(RUNS)
    kelm_seed(folder, *inputs, "-o", "out.jsonl", "-q")
    with open(folder / "out.jsonl", "rb") as plain, gzip.open(folder / "out.jsonl.gz", "wb") as packed:
        shutil.copyfileobj(plain, packed)
    kelm_seed(folder, *inputs, "-o", "out.root", "-q")
    kelm_seed(folder, *inputs, "-o", "flat.root", "--trees", "flat", "-q")
    for dataset in ("out.jsonl", "out.root"):
        kelm_seed(folder, *inputs, "-o", f"parts-{dataset}", "--jobs", "3", "--keep-parts", "-q")
        (folder / f"parts-{dataset}.parts").rename(folder / f"{dataset}.parts")
    return folder


@pytest.fixture(scope="module")
def expected(folder, rows_of_documents):
    """The seed columns of the seeded spills' documents, by the tests' own
    reading of the JSON."""
    KELM.MapCppTrackerPRFullSeed().birth("{}")
    documents = [json.loads(line) for line in (folder / "out.jsonl").read_text().splitlines() if line.strip()]
    rows = rows_of_documents(documents)
    # In the order of the seeds tree's branches.
    return {name: np.array([row[name] for row in rows]) for name in SEED_COLUMN_NAMES}


def assert_same_columns(actual, expected, what):
    assert list(actual) == list(expected), what
    for name, column in expected.items():
        assert actual[name].shape == column.shape, (what, name)
        assert np.array_equal(actual[name], column, equal_nan=True), (what, name)


@pytest.mark.parametrize("form", FORMS)
def test_every_form_gives_the_seeds_the_map_made_in_input_order(folder, expected, form):
    seeds = KELM.read_seeds(folder / form, library="np")
    assert_same_columns(seeds, expected, form)
    assert {name: seeds[name].dtype.kind for name in seeds} == {
        name: "f" if name in ARRAY_COLUMNS else "i" for name in expected
    }
    # Both runs, the first one's seeds first.
    assert list(dict.fromkeys(seeds["run"].tolist())) == [7, 8]


def test_a_dataset_reads_as_its_parts_in_manifest_order(folder):
    manifest = json.loads((folder / "out.root.parts" / "manifest.json").read_text())
    listed = [str(folder / "out.root.parts" / part["file"]) for part in manifest["parts"]]
    assert len(listed) > 1, "the dataset should hold several parts"
    assert KELM.parts(folder / "out.root.parts") == listed
    whole = KELM.read_seeds(folder / "out.root", library="np")
    assert_same_columns(KELM.read_seeds(listed, library="np"), whole, "the parts as a list")
    # The parts in another order give other rows: the order is the manifest's.
    reversed_rows = KELM.read_seeds(listed[::-1], library="np")
    assert not np.array_equal(reversed_rows["run"], whole["run"])


def test_the_libraries_give_the_same_rows(folder):
    columns = KELM.read_seeds(folder / "out.root", library="np")
    records = KELM.read_seeds(folder / "out.root")
    frame = KELM.read_seeds(folder / "out.root", library="pd")
    assert isinstance(records, ak.Array) and isinstance(frame, pd.DataFrame)
    assert str(records.type.content) == str(ak.zip(columns, depth_limit=1).type.content)
    assert records.fields == list(columns)
    assert len(records) == len(frame) == len(columns["run"])
    for name, column in columns.items():
        assert np.array_equal(ak.to_numpy(records[name]), column, equal_nan=True), name
        if column.ndim == 1:
            assert np.array_equal(frame[name].to_numpy(), column), name
    assert all(pd.api.types.is_numeric_dtype(dtype) for dtype in frame.dtypes)
    assert np.array_equal(frame["covariance_1_2"], columns["covariance"][:, 1, 2], equal_nan=True)
    assert np.array_equal(frame["state_4"], columns["state"][:, 4], equal_nan=True)
    assert [name for name in frame.columns if name.startswith("covariance_")][:6] == [
        "covariance_0_0",
        "covariance_0_1",
        "covariance_0_2",
        "covariance_0_3",
        "covariance_0_4",
        "covariance_1_0",
    ]


def test_a_filter_keeps_the_rows_it_is_true_for_in_every_form(folder):
    def helical(seeds):
        return seeds["track_model"] == KELM.TrackModel.helical

    whole = KELM.read_seeds(folder / "out.jsonl", library="np")
    kept = {name: column[helical(whole)] for name, column in whole.items()}
    for form in ("out.jsonl", "out.root.parts"):
        assert_same_columns(KELM.read_seeds(folder / form, library="np", filter=helical), kept, form)
    assert len(KELM.read_seeds(folder / "out.root", library="pd", filter=helical)) == len(kept["run"])


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"library": "pandas"}, "library must be one of 'ak', 'np', 'pd', not 'pandas'"),
        ({"filter": lambda seeds: seeds["run"]}, "filter must give one True or False per row"),
        ({"filter": lambda seeds: (seeds["run"] == 7)[:3]}, "filter must give one True or False per row"),
    ],
)
def test_a_wrong_library_or_filter_is_refused(folder, kwargs, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        KELM.read_seeds(folder / "out.root", **kwargs)


def test_files_that_hold_no_seeds_are_refused_with_one_line(folder, tmp_path):
    with pytest.raises(SpillFileError, match="looks like the truth file"):
        KELM.read_seeds(folder / "a.truth.jsonl")
    broken = tmp_path / "broken.jsonl"
    lines = (folder / "out.jsonl").read_text().splitlines()
    broken.write_text("\n".join([lines[0], '{"daq_event_type": "physics_event", "recon_', lines[1]]) + "\n")
    with pytest.raises(ValueError, match=r"broken.jsonl:2: not a spill"):
        KELM.read_seeds(broken)
    with pytest.raises(ValueError, match="is not a dataset of parts"):
        KELM.parts(tmp_path)


def test_a_dataset_of_a_run_cut_short_is_read_only_when_asked(folder, tmp_path):
    cut = tmp_path / "cut.root.parts"
    shutil.copytree(folder / "out.root.parts", cut)
    manifest = json.loads((cut / "manifest.json").read_text())
    manifest["complete"] = False
    manifest["missing"] = [manifest["parts"].pop()]
    (cut / "manifest.json").write_text(json.dumps(manifest))
    with pytest.raises(ValueError, match=r"a run cut short \(1 pieces missing"):
        KELM.read_seeds(cut)
    held = KELM.parts(cut, partial=True)
    assert [part.rsplit("/", 1)[1] for part in held] == [part["file"] for part in manifest["parts"]]
    assert len(KELM.read_seeds(held, library="np")["run"]) < len(KELM.read_seeds(folder / "out.root")["run"])


def test_the_truth_table_joins_its_seeds_by_the_track_key(folder):
    truths = [folder / name.replace(".jsonl", ".truth.jsonl") for name in RUNS]
    records = [json.loads(line) for path in truths for line in path.read_text().splitlines()[1:]]
    truth = KELM.read_truth(truths, library="np")
    assert len(truth["run"]) == len(records)
    assert truth["run"].tolist() == [record["run_number"] for record in records]
    assert truth["track_list"].tolist() == [KELM.TrackList[record["track_list"]] for record in records]
    helical = truth["track_list"] == KELM.TrackList.helical_tracks
    assert np.isnan(truth["state"][~helical, 4]).all() and np.isnan(truth["helix_radius"][~helical]).all()
    assert np.isnan(truth["line_dx_dz"][helical]).all() and set(truth["charge"][helical].tolist()) == {-1, 1}
    assert (truth["charge"][~helical] == 0).all()

    seeds = KELM.read_seeds(folder / "out.root", library="pd")
    frame = KELM.read_truth(truths, library="pd")
    joined = seeds.merge(frame, on=list(KELM.reading.TRACK_KEY), suffixes=("", "_true"), validate="one_to_one")
    assert len(joined) == len(seeds) == len(frame)
    assert (joined["tracker"] == joined["tracker_true"]).all()
    # A seed lies from its truth by about its own error.
    pulls = (joined["state_1"] - joined["state_1_true"]) / joined["sigma_1"]
    assert 0.3 < pulls.std() < 5

    records_ak = KELM.read_truth(truths[0], filter=lambda t: t["charge"] == 1)
    assert set(ak.to_list(records_ak["charge"])) == {1}
    assert records_ak.fields == list(truth)


# The recipe of docs/kelm-seed.md that reads kept datasets with the usual tools.
RECIPE = re.compile(r"`python read_parts.py`:\n\n```python\n(.*?)```", re.S)
# Appended to the recipe: what each tool read, in its order.
RECIPE_ORDERS = """
if __name__ == "__main__":
    import awkward
    rows = frame.AsNumpy(["run", "spill", "event"])
    print(json.dumps({
        "dask.bag": [[spill["run_number"], spill["spill_number"]] for spill in spills],
        "uproot": [awkward.to_list(seeds[name]) for name in ("run", "spill", "event")],
        "RDataFrame": [rows[name].tolist() for name in ("run", "spill", "event")],
    }))
"""


@pytest.mark.fresh_interpreter
def test_the_documented_dataset_recipe_runs_as_a_script_and_reads_in_input_order(folder):
    recipe = RECIPE.search((CHECKOUT / "docs" / "kelm-seed.md").read_text(encoding="utf-8")).group(1)
    (folder / "read_parts.py").write_text(recipe + RECIPE_ORDERS)
    result = subprocess.run(
        [sys.executable, "-W", "ignore", "read_parts.py"],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=TIME_LIMIT,
    )
    assert result.returncode == 0, result.stderr
    *shown, orders = result.stdout.splitlines()
    read = json.loads(orders)
    documents = [json.loads(line) for line in (folder / "out.jsonl").read_text().splitlines() if line.strip()]
    assert read["dask.bag"] == [[document["run_number"], document["spill_number"]] for document in documents]
    seeds = KELM.read_seeds(folder / "out.root", library="np")
    in_order = [seeds[name].tolist() for name in ("run", "spill", "event")]
    assert read["uproot"] == in_order
    assert read["RDataFrame"] == in_order
    assert shown == [
        f"{len(documents)} spills, the first of run 7 spill {documents[0]['spill_number']}",
        f"{len(seeds['run'])} seeds; {len(seeds['run'])} through RDataFrame",
    ]
