"""The README's examples run as a newcomer runs them, each in its own
process, from a folder that holds the sample spills as the checkout does:
every Python block that is a whole program (it starts with an import), in
README order, must run, and print what the README shows after it; then the
shell commands that read the full ``kelm`` tree without importing KELM.

A README example that raises, crashes or prints other figures is the first
thing a user meets."""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import KELM

CHECKOUT = Path(__file__).resolve().parents[2]
README = CHECKOUT / "README.md"
SAMPLE = CHECKOUT / "examples" / "sample_spills.jsonl"
TIME_LIMIT = 300
# The README's commands that make the files its first Python example reads.
SEEDED_RUN_COMMANDS = [
    ["generate", "-o", "run7.jsonl", "--spills", "300", "--seed", "7", "-q"],
    ["run7.jsonl", "-o", "run7-seeded.root", "-q"],
]

# A fenced Python block, then optionally the output the README shows for it:
# the lines indented by four spaces that follow after one blank line.
PYTHON_BLOCK = re.compile(r"```python\n(.*?)```\n(?:\n((?:    [^\n]*\n)+))?", re.S)
# The indented shell commands that set LD_LIBRARY_PATH and read the kelm tree.
KELM_TREE_COMMANDS = re.compile(r"\n((?:    export LD_LIBRARY_PATH=.*\n)(?:    .*\n)+)")


def python_examples():
    """(code, shown output or None) of each whole program of the README."""
    blocks = PYTHON_BLOCK.findall(README.read_text(encoding="utf-8"))
    return [
        (code, re.sub(r"(?m)^    ", "", shown) if shown else None)
        for code, shown in blocks
        if code.startswith(("import ", "from "))
    ]


def without_kelm_on_the_library_path():
    """The environment of a fresh shell: no folder of ours on the library
    path, so that what an example needs comes from its own commands."""
    env = dict(os.environ)
    folder = KELM.library_path()
    env["LD_LIBRARY_PATH"] = os.pathsep.join(
        p
        for p in env.get("LD_LIBRARY_PATH", "").split(os.pathsep)
        if p and os.path.realpath(p) != os.path.realpath(folder)
    )
    env["PYTHONWARNINGS"] = "ignore"  # ROOT's alpha notice
    return env


@pytest.fixture(scope="module")
def newcomer_folder(tmp_path_factory):
    """A folder laid out as the checkout is for the examples: the sample
    spills under examples/ and the project's environment as .venv, and the
    generated and seeded run of the README's commands that come before the
    Python examples."""
    folder = tmp_path_factory.mktemp("readme")
    (folder / "examples").mkdir()
    shutil.copy(SAMPLE, folder / "examples")
    (folder / ".venv").symlink_to(sys.prefix)
    for command in SEEDED_RUN_COMMANDS:
        run([sys.executable, "-m", "KELM.seed", *command], folder)
    return folder


def run(command, folder):
    result = subprocess.run(
        command, cwd=folder, env=without_kelm_on_the_library_path(), capture_output=True, text=True, timeout=TIME_LIMIT
    )
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout


def test_the_readme_has_examples_to_run():
    examples = python_examples()
    assert any("process(" in code for code, _ in examples)
    assert any(shown for _, shown in examples)


@pytest.mark.long
@pytest.mark.fresh_interpreter
def test_every_python_example_runs_and_prints_what_the_readme_shows(newcomer_folder):
    for code, shown in python_examples():
        printed = run([sys.executable, "-c", code], newcomer_folder)
        if shown is not None:
            assert printed == shown, code


@pytest.mark.long
@pytest.mark.fresh_interpreter
def test_the_kelm_tree_reads_without_kelm_as_the_readme_says(newcomer_folder):
    # The file the examples wrote.
    if not (newcomer_folder / "seeded.root").exists():
        run(
            [sys.executable, "-c", next(code for code, _ in python_examples() if "RootWriter" in code)], newcomer_folder
        )
    commands = KELM_TREE_COMMANDS.search(README.read_text(encoding="utf-8")).group(1)
    printed = run(["bash", "-euo", "pipefail", "-c", re.sub(r"(?m)^    ", "", commands)], newcomer_folder)
    spills = [json.loads(line) for line in SAMPLE.read_text().splitlines() if line.strip()]
    expected = [
        f"{s['run_number']} {s['spill_number']} {s['daq_event_type']} {len(s['recon_events'] or [])}" for s in spills
    ]
    assert printed.splitlines() == expected
