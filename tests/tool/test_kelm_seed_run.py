"""kelm-seed end to end: files of spills in, seeded spills out, as the
command line gives them to a user. Every run is a process of its own (the
framework globals are process-wide, and the configuration is fixed by the
first birth)."""

import datetime
import json
import os
import re
import struct
import subprocess
import sys
from pathlib import Path

import awkward as ak
import pytest
import uproot
from toolrun import (
    LOG_HEADER,
    MODULE_COMMAND,
    TIME_LIMIT,
    documents,
    finish,
    kelm_seed,
    one_line,
    root_documents,
    start,
    summary,
)

import KELM
from KELM.tool import EXIT_SPILL_ERRORS, EXIT_USAGE

CONSOLE_SCRIPT = Path(sys.executable).with_name("kelm-seed")
needs_console_script = pytest.mark.skipif(
    not CONSOLE_SCRIPT.exists(), reason=f"no console script {CONSOLE_SCRIPT}: the package is not pip-installed here"
)

# Tracker fields and seed distances other than the defaults: the helical
# seeds depend on both.
CUSTOM_CONFIG = {
    "trackers": [
        {"tracker_number": 0, "seed_distance": 950.0, "axial_field": 2.0},
        {"tracker_number": 1, "seed_distance": 1250.0, "axial_field": 4.0},
    ]
}

# Lines no map can read, and where they go in the mixed input: first,
# across a chunk boundary of the workers, and last.
BROKEN_LINES = ["this is not json {", '{"daq_event_type": "physics_event", "recon_events": 5}', "[1, 2]"]
BROKEN_AT = (0, 120, -1)

# Seeds each spill of a file with a map born here, one spill after another.
DIRECT_PROCESS = """
import sys
import KELM
config_path, source, target = sys.argv[1:]
seeding_map = KELM.MapCppTrackerPRFullSeed()
seeding_map.birth(open(config_path).read() if config_path else "{}")
with open(source) as lines, open(target, "w") as out:
    for line in lines:
        if line.strip():
            out.write(KELM.data_to_json(seeding_map.process(line.strip())) + "\\n")
"""


def seeds_of(docs):
    return [[(event.get("sci_fi_event") or {}).get("seeds") for event in doc["recon_events"] or []] for doc in docs]


def start_direct_process(source, target, config_path=None):
    return start([DIRECT_PROCESS, config_path or "", source, target], command=[sys.executable, "-c"])


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("kelm_seed")


@pytest.fixture(scope="module")
def generated(folder):
    path = folder / "generated.jsonl"
    kelm_seed("generate", "-o", path, "--spills", 60, "--seed", 3)
    return path


@pytest.fixture(scope="module")
def seeded(folder, generated):
    """The generated spills seeded with the defaults, as JSON lines."""
    path = folder / "seeded.jsonl"
    kelm_seed(generated, "-o", path)
    return path


@pytest.fixture(scope="module")
def mixed(folder):
    """Generated spills over several worker chunks, with broken lines: enough
    that workers are started."""
    path = folder / "mixed.jsonl"
    kelm_seed("generate", "-o", path, "--spills", 4100, "--seed", 5)
    lines = path.read_text().splitlines()
    for position, line in zip(BROKEN_AT, BROKEN_LINES):
        lines.insert(position if position >= 0 else len(lines), line)
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture(scope="module")
def mixed_run(folder, mixed):
    """(output path, summary) of the mixed input seeded in this process."""
    path = folder / "mixed-jobs1.jsonl"
    return path, summary(kelm_seed(mixed, "-o", path, "--jobs", 1, expect=EXIT_SPILL_ERRORS).stdout)


