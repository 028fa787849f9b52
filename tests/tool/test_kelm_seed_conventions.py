"""kelm-seed follows the conventions of command-line tools: --version, -q,
'-' for standard input and output, -n, --help before ROOT, numpy or the
native side, a run that loads only what it needs, a progress bar
that never writes into the listing, warnings for more workers than cores,
one line for a configuration mistake."""

import collections
import json
import math
import os
import pty
import re
import select
import subprocess
import sys
import time

import pytest
from toolrun import (
    MODULE_COMMAND,
    TIME_LIMIT,
    finish,
    kelm_seed,
    log_lines,
    one_line,
    repeated_input,
    start,
    summary,
    summary_values,
)

import KELM
from KELM.cli import seed
from KELM.run import seeding_run
from KELM.tool import EXIT_OK, EXIT_USAGE


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    path = tmp_path_factory.mktemp("conventions") / "generated.jsonl"
    kelm_seed("generate", "-o", path, "--spills", 250, "--seed", 17)
    return path


@pytest.fixture(scope="module")
def seeded(generated):
    """The generated spills seeded to a file, as bytes."""
    out = generated.with_name("seeded.jsonl")
    kelm_seed(generated, "-o", out)
    return out.read_bytes()


def test_version_names_the_package_version():
    result = kelm_seed("--version")
    assert result.stdout.strip() == f"kelm-seed {KELM.__version__}"


# What the help of the whole tool and of its seed command must tell.
HELP_MUST_NAME = {
    (): [
        "seed",
        "generate",
        "validate",
        "--version",
        "exit codes",
        "130",
        "143",
        "trackers",
        "tracker_number",
        "seed_distance",
        "axial_field",
        "helical_jacobian",
        "mm",
        "MeV/c",
        "tesla",
        "x, px, y, py, q/pz",
        "x, dx/dz, y, dy/dz",
        "docs/kelm-seed.md",
        "docs/spill-format.md",
    ],
    ("seed",): [
        "--max-spill-size",
        "--quiet",
        "--max-spills",
        "--jobs",
        "--dask",
        "--plot",
        "exit codes",
        "docs/kelm-seed.md",
    ],
    ("generate",): ["--spills", "--seed", "--config", "--output"],
    ("validate",): ["SEEDED", "TRUTH", "--plot"],
}


# What a run loads only once it needs it: ROOT's Python bridge, numpy, the
# native side.
HEAVY_MODULES = ("ROOT", "cppyy", "numpy", "KELM._chunks")


@pytest.mark.parametrize("command", HELP_MUST_NAME, ids=lambda command: " ".join(command) or "kelm-seed")
def test_help_is_given_before_root_is_loaded_and_names_what_a_user_needs(command):
    probe = (
        "import sys\nfrom KELM import seed\ntry:\n    seed.main(sys.argv[1:])\nexcept SystemExit:\n    pass\n"
        f"print('loaded:', *[name for name in {HEAVY_MODULES!r} if name in sys.modules])"
    )
    result = subprocess.run(
        [sys.executable, "-c", probe, *command, "--help"], capture_output=True, text=True, timeout=TIME_LIMIT
    )
    assert result.stdout.strip().splitlines()[-1] == "loaded:"
    for text in HELP_MUST_NAME[command]:
        assert text in result.stdout, text
    # The exit codes it documents are the ones the program uses.
    for name in ("EXIT_OK", "EXIT_FAILED", "EXIT_USAGE", "EXIT_SPILL_ERRORS"):
        assert re.search(rf"^  {getattr(KELM.tool, name)} ", seed.EPILOG, flags=re.MULTILINE), name


