"""What a user types and what the tool answers: a command name a typo away
from a real one, a configuration given inline instead of as a file, and
the summary's word on where the spills were seeded."""

import json

import pytest
from toolrun import kelm_seed, side_by_side, summary

from KELM.cli.main import main
from KELM.tool import EXIT_USAGE

# Enough spills for --jobs to start workers (below 2,000 it seeds here).
SPILLS_FOR_WORKERS = 2000


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    spills = tmp_path_factory.mktemp("words") / "run.jsonl"
    kelm_seed("generate", "-o", spills, "--spills", SPILLS_FOR_WORKERS, "--seed", 5, "-q")
    return spills


@pytest.mark.parametrize(
    ("argv", "word", "command"),
    [
        (["valdiate", "seeded.root", "run.truth.jsonl"], "valdiate", "validate"),
        (["-q", "generat", "-o", "run.jsonl"], "generat", "generate"),
        (["sed", "run.jsonl"], "sed", "seed"),
        (["--progress", "valiate"], "valiate", "validate"),
    ],
)
def test_a_command_name_a_typo_away_is_one_line_and_exit_2(tmp_path, monkeypatch, capsys, argv, word, command):
    monkeypatch.chdir(tmp_path)
    assert main(argv) == EXIT_USAGE
    captured = capsys.readouterr()
    assert captured.err == f"kelm-seed: unknown command '{word}': did you mean '{command}'?\n"
    assert captured.out == ""


def test_a_file_named_like_a_typo_is_seeded_and_an_unlike_word_is_read_as_a_file(tmp_path, generated):
    typo_named = tmp_path / "valdiate"
    typo_named.write_bytes(generated.read_bytes()[:20000].rsplit(b"\n", 1)[0] + b"\n")
    seeded = kelm_seed("valdiate", "-o", "out.jsonl", "-q", cwd=tmp_path)
    assert summary(seeded.stdout)["spills read"] == str(typo_named.read_bytes().count(b"\n"))
    unlike = kelm_seed("run8.jsonl", "-o", "out.jsonl", cwd=tmp_path, expect=EXIT_USAGE)
    assert unlike.stderr == "kelm-seed: cannot read run8.jsonl: No such file or directory\n"


def test_a_configuration_given_inline_seeds_as_the_same_file(tmp_path, generated):
    configuration = {
        "helical_jacobian": "derivative",
        "trackers": [
            {"tracker_number": 0, "seed_distance": 900.0, "axial_field": 2.0},
            {"tracker_number": 1, "seed_distance": 1000.0, "axial_field": 3.5},
        ],
    }
    text = json.dumps(configuration)
    (tmp_path / "config.json").write_text(text)
    runs = side_by_side(
        {
            "file": [generated, "-n", 200, "-o", tmp_path / "file.jsonl", "--config", tmp_path / "config.json", "-q"],
            "inline": [generated, "-n", 200, "-o", tmp_path / "inline.jsonl", "--config", text, "-q"],
            "generated": ["generate", "-o", tmp_path / "gen.jsonl", "--spills", 5, "--config", text, "-q"],
        },
        at_once=3,
    )
    assert all(run.returncode == 0 for run in runs.values()), {key: run.stderr for key, run in runs.items()}
    assert (tmp_path / "inline.jsonl").read_bytes() == (tmp_path / "file.jsonl").read_bytes()
    assert "helical Jacobian: derivative" in runs["inline"].stdout
    header = json.loads((tmp_path / "gen.truth.jsonl").read_text().splitlines()[0])
    assert header["trackers"] == sorted(
        ({key: tracker[key] for key in sorted(tracker)} for tracker in configuration["trackers"]),
        key=lambda tracker: tracker["tracker_number"],
    )


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ('{"tracker": []}', "unknown configuration key 'tracker': did you mean 'trackers'?"),
        ('{"trackers": [', "not JSON (Expecting value: line 1 column 15 (char 14))"),
        (
            '{"helical_jacobian": "derivatve"}',
            'helical_jacobian: expected "convention" or "derivative", not "derivatve"',
        ),
    ],
)
def test_a_bad_inline_configuration_is_one_line_naming_it(tmp_path, generated, text, message):
    result = kelm_seed(generated, "-o", tmp_path / "out.jsonl", "--config", text, expect=EXIT_USAGE)
    assert result.stderr == f"kelm-seed: bad configuration (--config text): {message}\n"
    assert not (tmp_path / "out.jsonl").exists()


def test_the_summary_names_where_the_spills_were_seeded(tmp_path, generated):
    runs = side_by_side(
        {
            "one process": [generated, "-o", tmp_path / "one.jsonl", "-q"],
            "workers": [generated, "-o", tmp_path / "jobs.jsonl", "--jobs", 2, "-q"],
            "too few for workers": [generated, "-n", 100, "-o", tmp_path / "few.jsonl", "--jobs", 2, "-q"],
            "dask": [generated, "-o", tmp_path / "dask.jsonl", "--dask", "local:2", "-q"],
        },
        at_once=2,
    )
    said = {key: summary(run.stdout).get("seeded by") for key, run in runs.items()}
    assert said == {
        "one process": "one process",
        "workers": "2 workers (--jobs 2)",
        "too few for workers": "one process",
        "dask": "Dask at local:2 with 2 workers (2 threads)",
    }
