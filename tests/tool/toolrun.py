"""Running kelm-seed as a user does, in processes of its own (the framework
globals are process-wide, and the configuration is fixed by the first
birth), and reading what it says."""

import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

MODULE_COMMAND = [sys.executable, "-m", "KELM.seed"]
# No run of the tool in these tests takes near this long; one that does hangs.
TIME_LIMIT = 300


def start(args, command=MODULE_COMMAND, **options):
    """Starts the tool (or another command line) in the background: runs
    that do not depend on each other overlap their start-up, which is most
    of their time."""
    return subprocess.Popen([*command, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)


def finish(process, expect=0):
    """The CompletedProcess of a started run, its exit code checked unless
    ``expect`` is None."""
    try:
        stdout, stderr = process.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        raise
    result = subprocess.CompletedProcess(process.args, process.returncode, stdout.decode(), stderr.decode())
    assert expect is None or result.returncode == expect, result.stderr
    return result


def kelm_seed(*args, command=MODULE_COMMAND, expect=0, **options):
    """Runs the tool and returns the finished process."""
    return finish(start(args, command, **options), expect)


def summary_fields(stdout):
    """(label, value) of each summary line of a run, in order."""
    lines = stdout.splitlines()
    return [tuple(re.split(r"\s{2,}", line.strip(), maxsplit=1)) for line in lines[lines.index("summary:") + 1 :]]


def summary(stdout):
    """The summary lines of a run, by label (repeated labels: the last)."""
    return dict(summary_fields(stdout))


def summary_values(stdout, label):
    """Every value of the summary lines labelled ``label``, in order."""
    return [value for name, value in summary_fields(stdout) if name == label]


def documents(path):
    return [json.loads(line) for line in Path(path).read_text().splitlines()]


def root_documents(path):
    """The spills of a ROOT file written by kelm-seed, as JSON documents."""
    import ROOT

    import KELM

    root_file = ROOT.TFile.Open(str(path))
    try:
        tree = root_file.Get("kelm")
        docs = []
        for entry in range(tree.GetEntries()):
            assert tree.GetEntry(entry) > 0
            docs.append(json.loads(KELM.data_to_json(tree.data)))
        return docs
    finally:
        root_file.Close()


def repeated_input(source, count, path):
    """Writes ``count`` lines to ``path``: the lines of ``source`` over and
    over. Returns ``path``."""
    lines = Path(source).read_text().splitlines()
    Path(path).write_text("\n".join(lines[i % len(lines)] for i in range(count)) + "\n")
    return path


def read_spills(path):
    return root_documents(path) if str(path).endswith((".root", ".root.partial")) else documents(path)


def leftovers(folder):
    """Temporary files a run left in ``folder``."""
    return sorted(p.name for p in Path(folder).iterdir() if p.name.startswith("."))


# The header of a log record: its time, level, the input origin when there
# is one, and the message.
LOG_HEADER = re.compile(
    r"(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}) (?P<level>[a-z]+)"
    r"(?: (?P<origin>.+?): (?P<numbers>run \S+ spill \S+))?: (?P<message>.*)"
)


def log_lines(text):
    """(level, message) of each line of ``text``: a log record's header, or
    (None, line) for a line that is not one."""
    headers = [(LOG_HEADER.fullmatch(line), line) for line in text.splitlines()]
    return [(header["level"], header["message"]) if header else (None, line) for header, line in headers]


def one_line(stderr):
    lines = stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelm-seed: "), stderr
    assert "Traceback" not in stderr
    return lines[0]


# A temporary output this big holds spills: more than a ROOT file's header
# and more than a write buffer.
WRITTEN_SIZE = 16 << 10

# How far into its input a run is when it counts as well under way: past the
# spills a run with workers reads ahead before it starts them, with most of
# the run still to come. (For a ROOT output the size of the temporary file
# tells less: it grows in bursts, much of it only when the file is finished.)
UNDER_WAY_INPUT_FRACTION = 0.3


def temporaries(folder):
    """The temporary files of the outputs a run is writing in ``folder``:
    each in a hidden folder of its own."""
    return [path for hidden in Path(folder).glob(".*") if hidden.is_dir() for path in hidden.iterdir()]


def written(folder):
    """True once a run has written spills into its temporary output."""
    try:
        return any(path.stat().st_size > WRITTEN_SIZE for path in temporaries(folder))
    except FileNotFoundError:  # renamed meanwhile
        return False


def input_read_fraction(pid, path):
    """How much of the file ``path`` the process ``pid`` has read, from the
    position of the descriptor it reads it with (0 before it opens it)."""
    size = Path(path).stat().st_size
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            if Path(os.readlink(fd)) != Path(path):
                continue
            fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/fdinfo/{fd.name}").read_text().splitlines())
        except OSError:  # closed meanwhile
            continue
        return int(fields["pos"]) / size
    return 0.0


def under_way(pid, path):
    """True once the process ``pid`` has read UNDER_WAY_INPUT_FRACTION of
    its input ``path``."""
    return input_read_fraction(pid, path) >= UNDER_WAY_INPUT_FRACTION


def wait_until(process, reached, seconds=120):
    """Waits, while ``process`` runs, until ``reached()`` is true."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert process.poll() is None, "the run ended before it was signalled"
        if reached():
            return
        time.sleep(0.02)
    raise AssertionError(f"the run did not get that far in {seconds} s")


def waiting_for_a_writer(pid):
    """True while the process ``pid`` waits in the open of a FIFO for a
    writer to open it too."""
    try:
        return Path(f"/proc/{pid}/wchan").read_text() == "wait_for_partner"
    except OSError:
        return False


def wait_for_output(process, folder):
    """Waits until the run has written spills into its temporary output."""
    wait_until(process, lambda: written(folder))


def wait_until_under_way(process, path):
    """Waits until the run has read UNDER_WAY_INPUT_FRACTION of its input."""
    wait_until(process, lambda: under_way(process.pid, path))