@pytest.mark.parametrize(
    "source, config, command",
    [
        pytest.param(None, None, [str(CONSOLE_SCRIPT)], marks=needs_console_script, id="sample, console script"),
        pytest.param("generated", None, MODULE_COMMAND, id="generated, defaults"),
        pytest.param("generated", CUSTOM_CONFIG, MODULE_COMMAND, id="generated, --config"),
    ],
)
def test_json_lines_hold_every_spill_seeded_as_by_process(request, tmp_path, source, config, command):
    args = []
    if source is None:
        from KELM.run.seeding_run import SAMPLE_FILE

        source = Path(SAMPLE_FILE)
    else:
        source = request.getfixturevalue(source)
        args.append(source)
    config_path = None
    if config is not None:
        config_path = tmp_path / "config.json"
        config_path.write_text(json.dumps(config))
        args += ["--config", config_path]
    out, direct = tmp_path / "out.jsonl", tmp_path / "direct.jsonl"
    direct_run = start_direct_process(source, direct, config_path)
    result = kelm_seed(*args, "-o", out, command=command)
    finish(direct_run)

    seeded_docs = documents(out)
    input_docs = documents(source)
    assert [(d["run_number"], d["spill_number"]) for d in seeded_docs] == [
        (d["run_number"], d["spill_number"]) for d in input_docs
    ]
    assert seeded_docs == documents(direct)
    assert any(seeds for spill in seeds_of(seeded_docs) for seeds in spill)
    assert summary(result.stdout)["spills read"] == str(len(input_docs))
    if config is not None:
        # The configuration reached the map: the seeds are not those of the defaults.
        assert seeds_of(seeded_docs) != seeds_of(documents(request.getfixturevalue("seeded")))


@pytest.fixture(scope="module")
def root_output(folder, generated):
    path = folder / "seeded.root"
    kelm_seed(generated, "-o", path)
    return path


# Runs the tool's main in a process and tells, on standard error, which of
# the modules a run in one process into JSON lines has no use for it loaded.
UNNEEDED_MODULES = ("numpy", "asyncio", "multiprocessing", "concurrent.futures", "ROOT")
LOADED_PROBE = f"""
import sys
from KELM.cli.main import main
code = main()
print("loaded:", *[name for name in {UNNEEDED_MODULES!r} if name in sys.modules], file=sys.stderr)
sys.exit(code)
"""


@pytest.mark.parametrize("quiet", [["-q"], []], ids=["quiet", "summary"])
def test_a_json_lines_run_in_one_process_loads_neither_numpy_nor_pools_nor_root(tmp_path, quiet):
    from KELM.run.seeding_run import SAMPLE_FILE

    result = kelm_seed(SAMPLE_FILE, "-o", tmp_path / "out.jsonl", *quiet, command=[sys.executable, "-c", LOADED_PROBE])
    assert result.stderr.splitlines()[-1] == "loaded:"
    assert len(documents(tmp_path / "out.jsonl")) == 30


def test_root_file_holds_the_same_spills(root_output, seeded):
    assert root_documents(root_output) == documents(seeded)


# Enough spills that the trees of a ROOT output write their baskets out
# several times, and that the numbers of the tracks' references are given
# again many times over.
MANY_SPILLS = 8000


def test_root_file_of_many_spills_holds_the_same_spills_and_references(tmp_path):
    generated = tmp_path / "many.jsonl"
    kelm_seed("generate", "-o", generated, "--spills", MANY_SPILLS, "--seed", 5, "-q")
    seeded, root_output = tmp_path / "many-seeded.jsonl", tmp_path / "many-seeded.root"
    kelm_seed(generated, "-o", seeded, "-q")
    kelm_seed(generated, "-o", root_output, "-q")
    spills = documents(seeded)
    assert len(spills) == MANY_SPILLS
    assert any(seed.get("pr_track") for spill in seeds_of(spills) for seeds in spill for seed in seeds or [])
    assert root_documents(root_output) == spills


def test_root_file_written_by_the_tool_is_an_input(tmp_path, root_output, seeded):
    out = tmp_path / "again.jsonl"
    result = kelm_seed(root_output, "-o", out)
    assert out.read_bytes() == seeded.read_bytes()
    assert summary(result.stdout)["spills read"] == str(len(documents(seeded)))


def test_the_explicit_convention_is_the_default_byte_for_byte_and_the_derivative_changes_helical_covariances(
    tmp_path, generated, seeded
):
    outputs = {}
    runs = {}
    for jacobian in ("convention", "derivative"):
        config = tmp_path / f"{jacobian}.json"
        config.write_text(json.dumps({"helical_jacobian": jacobian}))
        outputs[jacobian] = tmp_path / f"{jacobian}.jsonl"
        runs[jacobian] = start([generated, "-o", outputs[jacobian], "--config", config])
    for run in runs.values():
        finish(run)
    assert outputs["convention"].read_bytes() == seeded.read_bytes()
    # Everything but the covariances of the helical seeds is the same.
    default, derivative = documents(seeded), documents(outputs["derivative"])
    helical_seeds = 0
    for a, b in zip(default, derivative, strict=True):
        for event_a, event_b in zip(a["recon_events"] or [], b["recon_events"] or [], strict=True):
            seeds_a = (event_a.get("sci_fi_event") or {}).get("seeds") or []
            seeds_b = (event_b.get("sci_fi_event") or {}).get("seeds") or []
            for seed_a, seed_b in zip(seeds_a, seeds_b, strict=True):
                helical = seed_a["track_model"] == int(KELM.TrackModel.helical)
                helical_seeds += helical
                assert (seed_a["covariance"] != seed_b["covariance"]) == helical
                seed_a["covariance"] = seed_b["covariance"]
    assert helical_seeds > 0
    assert default == derivative