@pytest.mark.parametrize(("suffix", "interpreter"), [(".jsonl", False), (".root", True)], ids=["jsonl", "root"])
def test_a_run_loads_no_root_bridge_and_starts_cling_only_for_a_root_file(generated, tmp_path, suffix, interpreter):
    probe = (
        "import os, sys\nfrom KELM import seed\ncode = seed.main(sys.argv[1:])\n"
        "maps = open('/proc/self/maps').read()\n"
        "print(code, 'ROOT' in sys.modules, 'cppyy' in sys.modules, 'libCling' in maps,"
        " len(os.listdir('/proc/self/task')))"
    )
    out = tmp_path / f"out{suffix}"
    result = subprocess.run(
        [sys.executable, "-c", probe, str(generated), "-o", str(out), "-q"],
        capture_output=True,
        text=True,
        timeout=TIME_LIMIT,
        env={key: value for key, value in os.environ.items() if key != "OPENBLAS_NUM_THREADS"},
    )
    assert result.returncode == 0, result.stderr
    # One thread: numpy's linear algebra starts none of its own.
    assert result.stdout.split()[-5:] == ["0", "False", "False", str(interpreter), "1"]


def test_standard_input_to_standard_output_gives_the_bytes_of_a_file_run(generated, seeded):
    with open(generated, "rb") as spills:
        result = subprocess.run(
            [*MODULE_COMMAND, "-", "-o", "-"], stdin=spills, capture_output=True, timeout=TIME_LIMIT
        )
    assert result.returncode == 0, result.stderr
    assert result.stdout == seeded
    # With the spills on standard output, the summary goes to standard error.
    assert summary(result.stderr.decode())["spills read"] == str(len(seeded.splitlines()))
    assert "wrote 250 spills to standard output" in result.stderr.decode()


MAX_SPILLS = [0, 1, 7, 60, 10_000]


@pytest.fixture(scope="module")
def max_spills_runs(tmp_path_factory, generated):
    """(output, finished run) for each count of MAX_SPILLS, run side by side."""
    runs = {}
    for count in MAX_SPILLS:
        out = tmp_path_factory.mktemp("max-spills") / "out.jsonl"
        runs[count] = out, start([generated, "-o", out, "-n", count])
    return {count: (out, finish(run)) for count, (out, run) in runs.items()}


@pytest.mark.xdist_group("max_spills_runs")
@pytest.mark.parametrize("count", MAX_SPILLS)
def test_max_spills_seeds_the_first_n(max_spills_runs, seeded, count):
    out, result = max_spills_runs[count]
    expected = seeded.splitlines(keepends=True)[:count]
    assert out.read_bytes() == b"".join(expected)
    assert summary(result.stdout)["spills read"] == str(len(expected))


@pytest.mark.parametrize("output", [None, "out.jsonl"])
def test_quiet_prints_the_summary_only(tmp_path, generated, output):
    broken = tmp_path / "broken.jsonl"
    broken.write_text(generated.read_text() + "not a spill\n")
    result = kelm_seed(broken, "-q", "--progress", *(["-o", tmp_path / output] if output else []), expect=3)
    assert result.stdout.splitlines()[0] == "summary:"
    assert result.stderr == ""


def test_more_jobs_than_cores_warns_and_small_inputs_start_no_workers(generated):
    cores = seeding_run.usable_cores()
    jobs = cores + 1
    result = kelm_seed(generated, "-n", 20, "--jobs", jobs)
    lines = result.stderr.splitlines()
    assert lines == [
        f"kelm-seed: warning: --jobs {jobs} is more than the {cores} cores here: the workers will only share them",
        "kelm-seed: 20 spills: seeding in this process, as workers pay off only from "
        f"{seeding_run.MIN_SPILLS_FOR_WORKERS} spills",
    ]


