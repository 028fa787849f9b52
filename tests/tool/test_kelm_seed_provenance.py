"""The provenance of spill files: what ``generate`` records beside its
spills, what seeding carries from its inputs into its output (beside JSON
lines, inside a ROOT file), and ``validate`` refusing the truth of another
run."""

import json
import re
import subprocess

import pytest
from toolrun import MODULE_COMMAND, kelm_seed, leftovers, one_line

EXIT_USAGE = 2
RUN_MEMBERS = ("run_number", "seed", "spills", "trackers", "generator", "simulation")
SPILLS = 40


def generate(path, *options):
    kelm_seed("generate", "-o", path, "--spills", SPILLS, "-q", *options)
    return path


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("provenance")


@pytest.fixture(scope="module")
def generated(folder):
    return generate(folder / "run.jsonl", "--seed", 3, "--run", 4)


def sidecar(path):
    """The provenance file of the seeded spill file ``path``."""
    return path.with_name(f"{path.name}.provenance.json")


def run_sidecar(path):
    """The provenance file of the generated run whose spills are ``path``."""
    name = path.name.removesuffix(".gz").removesuffix(".jsonl").removesuffix(".root")
    return path.with_name(f"{name}.provenance.json")


def root_provenance(path):
    import ROOT

    root_file = ROOT.TFile.Open(str(path))
    try:
        return json.loads(str(root_file.Get("provenance").GetTitle()))
    finally:
        root_file.Close()


def truth_header(spills):
    return json.loads(spills.with_name(spills.name.split(".")[0] + ".truth.jsonl").read_text().splitlines()[0])


@pytest.mark.parametrize("suffix", [".jsonl", ".jsonl.gz", ".root"])
def test_generate_records_its_run_as_its_truth_header_does(tmp_path, suffix):
    spills = generate(tmp_path / f"run{suffix}", "--seed", 9, "--run", 12)
    document = json.loads(run_sidecar(spills).read_text())
    header = truth_header(spills)
    assert document["generated"] == [{member: header[member] for member in RUN_MEMBERS}]
    assert (header["run_number"], header["seed"], header["spills"]) == (12, 9, SPILLS)
    assert document["command_line"][:2] == ["kelm-seed", "generate"]


# Outputs of a seeding run and where their provenance is.
OUTPUTS = {
    "JSON lines": ("out.jsonl", lambda out: json.loads(sidecar(out).read_text())),
    "compressed JSON lines": ("out.jsonl.gz", lambda out: json.loads(sidecar(out).read_text())),
    "ROOT file": ("out.root", root_provenance),
}


@pytest.mark.parametrize("kind", OUTPUTS)
def test_seeding_carries_the_inputs_provenance_into_its_output(tmp_path, generated, kind):
    name, read = OUTPUTS[kind]
    out = tmp_path / name
    kelm_seed(generated, "-o", out, "-q")
    document = read(out)
    generator = json.loads(run_sidecar(generated).read_text())
    assert document["generated"] == generator["generated"]
    assert document["inputs"] == [{"path": str(generated), "provenance": generator}]
    assert document["configuration"]["trackers"] == generator["generated"][0]["trackers"]
    assert document["command_line"] == ["kelm-seed", str(generated), "-o", str(out), "-q"]
    assert {"kelm", "python", "root"} <= set(document["versions"])
    # Written beside the output and renamed into place with it.
    assert leftovers(tmp_path) == []


def test_provenance_goes_on_through_a_second_seeding(tmp_path, generated):
    first, second = tmp_path / "first.root", tmp_path / "second.jsonl"
    kelm_seed(generated, "-o", first, "-q")
    kelm_seed(first, "-o", second, "-q")
    document = json.loads(sidecar(second).read_text())
    assert document["generated"] == json.loads(run_sidecar(generated).read_text())["generated"]
    assert document["inputs"][0]["provenance"] == root_provenance(first)


def test_spills_of_unknown_origin_have_no_generated_run(tmp_path, generated):
    out = tmp_path / "out.jsonl"
    with open(generated, "rb") as stdin:
        subprocess.run([*MODULE_COMMAND, "-", "-o", str(out), "-q"], stdin=stdin, check=True, timeout=300)
    document = json.loads(sidecar(out).read_text())
    assert document["generated"] == [] and document["inputs"] == [{"path": "<stdin>", "provenance": None}]


def linked_folder(tmp_path):
    """(a folder, a link to it)."""
    (tmp_path / "a").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "a")
    return tmp_path / "a", tmp_path / "link"


# Outputs beside a generated run, straight or through a link to its folder:
# (the output's name, reached by the link): each keeps its own provenance.
OUTPUTS_BESIDE_A_RUN = {
    "compressed, beside it": ("run.jsonl.gz", False),
    "compressed, through a link to its folder": ("run.jsonl.gz", True),
    "ROOT, through a link to its folder": ("run.root", True),
}


@pytest.mark.parametrize("name", OUTPUTS_BESIDE_A_RUN)
def test_an_output_beside_its_input_leaves_the_inputs_provenance_alone(tmp_path, name):
    output_name, through_link = OUTPUTS_BESIDE_A_RUN[name]
    folder, link = linked_folder(tmp_path)
    spills = generate(folder / "run.jsonl")
    before = run_sidecar(spills).read_bytes()
    out = (link if through_link else folder) / output_name
    kelm_seed(spills, "-o", out, "-q")
    assert run_sidecar(spills).read_bytes() == before
    if output_name.endswith(".gz"):
        assert json.loads(sidecar(out).read_text())["inputs"][0]["provenance"] == json.loads(before)