@pytest.fixture(scope="module")
def flat_root_output(folder, generated):
    path = folder / "flat.root"
    kelm_seed(generated, "-o", path, "--trees", "flat")
    return path


def test_the_flat_trees_output_is_the_full_one_without_the_kelm_tree(root_output, flat_root_output):
    with uproot.open(root_output) as full, uproot.open(flat_root_output) as flat:
        assert sorted(set(full.keys(cycle=False)) - set(flat.keys(cycle=False))) == ["ProcessID0", "kelm"]
        assert sorted(flat.keys(cycle=False)) == [
            "configuration",
            "kelm_version",
            "provenance",
            "root_version",
            "seeds",
            "spills",
        ]
        for tree in ("seeds", "spills"):
            full_rows, flat_rows = full[tree].arrays(), flat[tree].arrays()
            assert full_rows.fields == flat_rows.fields
            for name in full_rows.fields:
                full_column, flat_column = ak.to_list(full_rows[name]), ak.to_list(flat_rows[name])
                # NaN-padded rows compare as their text.
                assert repr(full_column) == repr(flat_column), f"{tree}: {name}"
        assert len(flat["seeds"].arrays(library="np")["state"]) > 0
        for name in ("configuration", "kelm_version"):
            assert full[name].member("fTitle") == flat[name].member("fTitle"), name


def test_a_file_of_the_flat_trees_as_input_is_one_line_saying_why(tmp_path, generated, flat_root_output):
    truth = generated.with_name("generated.truth.jsonl")
    for args in ([flat_root_output, "-o", tmp_path / "again.jsonl"], ["validate", flat_root_output, truth]):
        result = kelm_seed(*args, expect=EXIT_USAGE)
        assert one_line(result.stderr) == (
            f"kelm-seed: cannot read {flat_root_output}: no TTree 'kelm' with a branch 'data' "
            "(a file of the flat trees only, written with --trees flat, holds no spills to read)"
        ), args
    assert list(tmp_path.iterdir()) == []


# Writes a ROOT file whose tree "kelm" has a branch "data" of another type.
OTHER_BRANCH_SCRIPT = """
import array, sys, ROOT
kind, path = sys.argv[1:]
held = {"std::string": lambda: ROOT.std.string("x"), "TH1F": lambda: ROOT.TH1F("h", "h", 10, 0, 1)}
file = ROOT.TFile(path, "RECREATE")
tree = ROOT.TTree("kelm", "kelm")
if kind in held:
    value = held[kind]()
    tree.Branch("data", value)
else:
    value = array.array("d", [0.0])
    tree.Branch("data", value, "data/D")
for _ in range(3):
    tree.Fill()
tree.Write()
file.Close()
"""


@pytest.mark.parametrize(("kind", "said"), [("std::string", "string"), ("TH1F", "TH1F"), ("double", "Double_t")])
def test_a_kelm_tree_whose_data_branch_holds_no_spills_is_one_line(tmp_path, generated, kind, said):
    path = tmp_path / "other.root"
    subprocess.run([sys.executable, "-c", OTHER_BRANCH_SCRIPT, kind, str(path)], check=True, capture_output=True)
    truth = generated.with_name("generated.truth.jsonl")
    for args in ([path, "-o", tmp_path / "out.jsonl"], ["validate", path, truth]):
        result = kelm_seed(*args, expect=EXIT_USAGE)
        assert one_line(result.stderr) == (
            f"kelm-seed: cannot read {path}: its TTree 'kelm' has a branch 'data' of {said}, not of KELM::Data"
        ), args
    assert [entry.name for entry in tmp_path.iterdir()] == ["other.root"]


