"""examples/first-look.ipynb as a user runs it: kept without outputs, and
executed in a kernel of this environment (nbclient), from generated spills
through read_seeds and the resolution plot to the validate report, without
an error and with what each step should show."""

import shutil
from pathlib import Path

import nbformat
import pytest

NOTEBOOK = Path(__file__).resolve().parents[2] / "examples" / "first-look.ipynb"
TIME_LIMIT = 300


def test_the_notebook_is_kept_without_outputs():
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    nbformat.validate(notebook)
    code = [cell for cell in notebook.cells if cell.cell_type == "code"]
    assert code
    assert all(cell.outputs == [] and cell.execution_count is None for cell in code)


def texts(cell):
    """What a cell printed and returned as text."""
    return "".join(
        output.get("text", "") + output.get("data", {}).get("text/plain", "") for output in cell.get("outputs", [])
    )


@pytest.mark.long
@pytest.mark.fresh_interpreter
def test_the_notebook_runs_from_spills_to_the_validate_report(tmp_path):
    import nbclient

    copy = tmp_path / NOTEBOOK.name
    shutil.copy(NOTEBOOK, copy)
    notebook = nbformat.read(copy, as_version=4)
    nbclient.NotebookClient(
        notebook, timeout=TIME_LIMIT, kernel_name="python3", resources={"metadata": {"path": str(tmp_path)}}
    ).execute()
    code = [cell for cell in notebook.cells if cell.cell_type == "code"]
    assert not [output for cell in code for output in cell.outputs if output.output_type == "error"]
    generated, read, plotted, validated = (texts(cell) for cell in code)
    assert "wrote 300 spills to run7.jsonl" in generated and "spills read          300" in generated
    assert "1687 seeds, 1687 usable, 1248 helical with their truth" in read
    assert [line.split(":")[0] for line in plotted.splitlines() if line.startswith("q =")] == ["q = +1", "q = -1"]
    assert any("image/png" in output.get("data", {}) for output in code[2].outputs)
    assert (tmp_path / "first-look" / "px-resolution.png").stat().st_size > 0
    assert "pull RMS" in validated and "chi2/ndf (full covariance)" in validated
