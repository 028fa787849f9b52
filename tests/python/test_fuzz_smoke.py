"""A short run of the fuzzer (bench/fuzz_process.py): a few thousand seeded
random and mutated inputs through ``process`` in every representation, each
worker process under a time limit, the texts through ``data_from_json`` as
well. None may crash or hang, and no text may be read differently by the
two."""

import json
import pathlib
import subprocess
import sys

import pytest

FUZZER = pathlib.Path(__file__).resolve().parents[2] / "bench" / "fuzz_process.py"
CASES = 3000
SEED = 7
WORKERS = 4
RUN_TIME_LIMIT = 900


@pytest.mark.long
def test_fuzz_run_has_no_crash_no_hang_and_no_disagreement():
    run = subprocess.run(
        [sys.executable, str(FUZZER), "--cases", str(CASES), "--seed", str(SEED), "--workers", str(WORKERS), "--json"],
        capture_output=True,
        text=True,
        timeout=RUN_TIME_LIMIT,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    outcomes = json.loads(run.stdout.splitlines()[-1])["outcomes"]
    assert (outcomes["crash"], outcomes["hang"], outcomes["disagreement"]) == (0, 0, 0), run.stdout
    assert sum(outcomes.values()) == CASES
    # The inputs reach both ends: spills that seed and spills that are refused.
    assert outcomes["ok"] > 0 and outcomes["error record"] > 0, run.stdout