@pytest.mark.xdist_group("mixed")
def test_four_workers_write_the_same_bytes_as_one(tmp_path, mixed, mixed_run):
    one_path, one_summary = mixed_run
    out = tmp_path / "jobs4.jsonl"
    four = kelm_seed(mixed, "-o", out, "--jobs", 4, expect=EXIT_SPILL_ERRORS)
    assert "seeding in this process" not in four.stderr
    four_summary = summary(four.stdout)
    assert out.read_bytes() == one_path.read_bytes()
    assert (four_summary["seeded by"], one_summary["seeded by"]) == ("4 workers (--jobs 4)", "one process")
    unlike = {"time": None, "seeded by": None}
    assert {**four_summary, **unlike} == {**one_summary, **unlike}


@pytest.fixture(scope="module")
def mixed_parts(folder, mixed, root_output):
    """The mixed input cut in two JSON lines files, with a ROOT file between
    them, and each seeded alone (JSON lines)."""
    lines = mixed.read_text().splitlines(keepends=True)
    parts = [folder / "mixed-a.jsonl", root_output, folder / "mixed-b.jsonl"]
    parts[0].write_text("".join(lines[:2030]))
    parts[2].write_text("".join(lines[2030:]))
    alone = [folder / f"mixed-alone-{number}.jsonl" for number in range(len(parts))]
    runs = [start([part, "-o", out, "-q"]) for part, out in zip(parts, alone)]
    for run in runs:
        finish(run, expect=None)
    return parts, b"".join(out.read_bytes() for out in alone)


@pytest.mark.xdist_group("mixed")
@pytest.mark.parametrize("jobs", [1, 4])
def test_several_inputs_are_seeded_in_order_as_each_alone(tmp_path, mixed_parts, jobs):
    parts, alone = mixed_parts
    out = tmp_path / "all.jsonl"
    result = kelm_seed(*parts, "-o", out, "--jobs", jobs, expect=EXIT_SPILL_ERRORS)
    assert "seeding in this process" not in result.stderr
    assert out.read_bytes() == alone
    # Each broken line is named by its own file and line.
    assert [line.split(": ")[1] for line in result.stderr.splitlines()] == [
        f"{parts[0]}:1",
        f"{parts[0]}:121",
        f"{parts[2]}:{len(parts[2].read_text().splitlines())}",
    ]


@pytest.mark.xdist_group("mixed")
def test_broken_lines_become_spills_with_an_error_record(mixed, mixed_run):
    path, counts = mixed_run
    docs = documents(path)
    assert len(docs) == len(mixed.read_text().splitlines())
    broken = {position % len(docs) for position in BROKEN_AT}
    for index, doc in enumerate(docs):
        if index in broken:
            assert doc["errors"]["MapCppTrackerPRFullSeed"], doc
        else:
            assert not doc.get("errors"), doc
    assert counts["spills with errors"] == str(len(BROKEN_LINES))


LOG_TIME = "%Y-%m-%dT%H:%M:%S.%f%z"
# A line on standard error for a spill that the map failed on.
MAP_ERROR_LINE = re.compile(r"kelm-seed: (.+?): (run \S+ spill \S+): MapCppTrackerPRFullSeed: (.*)")
# Geometry for tracker 0 only: every spill with a track of tracker 1 fails.
TRACKER_0_ONLY = {"trackers": [{"tracker_number": 0, "seed_distance": 1100.0, "axial_field": 3.0}]}


def log_records(text):
    """The records of a framework log: (header match, lines below it)."""
    records = []
    for line in text.splitlines():
        header = LOG_HEADER.fullmatch(line)
        if header:
            records.append((header, []))
        else:
            records[-1][1].append(line)
    return records