def test_an_output_whose_provenance_is_one_of_its_inputs_is_refused_through_a_link(tmp_path):
    folder, link = linked_folder(tmp_path)
    # The run of a.jsonl.jsonl keeps its provenance in a.jsonl.provenance.json,
    # the name of the provenance of an output a.jsonl.
    spills = generate(folder / "a.jsonl.jsonl")
    before = run_sidecar(spills).read_bytes()
    result = kelm_seed(spills, "-o", link / "a.jsonl", expect=EXIT_USAGE)
    assert "would replace that of" in one_line(result.stderr)
    assert run_sidecar(spills).read_bytes() == before and not (folder / "a.jsonl").exists()


def test_outputs_that_differ_by_suffix_each_validate_against_their_own_truth(tmp_path, generated):
    other = generate(tmp_path / "other.jsonl", "--seed", 8, "--run", 5)
    out = tmp_path / "out.jsonl"
    kelm_seed(generated, "-o", out, "-q")
    kelm_seed(other, "-o", tmp_path / "out.jsonl.gz", "-q")
    kelm_seed("validate", out, generated.with_name("run.truth.jsonl"))
    refused = kelm_seed("validate", out, other.with_name("other.truth.jsonl"), expect=EXIT_USAGE)
    assert one_line(refused.stderr).endswith("not the same generated run")


def test_a_damaged_provenance_is_one_line(tmp_path, generated):
    spills = tmp_path / "run.jsonl"
    spills.write_bytes(generated.read_bytes())
    run_sidecar(spills).write_text('{"format": "kelm-seed provenance", "version": 1, "generated": [{"run_number": 1}]}')
    result = kelm_seed(spills, "-o", tmp_path / "out.jsonl", expect=EXIT_USAGE)
    assert one_line(result.stderr).startswith(f"kelm-seed: cannot read {run_sidecar(spills)}: generated: ")
    assert not (tmp_path / "out.jsonl").exists()


@pytest.fixture(scope="module")
def seeded(folder, generated):
    """The generated run seeded to each kind of output."""
    outputs = {name: folder / f"seeded{name}" for name in (".jsonl", ".jsonl.gz", ".root")}
    for out in outputs.values():
        kelm_seed(generated, "-o", out, "-q")
    return outputs


@pytest.fixture(scope="module")
def other_truths(folder):
    """Truth files of runs that are not the generated one, by what differs."""
    config = folder / "other-field.json"
    trackers = [{"tracker_number": number, "seed_distance": 1100.0, "axial_field": 2.0} for number in (0, 1)]
    config.write_text(json.dumps({"trackers": trackers}))
    made = {
        "seed": ("--seed", 4, "--run", 4),
        "run number": ("--seed", 3, "--run", 5),
        "trackers": ("--seed", 3, "--run", 4, "--config", config),
    }
    return {what: generate(folder / f"other-{n}.jsonl", *options) for n, (what, options) in enumerate(made.items())}


@pytest.mark.parametrize("differs", ["seed", "run number", "trackers"])
@pytest.mark.parametrize("suffix", [".jsonl", ".jsonl.gz", ".root"])
def test_validate_refuses_the_truth_of_another_run(seeded, other_truths, suffix, differs):
    truth = str(other_truths[differs]).replace(".jsonl", ".truth.jsonl")
    result = kelm_seed("validate", seeded[suffix], truth, expect=EXIT_USAGE)
    line = one_line(result.stderr)
    assert line.startswith(f"kelm-seed: {seeded[suffix]} holds the spills of run 4 (seed 3, {SPILLS} spills)"), line
    assert truth in line and result.stdout == ""


@pytest.mark.parametrize("suffix", [".jsonl", ".jsonl.gz", ".root"])
def test_validate_takes_the_truth_of_the_same_run(seeded, generated, suffix):
    result = kelm_seed("validate", seeded[suffix], generated.with_name("run.truth.jsonl"))
    assert result.stderr == ""
    assert re.search(r"^seeds without truth +0$", result.stdout, re.MULTILINE), result.stdout


def test_validate_fails_when_most_seeds_match_no_truth(tmp_path):
    # Spills of unknown origin (read from standard input), compared with the
    # truth of a shorter run: only the first spills have their truth.
    long_run, short_run = generate(tmp_path / "long.jsonl", "--seed", 8), tmp_path / "short.jsonl"
    kelm_seed("generate", "-o", short_run, "--spills", SPILLS // 4, "--seed", 8, "-q")
    out = tmp_path / "seeded.jsonl"
    with open(long_run, "rb") as stdin:
        subprocess.run([*MODULE_COMMAND, "-", "-o", str(out), "-q"], stdin=stdin, check=True, timeout=300)
    result = kelm_seed("validate", out, tmp_path / "short.truth.jsonl", expect=EXIT_USAGE)
    line = one_line(result.stderr)
    assert f"seeds of {out} match no track of {tmp_path / 'short.truth.jsonl'}" in line, line
    unmatched, seeds = (int(word) for word in line.split()[1:5:3])
    assert seeds / 2 < unmatched < seeds
    # The report is still there to look at.
    assert "seeds without truth" in result.stdout
