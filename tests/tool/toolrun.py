"""Running kelm-seed as a user does, in processes of its own (the framework
globals are process-wide, and the configuration is fixed by the first
birth), and reading what it says."""

import re
import subprocess
import sys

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


def summary(stdout):
    """The summary lines of a run, by label (repeated labels: the last)."""
    lines = stdout.splitlines()
    fields = (re.split(r"\s{2,}", line.strip(), maxsplit=1) for line in lines[lines.index("summary:") + 1:])
    return {label: value for label, value in fields}
