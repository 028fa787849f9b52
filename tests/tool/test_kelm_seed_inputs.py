"""Inputs and outputs as they come: gzip-compressed JSON lines, files that
hold no spills, and the provenance that goes with spill files from
``generate`` through seeding to ``validate``."""

import contextlib
import gzip
import json
import os
import random
import signal
import subprocess
import threading
import zlib

import pytest
from toolrun import MODULE_COMMAND, TIME_LIMIT, finish, kelm_seed, leftovers, one_line, start

from KELM.io.compression import GZIP_WINDOW_BITS

EXIT_USAGE, EXIT_SPILL_ERRORS, EXIT_FAILED, EXIT_TERMINATED = 2, 3, 1, 143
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


# Where the compressed data breaks off: (bytes of the file kept, as a share
# of it or as a count from its end; exit code). The input is long enough
# that --jobs 4 starts its workers before any of these cuts.
CUTS = {
    "in the first chunk": (0.01, EXIT_USAGE),
    "in the middle": (0.5, EXIT_FAILED),
    "in its last 4 bytes": (-4, EXIT_FAILED),
}
CUT_INPUT_REPEATS = 70


@pytest.mark.parametrize("jobs", [1, 4])
@pytest.mark.parametrize("cut", CUTS)
def test_compressed_data_cut_short_keeps_every_whole_line_before_the_cut(tmp_path, generated, seeded, cut, jobs):
    at, code = CUTS[cut]
    whole = gzip.compress(generated.read_bytes() * CUT_INPUT_REPEATS)
    kept_bytes = whole[:at] if at < 0 else whole[: int(len(whole) * at)]
    source, out = tmp_path / "cut.jsonl.gz", tmp_path / "out.jsonl"
    source.write_bytes(kept_bytes)
    result = kelm_seed(source, "-o", out, "-q", "--jobs", jobs, expect=code)
    line = one_line(result.stderr)
    assert line.startswith(f"kelm-seed: cannot read {source}: the compressed data is cut short"), line
    assert not out.exists() and leftovers(tmp_path) == []
    if code == EXIT_FAILED:
        whole_lines = zlib.decompressobj(GZIP_WINDOW_BITS).decompress(kept_bytes).count(b"\n")
        expected = (seeded * CUT_INPUT_REPEATS).splitlines(keepends=True)[:whole_lines]
        assert (tmp_path / "out.jsonl.partial").read_bytes() == b"".join(expected)
        assert line.endswith(f"; {whole_lines} spills kept in {out}.partial")


# Blank lines of spaces and tabs, which compress less than newlines alone:
# a gzip member of them follows another into the FIFO until the run reads
# no more, or this many have gone (gigabytes of text, which a run that
# looks for a stop only between spills takes many seconds to read).
BLANK_BLOCK_LINES = 1 << 16
BLANK_MEMBERS_AT_MOST = 2000
# Compressed bytes written past the spills before the run counts as reading
# the blank lines: more than a pipe holds.
READING_BLANKS_BYTES = 1 << 20


def test_a_signal_stops_a_compressed_stream_of_blank_lines(tmp_path, generated):
    spills = generated.read_bytes().splitlines(keepends=True)[:20]
    random_blanks = random.Random(3)
    blanks = b"".join(
        bytes(random_blanks.choice(b" \t") for _ in range(random_blanks.randrange(40))) + b"\n"
        for _ in range(BLANK_BLOCK_LINES)
    )
    member = gzip.compress(blanks)
    fifo, out = tmp_path / "spills.fifo", tmp_path / "out.jsonl"
    os.mkfifo(fifo)
    reading, written_to_the_end = threading.Event(), threading.Event()

    def write():
        with contextlib.suppress(BrokenPipeError), open(fifo, "wb") as stream:
            stream.write(gzip.compress(b"".join(spills)))
            for count in range(BLANK_MEMBERS_AT_MOST):
                stream.write(member)
                if count * len(member) > READING_BLANKS_BYTES:
                    reading.set()
            written_to_the_end.set()
        reading.set()

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    run = start([fifo, "-o", out, "-q"])
    try:
        assert reading.wait(TIME_LIMIT)
        os.kill(run.pid, signal.SIGTERM)
        result = finish(run, expect=EXIT_TERMINATED)
    finally:
        if run.poll() is None:
            run.kill()
        writer.join(TIME_LIMIT)
    # Stopped in the blank lines, before the spills read were seeded.
    assert not written_to_the_end.is_set(), "the run read the whole stream"
    assert (
        result.stderr.strip().splitlines()[-1]
        == f"kelm-seed: interrupted by SIGTERM: 0 spills seeded, kept in {out}.partial"
    )
    assert (tmp_path / "out.jsonl.partial").read_bytes() == b""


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
