"""The package builds against a ROOT installation that CMake is pointed to
(ROOT_DIR), as a physicist's own ROOT (conda-forge, an LCG view, a system
ROOT) would be: here the environment's ROOT, seen only through ROOT_DIR by
an interpreter that cannot import it. The build's package then seeds."""

import importlib.util
import os
import subprocess
import sys
import venv
from pathlib import Path

import pytest

PROJECT = Path(__file__).resolve().parents[2]
# Configuring and building the libraries and the extension module.
BUILD_SECONDS = 1800
SEED_ONE_SPILL = """
import sys
sys.path.insert(0, sys.argv[1])
import KELM
assert KELM.__file__.startswith(sys.argv[1]), KELM.__file__
seeder = KELM.MapCppTrackerPRFullSeed()
seeder.birth("{}")
with open(sys.argv[2]) as spills:
    data = seeder.process(spills.readlines()[1])
print(len(KELM.seed_arrays(data)["state"]), KELM.errors(data))
"""


def run(command, **options):
    completed = subprocess.run(command, capture_output=True, text=True, timeout=BUILD_SECONDS, **options)
    assert completed.returncode == 0, completed.stdout[-3000:] + completed.stderr[-3000:]
    return completed.stdout


@pytest.mark.long
def test_a_build_against_a_root_found_through_root_dir_seeds(tmp_path):
    root_package = Path(importlib.util.find_spec("ROOT").origin).parent
    # An interpreter of the same Python that cannot import ROOT, so that the
    # build can only find ROOT where ROOT_DIR points.
    bare = tmp_path / "bare-python"
    venv.EnvBuilder(with_pip=False).create(bare)
    bare_python = bare / "bin" / "python"
    assert subprocess.run([bare_python, "-c", "import ROOT"], capture_output=True).returncode != 0
    build = tmp_path / "build"
    configure = run(
        [
            "cmake",
            "-S",
            PROJECT,
            "-B",
            build,
            f"-DPython3_EXECUTABLE={bare_python}",
            f"-DROOT_DIR={root_package / 'cmake'}",
            "-DKELM_BUILD_TESTS=OFF",
            "-DKELM_BUILD_BENCHMARKS=OFF",
        ],
    )
    assert f"ROOT: the installation in {root_package / 'lib'}" in configure
    run(["cmake", "--build", build, f"-j{min(8, os.cpu_count() or 1)}"])
    seeds, errors = run(
        [sys.executable, "-c", SEED_ONE_SPILL, build / "site", PROJECT / "examples" / "sample_spills.jsonl"]
    ).split(maxsplit=1)
    assert int(seeds) > 0 and errors.strip() == "{}"