@pytest.mark.xdist_group("mixed")
@pytest.mark.parametrize(
    "source, config, jobs",
    [("mixed", None, 4), ("root_output", TRACKER_0_ONLY, 1)],
    ids=["JSON lines, broken lines, --jobs 4", "ROOT entries the map fails on"],
)
def test_each_failed_spill_is_one_line_on_standard_error_and_a_record_in_the_log(
    request, tmp_path, source, config, jobs
):
    source = request.getfixturevalue(source)
    args = []
    if config is not None:
        (tmp_path / "config.json").write_text(json.dumps(config))
        args = ["--config", tmp_path / "config.json"]
    log = tmp_path / "seeding.log"
    started = datetime.datetime.now(datetime.UTC).replace(microsecond=0)
    result = kelm_seed(
        source, "-o", tmp_path / "out.jsonl", "--jobs", jobs, "--log", log, *args, expect=EXIT_SPILL_ERRORS
    )
    ended = datetime.datetime.now(datetime.UTC)
    failed = [MAP_ERROR_LINE.fullmatch(line) for line in result.stderr.splitlines()]
    assert failed and all(failed), result.stderr
    if source.suffix == ".jsonl":
        numbers = [number for number, line in enumerate(source.read_text().splitlines(), 1) if line in BROKEN_LINES]
        assert [match[1] for match in failed] == [f"{source}:{number}" for number in numbers]
    # The record of each failure: time, level, origin, run and spill, the
    # message of its error record, then the stack trace as the map writes it.
    traced = [(header, below) for header, below in log_records(log.read_text()) if below[:1] == ["Stack trace:"]]
    assert sorted(header.group("origin", "numbers", "message") for header, _ in traced) == sorted(
        match.groups() for match in failed
    )
    for header, below in traced:
        assert header["level"] == "debug"
        assert started <= datetime.datetime.strptime(header["time"], LOG_TIME) <= ended
        assert len(below) > 1 and all(frame.startswith("  ") for frame in below[1:]), below


# A physics spill without an event list: the map says so on its standard
# output, which a run diverts into the log.
NO_EVENT_LIST = '{"daq_event_type": "physics_event", "run_number": 1, "spill_number": 2, "recon_events": null}'


@pytest.mark.parametrize("level", ["debug", "info"])
@pytest.mark.parametrize("with_log", [False, True], ids=["no log file", "--log"])
def test_every_log_level_from_the_environment_runs(tmp_path, generated, level, with_log):
    source = tmp_path / "in.jsonl"
    source.write_text(generated.read_text() + NO_EVENT_LIST + "\n" + BROKEN_LINES[0] + "\n")
    log = tmp_path / "seeding.log"
    options = ["--log", log] if with_log else []
    environment = {**os.environ, "KELM_LOG_LEVEL": level}
    result = kelm_seed(source, "-o", tmp_path / "out.jsonl", *options, env=environment, expect=EXIT_SPILL_ERRORS)
    assert len(documents(tmp_path / "out.jsonl")) == len(source.read_text().splitlines())
    framework_log = log.read_text() if with_log else result.stderr
    assert "No recon events found" in framework_log
    assert ("Stack trace:" in framework_log) == (with_log or level == "debug")


@pytest.mark.xdist_group("mixed")
def test_summary_counts_what_was_written(mixed_run):
    path, counts = mixed_run
    docs = documents(path)
    events = [event for doc in docs for event in doc["recon_events"] or []]
    scifi = [event["sci_fi_event"] for event in events if event.get("sci_fi_event") is not None]
    tracks = {kind: sum(len(s[f"{kind}_tracks"]) for s in scifi) for kind in ("helical", "straight")}
    models = [seed["track_model"] for s in scifi for seed in s["seeds"]]
    assert counts["spills read"] == str(len(docs))
    assert counts["physics spills"] == str(sum(d["daq_event_type"] == "physics_event" for d in docs))
    assert counts["events"] == f"{len(events)} ({len(events) - len(scifi)} without a tracker record)"
    assert counts["tracks"] == f"helical {tracks['helical']}, straight {tracks['straight']}"
    assert counts["seeds"] == (
        f"helical {models.count(KELM.TrackModel.helical)}, straight {models.count(KELM.TrackModel.straight)}"
    )
    assert tracks["helical"] > 0 and tracks["straight"] > 0 and len(events) > len(scifi)
    rate = re.fullmatch(r"[0-9.]+ s, ([0-9]+) spills per second", counts["time"])
    assert rate and int(rate.group(1)) > 0


@needs_console_script
def test_listing_without_output_names_every_spill():
    result = kelm_seed(command=[str(CONSOLE_SCRIPT)])
    headers = re.findall(r"^spill (\d+): run \d+ spill \d+, ", result.stdout, flags=re.MULTILINE)
    spills = int(summary(result.stdout)["spills read"])
    assert spills > 0 and headers == [str(n) for n in range(1, spills + 1)]
    assert re.search(r"^    seed 0: tracker \d (helical|straight)  x ", result.stdout, flags=re.MULTILINE)


