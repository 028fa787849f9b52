"""Outputs built from parts, end to end: whichever executor seeds a run
(forked workers, a LocalCluster, a scheduler of its own on loopback reached
by its address or its scheduler file, spills shipped through the client),
the output is what --jobs 1 writes: the same bytes of JSON lines (once
decompressed, for a .jsonl.gz output), the same ROOT file spill by spill,
row by row of its flat trees and in its records, and the same provenance.
Kept, the parts are a dataset that reads as the output."""

import gzip
import json
from pathlib import Path

import pytest
from toolrun import Cluster, kelm_seed, leftovers, root_documents, side_by_side, summary

from KELM.tool import EXIT_SPILL_ERRORS, EXIT_USAGE

# Enough spills that forked workers are started (2,000), with lines no map
# can read first, in the middle and last.
SPILLS = 4200
BROKEN_LINES = {0: "this is not json {", 1500: '{"run_number": 9, "spill_number": 4, "recon_events": [}', -1: "[1, 2]"}
CLUSTER_WORKERS = 3
# Runs at a time: each starts workers.
AT_ONCE = 4

MODES = {
    "--jobs 4": lambda cluster: ["--jobs", 4],
    "local:3": lambda cluster: ["--dask", "local:3"],
    "scheduler": lambda cluster: ["--dask", cluster.address],
    "scheduler file": lambda cluster: ["--dask", cluster.scheduler_file],
    "--dask-ship": lambda cluster: ["--dask", cluster.address, "--dask-ship"],
}
# (mode, input, output suffix); ROOT input is read by entry ranges where
# the workers read their own input, and is not shipped.
CASES = [
    *(
        (mode, "jsonl", suffix)
        for mode in ("--jobs 4", "local:3", "scheduler", "--dask-ship")
        for suffix in (".jsonl", ".root")
    ),
    ("scheduler file", "jsonl", ".jsonl"),
    *((mode, "jsonl", ".jsonl.gz") for mode in ("--jobs 4", "scheduler")),
    *((mode, "root", ".jsonl") for mode in ("--jobs 4", "scheduler")),
]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("parts")


@pytest.fixture(scope="module")
def mixed(folder):
    """SPILLS generated spills with BROKEN_LINES among them."""
    path = folder / "mixed.jsonl"
    kelm_seed("generate", "-o", path, "--spills", SPILLS, "--seed", 8, "-q")
    lines = path.read_text().splitlines()
    for position, line in BROKEN_LINES.items():
        lines.insert(position if position >= 0 else len(lines), line)
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture(scope="module")
def references(folder, mixed):
    """{(input, suffix): (input path, output of --jobs 1, its finished run)}:
    the mixed input seeded to both outputs, and its ROOT output seeded
    again as ROOT input."""
    outputs = {suffix: folder / f"reference{suffix}" for suffix in (".jsonl", ".root")}
    runs = side_by_side({suffix: [mixed, "-o", out, "--jobs", 1] for suffix, out in outputs.items()}, AT_ONCE)
    done = {("jsonl", suffix): (mixed, out, runs[suffix]) for suffix, out in outputs.items()}
    root, again = outputs[".root"], folder / "reference-of-root.jsonl"
    done["root", ".jsonl"] = (root, again, kelm_seed(root, "-o", again, "--jobs", 1, expect=None))
    return done


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    started = Cluster(tmp_path_factory.mktemp("cluster") / "cluster", 3, CLUSTER_WORKERS)
    try:
        yield started
    finally:
        started.close()


@pytest.fixture(scope="module")
def runs(tmp_path_factory, references, cluster):
    """(folder, output, finished run) of each case of CASES, run side by side."""
    outputs = {case: tmp_path_factory.mktemp("case") / f"out{case[2]}" for case in CASES}
    arguments = {
        (mode, source, suffix): [
            references[source, suffix.removesuffix(".gz")][0],
            "-o",
            outputs[mode, source, suffix],
            *MODES[mode](cluster),
        ]
        for mode, source, suffix in CASES
    }
    finished = side_by_side(arguments, AT_ONCE)
    return {case: (out.parent, out, finished[case]) for case, out in outputs.items()}


def lasting(document):
    """A provenance (parsed) without what differs from run to run (its date
    and command line)."""
    return {key: value for key, value in document.items() if key not in ("date", "command_line")}


def root_tables(path):
    """What a ROOT output holds: its spills as documents, the rows of its
    flat trees and its records (NaN compares equal as text)."""
    import awkward
    import uproot

    with uproot.open(path) as root_file:
        flat = {tree: json.dumps(awkward.to_list(root_file[tree].arrays())) for tree in ("spills", "seeds")}
        records = {name: root_file[name].member("fTitle") for name in ("configuration", "kelm_version", "root_version")}
        records["provenance"] = lasting(json.loads(root_file["provenance"].member("fTitle")))
    return root_documents(path), flat, records