def on_one_core():
    """Pins a process started with it as its preexec_fn to one core, as a
    batch system's slot may."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


WORKERS_ON_ONE_CORE = {
    "--jobs above it": (
        ["--jobs", 2],
        ["kelm-seed: warning: --jobs 2 is more than the 1 core here: the workers will only share them"],
    ),
    "--jobs 0 takes it": (["--jobs", 0], []),
    "a LocalCluster above it": (
        ["--dask", "local:2"],
        ["kelm-seed: warning: --dask local:2 is more than the 1 core here: the workers will only share them"],
    ),
}


@pytest.mark.parametrize("options, warnings", WORKERS_ON_ONE_CORE.values(), ids=WORKERS_ON_ONE_CORE)
def test_workers_are_weighed_against_the_cores_the_run_may_use(generated, options, warnings):
    result = finish(start([generated, "-n", 20, "-q", *options], preexec_fn=on_one_core))
    assert result.stderr.splitlines() == warnings
    assert summary(result.stdout)["spills read"] == "20"


@pytest.mark.parametrize(
    "jacobian, named",
    [
        ({}, "convention (the seed convention)"),
        ({"helical_jacobian": "derivative"}, "derivative (the derivative of the seed state)"),
    ],
    ids=["default", "derivative"],
)
def test_the_geometry_and_the_jacobian_used_are_in_the_summary(tmp_path, generated, jacobian, named):
    config = tmp_path / "config.json"
    trackers = [{"tracker_number": 0, "seed_distance": 950.0, "axial_field": 2.5}]
    config.write_text(json.dumps({"trackers": trackers, **jacobian}))
    assert summary_values(kelm_seed(generated, "-n", 1, "--config", config).stdout, "geometry") == [
        "tracker 0: seed distance 950 mm, field 2.5 T",
        f"helical Jacobian: {named}",
    ]


def test_a_helical_jacobian_other_than_the_two_is_refused_naming_them(tmp_path, generated):
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"helical_jacobian": "honest"}))
    result = kelm_seed(generated, "--config", config, expect=2)
    assert result.stderr.count("\n") == 1
    assert 'helical_jacobian: expected "convention" or "derivative", not "honest"' in result.stderr


ONE_TRACKER = {"tracker_number": 0, "seed_distance": 950.0, "axial_field": 2.5}
# A configuration, the exit code it gives and the one line it gives on
# standard error: the refusal after "bad configuration FILE: ", or the
# message of the warning record.
CONFIGURATION_MISTAKES = {
    "a typo of trackers": (
        {"tracker": [ONE_TRACKER]},
        EXIT_USAGE,
        "unknown configuration key 'tracker': did you mean 'trackers'?",
    ),
    "a typo of helical_jacobian": (
        {"helical_jacobien": "derivative", "trackers": [ONE_TRACKER]},
        EXIT_USAGE,
        "unknown configuration key 'helical_jacobien': did you mean 'helical_jacobian'?",
    ),
    "a misspelt key of an entry": (
        {"trackers": [{"tracker_number": 0, "seed_distance": 950.0, "axial_feild": 2.5}]},
        EXIT_USAGE,
        "trackers/0: unknown key 'axial_feild' (did you mean 'axial_field'?); "
        "an entry of trackers holds only 'tracker_number', 'seed_distance', 'axial_field'",
    ),
    "a seed distance of 0": (
        {"trackers": [ONE_TRACKER, {**ONE_TRACKER, "tracker_number": 1, "seed_distance": 0}]},
        EXIT_USAGE,
        "trackers/1/seed_distance: expected a positive number",
    ),
    "another module's key": (
        {"geometry_file": "tracker.dat", "trackers": [ONE_TRACKER]},
        EXIT_OK,
        "ignoring unknown configuration key 'geometry_file' (another module's? known: 'trackers', 'helical_jacobian', "
        "'helical_covariance', 'covariance_inflation')",
    ),
}


@pytest.mark.parametrize("config, code, line", CONFIGURATION_MISTAKES.values(), ids=CONFIGURATION_MISTAKES)
def test_configuration_mistakes_are_one_line_and_only_likely_ones_are_refused(tmp_path, generated, config, code, line):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    result = kelm_seed(generated, "-n", 1, "-q", "--config", path, expect=code)
    if code == EXIT_USAGE:
        assert one_line(result.stderr) == f"kelm-seed: bad configuration {path}: {line}"
    else:
        assert log_lines(result.stderr) == [("warning", line)]
        assert summary_values(result.stdout, "geometry")[0] == "tracker 0: seed distance 950 mm, field 2.5 T"


# How a held run's listing is read: this many bytes at a time, at most once
# in this many seconds. The run writes its listing as it seeds and waits
# while the reader lets the pipe (or the terminal) stay full: it goes only
# as fast as this lets it, whatever the machine.
TRICKLE_BYTES = 1024
TRICKLE_SECONDS = 0.02

# The bar's first draw comes after a second of the run (the default delay);
# held runs are kept going for longer than that before their absence of a
# bar counts.
BAR_DELAY_SECONDS = 1.0
PAST_THE_BAR_DELAY = 2 * BAR_DELAY_SECONDS


def run_on_terminal(args, listing_to_terminal, hold=lambda shown, seconds: False):
    """Runs the tool with standard error on a new terminal, and standard
    output on the same terminal or a pipe; returns (terminal text, piped
    text, whether the run was still going when let go). Both are read as
    they come, so neither can fill up, except while ``hold(terminal text,
    seconds since the first spill was listed or None)`` is true: then the
    listing is read at a trickle, and the run waits for it."""
    controller, terminal = pty.openpty()
    stdout = terminal if listing_to_terminal else subprocess.PIPE
    run = subprocess.Popen([*MODULE_COMMAND, *map(str, args)], stdout=stdout, stderr=terminal)
    os.close(terminal)
    texts = {controller: b""}
    if run.stdout:
        texts[run.stdout.fileno()] = b""
    listing = run.stdout.fileno() if run.stdout else controller
    open_ends = set(texts)
    deadline = time.monotonic() + TIME_LIMIT
    first_spill, going_when_let_go = None, None
    try:
        while open_ends and time.monotonic() < deadline:
            shown = texts[controller].decode(errors="replace")
            if first_spill is None and b"spill 1: run" in texts[listing]:
                first_spill = time.monotonic()
            held = going_when_let_go is None and hold(shown, first_spill and time.monotonic() - first_spill)
            if going_when_let_go is None and not held:
                going_when_let_go = run.poll() is None
            ready, _, _ = select.select(list(open_ends), [], [], TRICKLE_SECONDS if held else 0.5)
            for end in ready:
                try:
                    chunk = os.read(end, TRICKLE_BYTES if held and end == listing else 65536)
                except OSError:  # the terminal closed with the run
                    chunk = b""
                if chunk:
                    texts[end] += chunk
                else:
                    open_ends.discard(end)
            if held and listing in ready:
                time.sleep(TRICKLE_SECONDS)
        run.wait(timeout=TIME_LIMIT)
    finally:
        if run.poll() is None:
            run.kill()
        os.close(controller)
    piped = texts[run.stdout.fileno()] if run.stdout else b""
    if run.stdout:
        run.stdout.close()
    return texts[controller].decode(errors="replace"), piped.decode(), going_when_let_go


@pytest.fixture(scope="module")
def long_input(generated):
    return repeated_input(generated, 3000, generated.with_name("long.jsonl"))


BAR = re.compile(r"\[#*\.*\] \d+/3000 spills +\d+%  \d+/s  ETA \d+:\d\d")


@pytest.mark.long
def test_progress_bar_on_a_terminal_has_rate_and_eta_and_stays_out_of_a_piped_listing(long_input):
    # The run is held, its listing read at a trickle, until the bar shows.
    shown, listing, going = run_on_terminal(
        [long_input], listing_to_terminal=False, hold=lambda shown, seconds: not BAR.search(shown)
    )
    assert BAR.search(shown) and going, shown[-500:]
    assert "spill 3000: run" in listing and "\r" not in listing


def test_no_progress_bar_while_the_listing_goes_to_the_same_terminal(long_input):
    # Held well past the moment a bar would show.
    shown, _, going = run_on_terminal(
        [long_input, "-n", 1500],
        listing_to_terminal=True,
        hold=lambda shown, seconds: seconds is None or seconds < PAST_THE_BAR_DELAY,
    )
    assert going and "spill 1500: run" in shown
    assert "ETA" not in shown and "\r[" not in shown


@pytest.mark.long
def test_progress_bar_of_an_output_run_on_a_terminal(tmp_path, long_input):
    # --progress: at once, as the run may take less than the second after
    # which the bar appears by itself.
    shown, _, _ = run_on_terminal([long_input, "-o", tmp_path / "out.jsonl", "--progress"], listing_to_terminal=True)
    assert "ETA" in shown and "wrote 3000 spills" in shown
    # The bar is cleared before the summary: no line holds both.
    assert not any("ETA" in line and "summary" in line for line in shown.splitlines())


def strict_json(line):
    """The document of a line of strict JSON: no NaN or Infinity words."""

    def refuse(word):
        raise ValueError(f"not strict JSON: {word}")

    return json.loads(line, parse_constant=refuse)


def is_strict_json(line):
    try:
        strict_json(line)
    except ValueError:
        return False
    return True


@pytest.fixture(scope="module")
def degenerate(generated):
    """Spills whose helical tracks have no charge and no radius (seeds with
    NaN) or no momentum along z (seeds with infinities)."""
    docs = [json.loads(line) for line in generated.read_text().splitlines()[:80]]
    for number, doc in enumerate(docs):
        for event in doc.get("recon_events") or []:
            for track in ((event or {}).get("sci_fi_event") or {}).get("helical_tracks") or []:
                if number % 2:
                    track["charge"], track["radius"] = 0, 0.0
                else:
                    track["momentum"]["z"] = 0.0
    path = generated.with_name("degenerate.jsonl")
    path.write_text("\n".join(json.dumps(doc) for doc in docs) + "\n")
    return path


JSON_FORMS = ("bare", "null", "string")
KEPT_PARTS = "bare, kept as parts"


@pytest.fixture(scope="module")
def nonfinite_runs(degenerate):
    """The degenerate spills seeded with each --json-nonfinite form, side by
    side: the output's path and the summary, by form."""
    runs = {}
    for form in JSON_FORMS:
        out = degenerate.with_name(f"degenerate-{form}.jsonl")
        runs[form] = out, start([degenerate, "-o", out, "--json-nonfinite", form])
    # Written into parts, the spills are counted where each part is written.
    out = degenerate.with_name("degenerate-parts.jsonl")
    runs[KEPT_PARTS] = out, start([degenerate, "-o", out, "--keep-parts"])
    return {form: (out, summary(finish(run).stdout)) for form, (out, run) in runs.items()}