@pytest.mark.parametrize("flag, drawn", [(None, False), ("--progress", True)])
def test_progress_bar_only_on_request_when_not_a_terminal(generated, flag, drawn):
    result = kelm_seed(generated, *filter(None, [flag]))
    assert ("\r[" in result.stderr) == drawn
    assert "\r" not in result.stdout


def nested_config(folder):
    """A configuration file whose trackers are lists nested 5,000 deep,
    beside ``folder``."""
    path = folder.with_name(f"{folder.name}-nested.json")
    path.write_text('{"trackers": ' + "[" * 5000 + "]" * 5000 + "}")
    return path


def fifo_config(folder):
    """A FIFO that no one writes to, beside ``folder``, for --config."""
    path = folder.with_name(f"{folder.name}-config.fifo")
    os.mkfifo(path)
    return path


# Runs that cannot be done: the arguments, given a scratch folder and a copy
# of the generated spills in it, and a text the one-line message must hold.
REFUSED_RUNS = {
    "missing input": (lambda d, s: [d / "absent.jsonl"], "absent.jsonl"),
    "jsonl in missing folder": (lambda d, s: [s, "-o", d / "no-folder" / "out.jsonl"], "out.jsonl"),
    "root in missing folder": (lambda d, s: [s, "-o", d / "no-folder" / "out.root"], "out.root"),
    "output is a folder": (lambda d, s: [s, "-o", d / "folder.jsonl"], "folder.jsonl"),
    "unknown output suffix": (lambda d, s: [s, "-o", d / "out.txt"], "out.txt"),
    "output is the input": (lambda d, s: [s, "-o", s], "it is the input"),
    "output is the second input": (lambda d, s: [s, s, "-o", s], "it is one of the inputs"),
    "standard input twice": (lambda d, s: ["-", s, "-", "-o", d / "out.jsonl"], "standard input ('-') twice"),
    "plot in missing folder": (lambda d, s: [s, "--plot", d / "no-folder" / "seeds.png"], "seeds.png"),
    "plot is a folder": (lambda d, s: [s, "--plot", d / "folder.png"], "folder.png"),
    "plot with a refused output": (lambda d, s: [s, "-o", d / "out.txt", "--plot", d / "seeds.png"], "out.txt"),
    "missing config": (lambda d, s: [s, "--config", d / "absent.json"], "absent.json"),
    "config not JSON": (lambda d, s: [s, "--config", s], "not JSON"),
    "config nested 5,000 deep": (lambda d, s: [s, "--config", nested_config(d)], "nested too deep"),
    "config without end": (lambda d, s: [s, "--config", "/dev/zero"], "longer than 1 MiB"),
    "config a FIFO without a writer": (lambda d, s: [s, "--config", fifo_config(d)], "config.fifo: not a regular file"),
    "trees of a JSON output": (lambda d, s: [s, "-o", d / "out.jsonl", "--trees", "flat"], "--trees applies to a ROOT"),
    "trees without output": (lambda d, s: [s, "--trees", "all"], "--trees applies to a ROOT output (-o FILE.root)"),
    "parts of standard output kept": (lambda d, s: [s, "-o", "-", "--keep-parts"], "--keep-parts needs -o FILE"),
    "parts kept of shipped spills": (
        lambda d, s: [s, "-o", d / "out.jsonl", "--keep-parts", "--dask", "local:1", "--dask-ship"],
        "not --dask-ship",
    ),
}


@pytest.fixture(scope="module")
def refused_runs(folder, generated):
    """(input copy, finished run) of each refused run, by name."""
    started = {}
    for number, (name, (make_args, _)) in enumerate(REFUSED_RUNS.items()):
        case = folder / f"refused-{number}"
        (case / "folder.jsonl").mkdir(parents=True)
        (case / "folder.png").mkdir()
        source = case / "spills.jsonl"
        source.write_bytes(generated.read_bytes())
        started[name] = source, start(make_args(case, source))
    return {name: (source, finish(run, expect=None)) for name, (source, run) in started.items()}


@pytest.mark.xdist_group("refused_runs")
@pytest.mark.parametrize("name", REFUSED_RUNS)
def test_run_that_cannot_be_done_is_one_line_and_exit_2(refused_runs, generated, name):
    source, result = refused_runs[name]
    assert result.returncode == 2, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelm-seed: "), result.stderr
    assert REFUSED_RUNS[name][1] in lines[0]
    assert source.read_bytes() == generated.read_bytes()
    assert "summary:" not in result.stdout
    assert sorted(p.name for p in source.parent.iterdir()) == ["folder.jsonl", "folder.png", "spills.jsonl"]