def sidecar(output):
    """The provenance file beside the JSON lines ``output``."""
    return output.parent / (output.name + ".provenance.json")


@pytest.mark.xdist_group("parts_runs")
@pytest.mark.parametrize("case", CASES, ids=lambda case: f"{case[0]}, {case[1]} to {case[2]}")
def test_every_executor_writes_what_one_process_writes(runs, references, case):
    _, source, suffix = case
    case_folder, out, result = runs[case]
    # A compressed output holds what the reference of JSON lines holds.
    _, reference, reference_run = references[source, suffix.removesuffix(".gz")]
    assert result.returncode == reference_run.returncode == EXIT_SPILL_ERRORS, result.stderr
    written = []
    if suffix == ".root":
        assert root_tables(out) == root_tables(reference)
    else:
        read = gzip.decompress if suffix == ".jsonl.gz" else bytes
        assert read(out.read_bytes()) == reference.read_bytes()
        assert lasting(json.loads(sidecar(out).read_text())) == lasting(json.loads(sidecar(reference).read_text()))
        written.append(sidecar(out).name)
    unlike = {"time": None, "seeded by": None}
    assert {**summary(result.stdout), **unlike} == {**summary(reference_run.stdout), **unlike}
    # One line per broken spill, naming where it was read; nothing else.
    assert result.stderr == reference_run.stderr
    assert len(result.stderr.splitlines()) == len(BROKEN_LINES)
    # No part, and no folder of them, is left.
    assert sorted(path.name for path in case_folder.iterdir()) == sorted([out.name, *written])


def part_files(dataset):
    return sorted(dataset.glob("part-*"))


@pytest.mark.xdist_group("kept_parts")
@pytest.mark.parametrize(
    "suffix, workers",
    [
        (".jsonl", ["--jobs", 4]),
        (".root", ["--jobs", 4]),
        (".jsonl", ["--dask", "local:2"]),
        (".jsonl.gz", ["--jobs", 4]),
    ],
    ids=["JSON lines, --jobs 4", "ROOT, --jobs 4", "JSON lines, local:2", "compressed, --jobs 4"],
)
def test_kept_parts_are_a_dataset_that_reads_as_the_output(tmp_path, mixed, references, suffix, workers):
    _, reference, reference_run = references["jsonl", suffix.removesuffix(".gz")]
    out = tmp_path / f"out{suffix}"
    result = kelm_seed(mixed, "-o", out, "--keep-parts", *workers, expect=EXIT_SPILL_ERRORS)
    dataset = Path(f"{out}.parts")
    spills = int(summary(reference_run.stdout)["spills read"])
    assert f"wrote {spills} spills to {dataset}" in result.stdout
    assert sorted(path.name for path in tmp_path.iterdir()) == [dataset.name]

    manifest = json.loads((dataset / "manifest.json").read_text())
    files = part_files(dataset)
    assert len(files) > 1 and [part["file"] for part in manifest["parts"]] == [path.name for path in files]
    assert sorted(path.name for path in dataset.iterdir()) == sorted(["manifest.json", *(p.name for p in files)])
    assert (manifest["kind"], manifest["complete"], manifest["missing"]) == (suffix.removesuffix(".gz"), True, [])
    assert all(path.name.endswith(suffix) for path in files)
    # The run's provenance, which the output would have recorded.
    reference_provenance = json.loads(sidecar(references["jsonl", ".jsonl"][1]).read_text())
    assert lasting(manifest["provenance"]) == lasting(reference_provenance)
    assert manifest["spills"] == sum(part["spills"] for part in manifest["parts"]) == spills
    # The parts follow each other through the input.
    lines = [part["read from"].split(" lines ")[1].split("-") for part in manifest["parts"]]
    assert [int(first) for first, _ in lines] == [1] + [int(last) + 1 for _, last in lines[:-1]]
    if suffix != ".root":
        # What dask.bag.read_text or cat (zcat) reads, in the order of the names.
        read = gzip.decompress if suffix == ".jsonl.gz" else bytes
        assert b"".join(read(path.read_bytes()) for path in files) == reference.read_bytes()
        return
    import awkward
    import ROOT
    import uproot

    seeds = uproot.concatenate([f"{path}:seeds" for path in files])
    with uproot.open(reference) as whole:
        assert json.dumps(awkward.to_list(seeds)) == json.dumps(awkward.to_list(whole["seeds"].arrays()))
    chain = ROOT.RDataFrame("spills", [str(path) for path in files])
    assert chain.Count().GetValue() == spills
    assert [doc for path in files for doc in root_documents(path)] == root_documents(reference)


