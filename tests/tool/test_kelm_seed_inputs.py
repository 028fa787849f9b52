"""Inputs and outputs as they come: gzip-compressed JSON lines, files that
hold no spills, and the provenance that goes with spill files from
``generate`` through seeding to ``validate``."""

import gzip
import json
import subprocess

import pytest
from toolrun import MODULE_COMMAND, finish, kelm_seed, leftovers, one_line, start

EXIT_USAGE, EXIT_SPILL_ERRORS, EXIT_FAILED = 2, 3, 1
SPILLS = 60


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("inputs")


@pytest.fixture(scope="module")
def generated(folder):
    path = folder / "run.jsonl"
    kelm_seed("generate", "-o", path, "--spills", SPILLS, "--seed", 5, "-q")
    return path


@pytest.fixture(scope="module")
def seeded(generated):
    """The generated spills seeded, as bytes: what every way in must give."""
    out = generated.with_name("seeded.jsonl")
    kelm_seed(generated, "-o", out, "-q")
    return out.read_bytes()


def compressed_copy(source, path):
    path.write_bytes(gzip.compress(source.read_bytes()))
    return path


# Ways a compressed input comes in: (the command line, what goes to standard input).
COMPRESSED_INPUTS = {
    "named .jsonl.gz": lambda gz, out: ([compressed_copy(gz, gz.with_name("in.jsonl.gz")), "-o", out], None),
    "named .jsonl": lambda gz, out: ([compressed_copy(gz, gz.with_name("in.jsonl")), "-o", out], None),
    "standard input": lambda gz, out: (["-", "-o", out], gzip.compress(gz.read_bytes())),
}


@pytest.mark.parametrize("way", COMPRESSED_INPUTS)
def test_a_compressed_input_is_read_by_its_first_bytes(tmp_path, generated, seeded, way):
    source = tmp_path / "spills.jsonl"
    source.write_bytes(generated.read_bytes())
    out = tmp_path / "out.jsonl"
    args, stdin = COMPRESSED_INPUTS[way](source, out)
    process = subprocess.run(
        [*MODULE_COMMAND, *map(str, args), "-q"], input=stdin, capture_output=True, timeout=300, check=False
    )
    assert process.returncode == 0, process.stderr.decode()
    assert out.read_bytes() == seeded


def test_a_compressed_output_is_gzip_and_reads_back(tmp_path, generated, seeded):
    out, again = tmp_path / "out.jsonl.gz", tmp_path / "again.jsonl"
    result = kelm_seed(generated, "-o", out, "-q")
    assert result.stderr == ""
    assert out.read_bytes()[:2] == b"\x1f\x8b"
    assert gzip.decompress(out.read_bytes()) == seeded
    # Written under a temporary name like any output, and read back as input.
    assert leftovers(tmp_path) == []
    kelm_seed(out, "-o", again, "-q")
    assert again.read_bytes() == seeded


def test_generate_writes_a_compressed_run_with_its_truth_beside(tmp_path):
    out = tmp_path / "run.jsonl.gz"
    kelm_seed("generate", "-o", out, "--spills", 5, "-q")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.jsonl.gz", "run.provenance.json", "run.truth.jsonl"]
    assert len(gzip.decompress(out.read_bytes()).splitlines()) == 5


# Where the compressed data breaks off: (fraction of the file kept, exit code).
CUTS = {"in the first chunk": (0.02, EXIT_USAGE), "after some chunks": (0.7, EXIT_FAILED)}


@pytest.mark.parametrize("cut", CUTS)
def test_compressed_data_cut_short_is_one_line(tmp_path, generated, cut):
    fraction, code = CUTS[cut]
    whole = gzip.compress(generated.read_bytes() * 4)
    source, out = tmp_path / "cut.jsonl.gz", tmp_path / "out.jsonl"
    source.write_bytes(whole[: int(len(whole) * fraction)])
    result = kelm_seed(source, "-o", out, "-q", expect=code)
    line = one_line(result.stderr)
    assert line.startswith(f"kelm-seed: cannot read {source}: the compressed data is cut short"), line
    assert not out.exists() and leftovers(tmp_path) == []
    if code == EXIT_FAILED:
        # What was read before the break is kept, as after any failure that keeps it.
        kept = (tmp_path / "out.jsonl.partial").read_text().splitlines()
        assert 0 < len(kept) < 4 * SPILLS
        assert line.endswith(f"spills kept in {out}.partial")


# Inputs that hold no spills: (their bytes from the generated run, a word of what they look like).
NOT_SPILLS = {
    "truth file": (lambda run: run.with_name("run.truth.jsonl").read_bytes(), "truth file"),
    "CSV": (lambda run: b"run,spill,x\n1,1,0.5\n1,2,0.25\n", "CSV"),
    "plain text": (lambda run: b"notes from the shift\nnothing seen\n", "plain text"),
    "binary": (lambda run: bytes(range(256)) * 64, "binary"),
    "indented JSON": (lambda run: json.dumps(json.loads(run.read_text().splitlines()[1]), indent=1).encode(), "JSON"),
    "compressed truth file": (lambda run: gzip.compress(run.with_name("run.truth.jsonl").read_bytes()), "truth file"),
}


@pytest.mark.parametrize("from_stdin", [False, True], ids=["file", "standard input"])
@pytest.mark.parametrize("name", NOT_SPILLS)
def test_an_input_of_no_spills_is_refused_with_what_it_looks_like(tmp_path, generated, name, from_stdin):
    make, word = NOT_SPILLS[name]
    source, out = tmp_path / "input.jsonl", tmp_path / "out.jsonl"
    source.write_bytes(make(generated))
    args = ["-", "-o", out] if from_stdin else [source, "-o", out]
    with open(source, "rb") as stdin:
        result = finish(start(args, stdin=stdin), expect=EXIT_USAGE)
    line = one_line(result.stderr)
    shown = "<stdin>" if from_stdin else str(source)
    assert line.startswith(f"kelm-seed: cannot seed {shown}: it looks like ") and word in line, line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["input.jsonl"]


def test_spills_with_broken_first_lines_still_get_error_records(tmp_path, generated):
    lines = generated.read_text().splitlines()
    broken = [line[: len(line) // 2] for line in lines[:12]]
    source, out = tmp_path / "broken.jsonl", tmp_path / "out.jsonl"
    source.write_text("\n".join(["this is not json {", *broken, *lines[12:]]) + "\n")
    kelm_seed(source, "-o", out, "-q", expect=EXIT_SPILL_ERRORS)
    docs = [json.loads(line) for line in out.read_text().splitlines()]
    assert len(docs) == len(lines) + 1
    assert all(doc["errors"] for doc in docs[:13]) and not any(doc.get("errors") for doc in docs[13:])