def test_a_terminal_as_config_is_read_without_waiting_for_typing(tmp_path, generated):
    # The terminal stays open with nothing typed on it: a read that waited
    # for input would never end.
    terminal, program_side = os.openpty()
    try:
        name = os.ttyname(program_side)
        result = kelm_seed(generated, "-o", tmp_path / "out.jsonl", "--config", name, expect=EXIT_USAGE)
    finally:
        os.close(program_side)
        os.close(terminal)
    assert one_line(result.stderr).startswith(f"kelm-seed: bad configuration {name}: not JSON"), result.stderr
    assert list(tmp_path.iterdir()) == []


def png_size(path):
    """(width, height) of a PNG file; fails for a file that is not one."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


# Counts, in each cell of the page's grid of pads (rows of five, top row
# first), the pixels of the fill colour of helical and of straight seeds'
# histograms, as [helical, straight] per cell.
PAGE_FILLS = """
import json, sys
import numpy as np
import ROOT
from KELM.plotfoot import FOOT_HEIGHT
ROOT.gROOT.SetBatch(True)

def rgb(index):
    colour = ROOT.gROOT.GetColor(index)
    return np.array([round(255 * v) for v in (colour.GetRed(), colour.GetGreen(), colour.GetBlue())])

fills = [rgb(ROOT.kAzure - 9), rgb(ROOT.kOrange - 9)]
image = ROOT.TImage.Open(sys.argv[1])
width, height = image.GetWidth(), image.GetHeight()
argb = np.frombuffer(image.GetArgbArray(), dtype=np.uint32, count=width * height).reshape(height, width)
pixels = np.stack([(argb >> 16) & 255, (argb >> 8) & 255, argb & 255], axis=-1).astype(int)
body = pixels[: round(height * (1 - FOOT_HEIGHT))]
rows, columns = int(sys.argv[2]), int(sys.argv[3])
cells = []
for row in range(rows):
    for column in range(columns):
        cell = body[row * len(body) // rows : (row + 1) * len(body) // rows,
                    column * width // columns : (column + 1) * width // columns]
        cells.append([int((np.abs(cell - fill).max(axis=-1) <= 1).sum()) for fill in fills])
print(json.dumps(cells))
"""
# Ten parameters of helical seeds in two rows of five, eight of straight
# ones in two rows of four; the fifth cell of the straight rows holds the
# key.
PAGE_ROWS, PAGE_COLUMNS = 4, 5
# Pixels of a histogram's bars in a pad: far more than a key's swatch.
BARS = 1000


def page_fills(page):
    command = [sys.executable, "-c", PAGE_FILLS, page, str(PAGE_ROWS), str(PAGE_COLUMNS)]
    out = subprocess.run(command, capture_output=True, text=True, timeout=TIME_LIMIT, check=True).stdout
    return json.loads(out)


def test_plot_writes_a_page_of_histograms(tmp_path, generated):
    seeded_page, empty_page = tmp_path / "seeds.png", tmp_path / "empty.png"
    run_markers = tmp_path / "markers.jsonl"
    run_markers.write_text(generated.read_text().splitlines()[0] + "\n")
    empty_run = start([run_markers, "--plot", empty_page])
    result = kelm_seed(generated, "--plot", seeded_page)
    finish(empty_run)

    assert f"plotted the seeds to {seeded_page}" in result.stdout
    width, height = png_size(seeded_page)
    assert width >= PAGE_COLUMNS * 300 and height >= PAGE_ROWS * 250
    assert png_size(empty_page) == (width, height)
    # Each parameter's pad shows the bars of its own model's seeds only;
    # the key's cell and a page without seeds show none.
    fills = page_fills(seeded_page)
    for row in range(PAGE_ROWS):
        for column in range(PAGE_COLUMNS):
            helical, straight = fills[row * PAGE_COLUMNS + column]
            where = f"row {row}, column {column}"
            if row < 2:
                assert helical >= BARS and straight == 0, where
            elif column < 4:
                assert straight >= BARS and helical == 0, where
            else:
                assert helical == straight == 0, where
    assert page_fills(empty_page) == [[0, 0]] * (PAGE_ROWS * PAGE_COLUMNS)