@pytest.fixture(scope="module")
def nonfinite_outputs(nonfinite_runs):
    """The lines of each form's output."""
    return {form: nonfinite_runs[form][0].read_text().splitlines() for form in JSON_FORMS}


@pytest.mark.xdist_group("nonfinite_outputs")
def test_non_finite_numbers_in_each_json_form(nonfinite_outputs):
    bare = nonfinite_outputs["bare"]
    assert any("NaN" in line for line in bare) and any("Infinity" in line for line in bare)
    with pytest.raises(ValueError, match="not strict JSON"):
        [strict_json(line) for line in bare]
    # The strict forms parse as strict JSON, where the bare one has words.
    strict = {form: [strict_json(line) for line in nonfinite_outputs[form]] for form in ("null", "string")}
    words = {"NaN": "NaN", "Infinity": "Infinity", "-Infinity": "-Infinity"}
    as_strings = [json.loads(line, parse_constant=words.get) for line in bare]
    assert strict["string"] == as_strings
    as_nulls = [json.loads(line, parse_constant=lambda word: None) for line in bare]
    assert strict["null"] == as_nulls


NON_FINITE_LABEL = "non-finite numbers"


def non_finite_numbers(value):
    """The NaN and infinities among the numbers of a JSON value, by kind."""
    if isinstance(value, float) and not math.isfinite(value):
        return collections.Counter(["NaN" if math.isnan(value) else "+inf" if value > 0 else "-inf"])
    items = value.values() if isinstance(value, dict) else value if isinstance(value, list) else ()
    return sum(map(non_finite_numbers, items), collections.Counter())