@pytest.mark.xdist_group("kept_parts")
def test_a_kept_dataset_replaces_an_earlier_one_and_nothing_else(tmp_path, mixed):
    out = tmp_path / "out.jsonl"
    for count in (30, 60):
        kelm_seed(mixed, "-o", out, "--keep-parts", "-n", count, "-q", expect=None)
    manifest = json.loads((tmp_path / "out.jsonl.parts" / "manifest.json").read_text())
    assert manifest["spills"] == 60
    assert sorted(path.name for path in tmp_path.iterdir()) == ["out.jsonl.parts"]

    foreign = tmp_path / "other.jsonl.parts"
    foreign.mkdir()
    (foreign / "notes.txt").write_text("mine")
    result = kelm_seed(mixed, "-o", tmp_path / "other.jsonl", "--keep-parts", expect=EXIT_USAGE)
    assert (
        result.stderr
        == f"kelm-seed: cannot write {foreign}: it exists and is not a dataset of parts written by kelm-seed\n"
    )
    assert [path.name for path in foreign.iterdir()] == ["notes.txt"]
    assert leftovers(tmp_path) == []


@pytest.mark.xdist_group("kept_parts")
def test_a_compressed_input_is_read_here_and_seeded_by_workers_as_by_one_process(tmp_path, mixed):
    # A gzip stream is read from its start only: its lines go to the
    # workers in chunks, and the output is the same.
    compressed = tmp_path / "mixed.jsonl.gz"
    compressed.write_bytes(gzip.compress(mixed.read_bytes()))
    outputs = {jobs: tmp_path / f"out-{jobs}.jsonl" for jobs in (1, 4)}
    finished = side_by_side({jobs: [compressed, "-o", out, "--jobs", jobs] for jobs, out in outputs.items()}, 2)
    assert finished[1].returncode == finished[4].returncode == EXIT_SPILL_ERRORS
    assert outputs[4].read_bytes() == outputs[1].read_bytes()
    assert finished[4].stderr == finished[1].stderr
    assert len(finished[4].stderr.splitlines()) == len(BROKEN_LINES)


@pytest.mark.xdist_group("kept_parts")
def test_kept_parts_of_flat_trees_hold_the_flat_trees_and_the_resolved_configuration(tmp_path, mixed, references):
    import awkward
    import uproot

    out = tmp_path / "out.root"
    kelm_seed(mixed, "-o", out, "--keep-parts", "--trees", "flat", "--jobs", 4, "-q", expect=EXIT_SPILL_ERRORS)
    files = part_files(Path(f"{out}.parts"))
    reference = references["jsonl", ".root"][1]
    with uproot.open(reference) as whole:
        configuration = whole["configuration"].member("fTitle")
        seeds = json.dumps(awkward.to_list(whole["seeds"].arrays()))
    for path in files:
        with uproot.open(path) as part:
            assert sorted(part.keys(cycle=False)) == sorted(
                ["spills", "seeds", "configuration", "kelm_version", "root_version"]
            )
            assert part["configuration"].member("fTitle") == configuration
    assert json.dumps(awkward.to_list(uproot.concatenate([f"{path}:seeds" for path in files]))) == seeds


# What a run lists or plots besides its output, which the workers' digests
# carry only to a run that shows it.
SHOWN = {
    "listing": lambda folder, jobs: [],
    "plot": lambda folder, jobs: ["-o", folder / f"out-{jobs}.jsonl", "--plot", folder / f"seeds-{jobs}.png"],
}


@pytest.mark.xdist_group("kept_parts")
@pytest.mark.parametrize("shown", SHOWN)
def test_forked_workers_show_the_seeds_one_process_shows(tmp_path, mixed, shown):
    # One after the other: a listing is read from the run only once it ends.
    finished = {
        jobs: kelm_seed(mixed, "--jobs", jobs, *SHOWN[shown](tmp_path, jobs), expect=EXIT_SPILL_ERRORS)
        for jobs in (1, 4)
    }
    assert finished[4].stderr == finished[1].stderr
    before_summary = {jobs: run.stdout.split("summary:\n")[0] for jobs, run in finished.items()}
    unlike = {"time": None, "seeded by": None}
    assert {**summary(finished[4].stdout), **unlike} == {**summary(finished[1].stdout), **unlike}
    if shown == "listing":
        assert before_summary[4] == before_summary[1]
        assert "seed" in before_summary[4]
        return
    for jobs in (1, 4):
        assert f"plotted the seeds to {tmp_path / f'seeds-{jobs}.png'}" in before_summary[jobs]
        assert (tmp_path / f"seeds-{jobs}.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
