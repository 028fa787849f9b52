"""The command line as a user meets it: subcommands with and without their
names, option values a user gets wrong, a Dask run without Dask, plots kept
as ROOT canvases, and the package's public names."""

import subprocess
import sys

import pytest
from toolrun import MODULE_COMMAND, TIME_LIMIT, kelm_seed

import KELM
from KELM.tool import EXIT_USAGE


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    spills = tmp_path_factory.mktemp("commands") / "run.jsonl"
    kelm_seed("generate", "-o", spills, "--spills", 12, "--seed", 4, "-q")
    return spills


# The forms of one seeding run: with the command name, without it, and with
# a command option before the name.
SEEDING_FORMS = {
    "bare": lambda spills, out: [spills, "-o", out],
    "named": lambda spills, out: ["seed", spills, "-o", out],
    "quiet first": lambda spills, out: ["-q", "seed", spills, "-o", out],
    "output first": lambda spills, out: ["-o", out, spills],
}


def test_every_form_of_a_seeding_run_writes_the_same_output(tmp_path, generated):
    outputs = {}
    for form, arguments in SEEDING_FORMS.items():
        outputs[form] = tmp_path / f"{form.replace(' ', '-')}.jsonl"
        kelm_seed(*arguments(generated, outputs[form]))
    first = outputs["bare"].read_bytes()
    assert first
    for form, path in outputs.items():
        assert path.read_bytes() == first, form


@pytest.mark.parametrize("options, bar", [([], False), (["--progress"], True), (["-q", "--progress"], False)])
def test_command_options_may_come_before_the_command_name(tmp_path, options, bar):
    spills = tmp_path / "spills.jsonl"
    result = kelm_seed(*options, "generate", "-o", spills, "--spills", 3)
    assert ("/3 spills" in result.stderr) == bar, result.stderr
    assert len(spills.read_text().splitlines()) == 3


# Option values a user gets wrong: the message names the option and what it
# expects, never a function of the program.
BAD_VALUES = {
    "jobs": (["--jobs", "x"], "seed", "--jobs", "expected a whole number"),
    "negative jobs": (["--jobs", "-2"], "seed", "--jobs", "expected a number of at least 0"),
    "max spills": (["-n", "many"], "seed", "-n/--max-spills", "expected a whole number"),
    "spill size": (["--max-spill-size", "big"], "seed", "--max-spill-size", "expected a size"),
    "dask address": (["--dask", "nowhere"], "seed", "--dask", "expected local:N"),
    "generated spills": (["generate", "-o", "x.jsonl", "--spills", "x"], "generate", "--spills", "expected"),
    "generator seed": (["generate", "-o", "x.jsonl", "--seed", "1.5"], "generate", "--seed", "expected"),
}


@pytest.mark.parametrize("arguments, command, option, expected", BAD_VALUES.values(), ids=BAD_VALUES)
def test_a_bad_option_value_is_named_by_its_option(tmp_path, arguments, command, option, expected):
    result = kelm_seed(*arguments, expect=EXIT_USAGE, cwd=tmp_path)
    message = result.stderr.strip().splitlines()[-1]
    assert message.startswith(f"kelm-seed {command}: error: argument {option}: {expected}"), message
    assert "_count" not in message and "non_negative" not in message and "invalid" not in message
    assert list(tmp_path.iterdir()) == []


DASK_BLOCKED = """
import sys
sys.modules["distributed"] = None  # as if it were not installed
from KELM.cli.main import main
sys.exit(main(sys.argv[1:]))
"""


def test_dask_without_distributed_is_one_line_naming_the_extra(tmp_path, generated):
    out = tmp_path / "out.jsonl"
    result = subprocess.run(
        [sys.executable, "-c", DASK_BLOCKED, generated, "-o", out, "--dask", "local:1"],
        capture_output=True,
        text=True,
        timeout=TIME_LIMIT,
    )
    assert result.returncode == EXIT_USAGE
    assert result.stderr.splitlines() == [
        "kelm-seed: --dask needs Dask's distributed package: install the dask extra, "
        "pip install 'kelm-tracker-seeding[dask]'"
    ]
    assert not out.exists()


# Prints the canvas's class, its histograms (in every pad) and how many of
# them hold entries; PLOT_CANVAS is replaced by the lines that find the
# canvas in the plot file.
PLOT_CHECK = """
import sys
import ROOT
ROOT.gROOT.SetBatch(True)
def histograms(pad):
    for primitive in pad.GetListOfPrimitives():
        if primitive.InheritsFrom("TPad"):
            yield from histograms(primitive)
        elif primitive.InheritsFrom("TH1"):
            yield primitive
PLOT_CANVAS
found = list(histograms(canvas))
print(type(canvas).__name__, len(found), sum(int(h.GetEntries()) > 0 for h in found))
"""
# A ROOT file holds the canvas; a macro draws it again when run.
ROOT_FILE_CANVAS = 'canvas = ROOT.TFile.Open(sys.argv[1]).Get("kelm_seeds")'
MACRO_CANVAS = 'ROOT.gROOT.Macro(sys.argv[1])\ncanvas = ROOT.gROOT.GetListOfCanvases().FindObject("kelm_seeds")'


def plot_contents(plot, canvas):
    script = PLOT_CHECK.replace("PLOT_CANVAS", canvas)
    return subprocess.run(
        [sys.executable, "-c", script, plot], capture_output=True, text=True, timeout=TIME_LIMIT, check=True
    ).stdout.split()


@pytest.mark.parametrize(
    "name, canvas", [("seeds.root", ROOT_FILE_CANVAS), ("seeds.C", MACRO_CANVAS)], ids=["root-file", "macro"]
)
def test_a_plot_kept_for_restyling_holds_the_canvas_and_its_histograms(tmp_path, generated, name, canvas):
    plot = tmp_path / name
    kelm_seed(generated, "-q", "--plot", plot)
    kind, histograms, filled = plot_contents(plot, canvas)
    assert kind == "TCanvas"
    assert int(histograms) >= 9 and int(filled) >= 5


def test_a_macro_plot_is_named_after_its_file(tmp_path, generated):
    plot = tmp_path / "seeds.C"
    kelm_seed(generated, "-q", "--plot", plot)
    # ROOT runs a macro by calling the function named after the file.
    assert "void seeds()" in plot.read_text()


# dir(KELM) lists __all__ and nothing else, whatever submodules importing
# bound in the package (seeds, reading) or a user imported since; they stay
# reachable as attributes.
@pytest.mark.parametrize(
    "imports",
    ["import KELM", "import KELM, KELM.rootfile, KELM.arrays"],
    ids=["package", "with submodules imported"],
)
def test_the_package_shows_its_public_names_only(imports):
    script = f"{imports}; print(' '.join(dir(KELM))); print(KELM.seeds.__name__, KELM.reading.__name__)"
    listed, reachable = subprocess.run(
        [*MODULE_COMMAND[:1], "-c", script],
        capture_output=True,
        text=True,
        timeout=TIME_LIMIT,
        check=True,
    ).stdout.splitlines()
    assert listed.split() == sorted(KELM.__all__)
    assert reachable.split() == ["KELM.seeds", "KELM.reading"]