@pytest.mark.xdist_group("nonfinite_outputs")
@pytest.mark.parametrize("run", ["bare", KEPT_PARTS])
def test_summary_says_when_numbers_were_written_bare_and_how_awkward_reads_them(nonfinite_runs, run):
    import awkward as ak

    bare, _ = nonfinite_runs["bare"]
    holding = [line for line in bare.read_text().splitlines() if not is_strict_json(line)]
    note = nonfinite_runs[run][1][NON_FINITE_LABEL]
    assert note.startswith(f"{len(holding)} spills hold NaN or Infinity written bare") and holding
    assert "--json-nonfinite string" in note
    # What the note says works: the string form read by the call it names.
    options = dict(re.findall(r'(\w+_string)="([^"]*)"', note))
    assert sorted(options) == ["nan_string", "neginf_string", "posinf_string"]
    string_path, _ = nonfinite_runs["string"]
    read = ak.to_list(ak.from_json(string_path, line_delimited=True, **options))
    written = non_finite_numbers([json.loads(line) for line in holding])
    assert non_finite_numbers(read) == written and written["NaN"] and written["+inf"]


@pytest.mark.xdist_group("nonfinite_outputs")
@pytest.mark.parametrize(
    "case",
    ["null form", "string form", "ROOT output", "no non-finite number"],
)
def test_summary_is_silent_on_non_finite_numbers_not_written_bare(request, tmp_path, nonfinite_runs, case):
    if case.endswith("form"):
        _, counts = nonfinite_runs[case.split()[0]]
    elif case == "ROOT output":
        counts = summary(kelm_seed(request.getfixturevalue("degenerate"), "-o", tmp_path / "out.root").stdout)
    else:
        out = tmp_path / "out.jsonl"
        counts = summary(kelm_seed(request.getfixturevalue("generated"), "-o", out).stdout)
        assert "NaN" not in out.read_text()
    assert "spills read" in counts and NON_FINITE_LABEL not in counts


