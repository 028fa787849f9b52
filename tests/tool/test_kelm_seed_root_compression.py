"""kelm-seed --root-compression: a ROOT output of every compression setting
holds the same spills and rows, read back spill by spill by the tool and
as trees by uproot, written in this process and assembled from the parts
of workers; settings that are not one are refused before any work."""

import json
import random

import awkward as ak
import pytest
import uproot
from toolrun import documents, kelm_seed, one_line, root_documents

from KELM import rootfile
from KELM.tool import EXIT_SPILL_ERRORS, EXIT_USAGE

# Each setting, and how uproot names the compression of a branch it wrote.
SETTINGS = {
    "zlib:1": "ZLIB(1)",
    "zlib:9": "ZLIB(9)",
    "lzma:1": "LZMA(1)",
    "lz4:1": "LZ4(1)",
    "zstd:1": "ZSTD(1)",
    "zstd:9": "ZSTD(9)",
    "none": "None",
}
# Enough spills that --jobs 2 seeds them in workers, each into a part.
SPILLS = 2100


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    path = tmp_path_factory.mktemp("root_compression") / "generated.jsonl"
    kelm_seed("generate", "-o", path, "--spills", SPILLS, "--seed", 11)
    return path


@pytest.fixture(scope="module")
def seeded(generated):
    """The generated spills seeded into JSON lines."""
    path = generated.with_name("seeded.jsonl")
    kelm_seed(generated, "-o", path)
    return path


def flat_rows(path):
    """The seeds and spills trees of a file, as text (NaN equals NaN), and
    the compression of every branch as uproot names it."""
    with uproot.open(path) as root_file:
        rows = {tree: repr(ak.to_list(root_file[tree].arrays())) for tree in ("seeds", "spills")}
        kinds = {str(branch.compression) for tree in ("seeds", "spills") for branch in root_file[tree].branches}
    return rows, kinds


@pytest.fixture(scope="module")
def default_rows(generated):
    path = generated.with_name("default.root")
    kelm_seed(generated, "-o", path)
    return flat_rows(path)


@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("setting", list(SETTINGS))
def test_every_setting_holds_the_same_spills_and_rows(tmp_path, generated, seeded, default_rows, setting, jobs):
    out = tmp_path / "seeded.root"
    kelm_seed(generated, "-o", out, "--root-compression", setting, "--jobs", jobs)
    rows, kinds = flat_rows(out)
    assert kinds == {SETTINGS[setting]}
    assert rows == default_rows[0]
    # Read back spill by spill, the file gives the JSON lines again.
    again = tmp_path / "again.jsonl"
    kelm_seed(out, "-o", again)
    assert again.read_bytes() == seeded.read_bytes()


def test_the_default_is_the_default_setting(default_rows):
    assert default_rows[1] == {SETTINGS[rootfile.DEFAULT_COMPRESSION]}


def test_the_writer_of_the_python_api_takes_the_setting(tmp_path, seeded):
    import KELM

    out = tmp_path / "api.root"
    with rootfile.RootWriter(out, "{}", compression="lz4:1") as writer:
        for doc in documents(seeded)[:20]:
            writer.write(KELM.data_from_json(json.dumps(doc)))
    assert flat_rows(out)[1] == {"LZ4(1)"}
    assert root_documents(out) == documents(seeded)[:20]


@pytest.mark.parametrize("setting", ["gzip:1", "zlib", "zlib:0", "zstd:10", "zlib:1:2", "ZLIB:1", ""])
def test_a_setting_that_is_none_is_refused(tmp_path, generated, setting):
    out = tmp_path / "seeded.root"
    result = kelm_seed(generated, "-o", out, f"--root-compression={setting}", expect=EXIT_USAGE)
    assert result.stderr.splitlines()[-1] == (
        "kelm-seed seed: error: argument --root-compression: expected ALGORITHM:LEVEL "
        f"(zlib, lzma, lz4, zstd; level 1 to 9) or none, not {setting!r}"
    )
    with pytest.raises(ValueError, match="expected ALGORITHM:LEVEL"):
        rootfile.compression_setting(setting)
    assert not out.exists()


def test_the_setting_applies_to_a_root_output_only(tmp_path, generated):
    out = tmp_path / "seeded.jsonl"
    result = kelm_seed(generated, "-o", out, "--root-compression", "zstd:1", expect=EXIT_USAGE)
    assert one_line(result.stderr) == "kelm-seed: --root-compression applies to a ROOT output (-o FILE.root)"


@pytest.mark.parametrize("setting", ["zlib:1", "lzma:1", "lz4:1"])
def test_a_damaged_entry_of_a_checked_compression_is_a_spill_with_an_error_record(tmp_path, generated, setting):
    path = tmp_path / "seeded.root"
    kelm_seed(generated, "-o", path, "-n", 200, "--root-compression", setting, "-q")
    damaged = bytearray(path.read_bytes())
    rng = random.Random(3)
    # Bytes of the baskets, between the file's header and its keys at the end.
    for _ in range(50):
        damaged[rng.randrange(1000, int(len(damaged) * 0.7))] ^= 0xFF
    path.write_bytes(bytes(damaged))
    out = tmp_path / "out.jsonl"
    kelm_seed(path, "-o", out, "-q", expect=EXIT_SPILL_ERRORS)
    docs = documents(out)
    assert len(docs) == 200
    assert 0 < sum(bool(doc["errors"]) for doc in docs) < 200