@pytest.mark.xdist_group("nonfinite_outputs")
def test_degenerate_seeds_are_counted_by_flag_in_the_summary(degenerate):
    # The odd spills' helical tracks have no charge and no radius, the even
    # ones' no pz (so an infinite q/pz); straight tracks are regular.
    result = kelm_seed(degenerate, "-q")
    docs = [json.loads(line) for line in degenerate.read_text().splitlines()]
    helical = [0, 0]
    for number, doc in enumerate(docs):
        if doc["daq_event_type"] == "physics_event":
            events = doc.get("recon_events") or []
            helical[number % 2] += sum(len((e.get("sci_fi_event") or {}).get("helical_tracks") or []) for e in events)
    no_pz, no_charge = helical
    assert no_pz and no_charge
    assert summary(result.stdout)["flagged seeds"] == (
        f"{no_pz + no_charge} (zero charge {no_charge}, |charge| ≠ 1 {no_charge}, radius ≤ 0 or not finite "
        f"{no_charge}, pz = 0 {no_pz}, non-finite covariance {no_charge}, covariance not positive definite "
        f"{no_charge}, non-finite state {no_pz})"
    )


@pytest.mark.xdist_group("nonfinite_outputs")
@pytest.mark.parametrize("form", ["null", "string"])
def test_every_json_form_reads_back(nonfinite_outputs, form):
    back = [KELM.data_to_json(KELM.data_from_json(line)) for line in nonfinite_outputs[form]]
    bare = nonfinite_outputs["bare"]
    if form == "string":
        assert back == bare
    else:
        # null keeps no value: it reads back as NaN.
        assert [json.loads(line, parse_constant=lambda word: "non-finite") for line in back] == [
            json.loads(line, parse_constant=lambda word: "non-finite") for line in bare
        ]
