"""What the commands of kelm-seed share: the one-line command error,
argument types, the plot path check and the configuration file (the
program name and the exit codes are KELM.tool's)."""

import argparse
import json
import os
import stat
import sys

from KELM.tool import first_line

# How the framework's messages of a bad configuration begin, which the line
# of a command says in its own words.
FRAMEWORK_PREFIX = "Bad configuration: "
# The image formats a plot may be written in (ROOT chooses by the suffix,
# in any case).
IMAGE_SUFFIXES = (".png", ".pdf", ".svg", ".eps", ".ps", ".jpg", ".gif")
# The forms that keep the canvases and histograms for restyling: a ROOT
# file, and a macro (ROOT knows these only as written).
EDITABLE_PLOT_SUFFIXES = (".root", ".C", ".cxx")


class CommandError(Exception):
    """A failure that ends a command with a one-line message and exit code 2."""


class RunFailed(Exception):
    """A run that cannot go on: one line, exit code 1. ``keep`` tells
    whether what was written so far is kept as partial output."""

    def __init__(self, message, keep):
        super().__init__(message)
        self.keep = keep


def non_negative(text):
    """argparse type: a whole number of at least 0."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a number of at least 0, not {text}")
    return value


def whole_number(text):
    """argparse type: a whole number (of any sign)."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None


def check_plot_path(path):
    """CommandError unless ``path`` is a plot file that can be written: a
    known image suffix, or .root or .C for the canvases themselves; an
    existing folder; write permission. Checked without creating the file,
    so that a run refused later leaves nothing behind."""
    suffix = os.path.splitext(path)[1]
    if suffix.lower() not in IMAGE_SUFFIXES and suffix not in EDITABLE_PLOT_SUFFIXES:
        raise CommandError(
            f"cannot write {path}: the plot must end in one of {', '.join(IMAGE_SUFFIXES + EDITABLE_PLOT_SUFFIXES)}"
        )
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        reason = "it is a folder"
    elif not os.path.isdir(folder):
        reason = "no such folder"
    elif not os.access(path if os.path.exists(path) else folder, os.W_OK):
        reason = "permission denied"
    else:
        return
    raise CommandError(f"cannot write {path}: {reason}")


# A configuration is a few trackers, a scheduler file a few lines: a file
# longer than this is neither, and is not read to its end (it may have
# none, as /dev/zero).
MAX_CONFIGURATION_SIZE = 1 << 20


# A --config value that starts so is the configuration itself, not a file.
INLINE_CONFIGURATION_START = "{"
# How a message names a configuration given inline.
INLINE_CONFIGURATION_NAME = "(--config text)"


def configuration_name(path):
    """How a message names the configuration of --config ``path``: the
    file, or INLINE_CONFIGURATION_NAME for JSON text given inline; None
    for the defaults."""
    if path is not None and path.startswith(INLINE_CONFIGURATION_START):
        return INLINE_CONFIGURATION_NAME
    return path


def read_small_file(path, what, regular_only=False):
    """The text of the small file ``path`` (``what`` names it in messages,
    such as "the configuration"): CommandError for one that cannot be read,
    is longer than MAX_CONFIGURATION_SIZE or, ``regular_only``, is no
    regular file (a FIFO is then not waited for)."""
    try:
        if regular_only:
            descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            if not stat.S_ISREG(os.fstat(descriptor).st_mode):
                os.close(descriptor)
                raise CommandError(f"cannot read {what} {path}: not a regular file")
            opened = open(descriptor, encoding="utf-8")  # noqa: SIM115 (closed below)
        else:
            opened = open(path, encoding="utf-8")  # noqa: SIM115 (closed below)
        with opened as stream:
            text = stream.read(MAX_CONFIGURATION_SIZE + 1)
    except (OSError, UnicodeDecodeError) as error:
        raise CommandError(f"cannot read {what} {path}: {getattr(error, 'strerror', None) or error}") from None
    if len(text) > MAX_CONFIGURATION_SIZE:
        kind = what.removeprefix("the ")
        raise CommandError(
            f"cannot read {what} {path}: longer than {MAX_CONFIGURATION_SIZE >> 20} MiB, which no {kind} is"
        )
    return text


def parse_json_text(text, where, kind):
    """The JSON document ``text`` of ``where`` (such as "configuration
    c.json"), a ``kind`` such as "a configuration": CommandError "bad
    WHERE: ..." for text that is not JSON or is nested too deep for it."""
    try:
        return json.loads(text)
    except ValueError as error:
        raise CommandError(f"bad {where}: not JSON ({error})") from None
    except RecursionError:
        raise CommandError(f"bad {where}: nested too deep to be {kind}") from None


def read_configuration(path):
    """(text, parsed object) of the configuration in ``path`` (a file, or
    the JSON object itself when it starts with "{"), or of the empty
    configuration (the defaults) for None; CommandError for a file that
    cannot be read or text that is not a JSON object. ROOT is not
    loaded."""
    if path is None:
        text = "{}"
    elif path.startswith(INLINE_CONFIGURATION_START):
        text = path
    else:
        text = read_small_file(path, "the configuration")
    name = configuration_name(path)
    config = parse_json_text(text, f"configuration {name}", "a configuration")
    if not isinstance(config, dict):
        raise CommandError(f"bad configuration {name}: not a JSON object")
    return text, config


def read_scheduler_file(path):
    """The parsed scheduler file ``path`` of ``--dask FILE.json``, read as a
    configuration is, from a regular file only; CommandError when it
    cannot be."""
    text = read_small_file(path, "the scheduler file", regular_only=True)
    return parse_json_text(text, f"scheduler file {path}", "a scheduler file")


def configure(text, path):
    """Makes this process's framework globals from the configuration
    ``text`` read from ``path``, as the seeding map's birth does, which
    checks it: a bad configuration is a CommandError, one line naming the
    file and the offending key."""
    import KELM
    from KELM.execution import seeding

    try:
        # The same check as birth's, whose message tells no place in our code.
        KELM.resolved_configuration(text)
        seeding.configure(text)
    except ValueError as error:
        message = first_line(error).removeprefix(FRAMEWORK_PREFIX)
        raise CommandError(f"bad configuration {configuration_name(path) or '(defaults)'}: {message}") from None


def load_configuration(path):
    """(text, parsed object) of the configuration in ``path``, with the
    framework globals made from it (see read_configuration and
    configure)."""
    text, config = read_configuration(path)
    configure(text, path)
    return text, config


# Units of byte sizes given on the command line.
BYTE_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}


def byte_size(text):
    """argparse type: a size in bytes, with an optional unit k, M or G
    (powers of 1024), such as 512M; at least 1."""
    number, unit = text.strip(), ""
    if number[-1:].lower() in BYTE_UNITS:
        number, unit = number[:-1], number[-1].lower()
    try:
        value = int(float(number) * BYTE_UNITS[unit])
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a size such as 64M or 1G, not {text}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a size of at least 1 byte, not {text}")
    return value


def add_progress_options(parser, quiet_help, progress_note=""):
    """-q/--quiet (``quiet_help`` says what is left) and --progress /
    --no-progress, as every command of kelm-seed has them; ``progress_note``
    adds to the default's description."""
    parser.add_argument("-q", "--quiet", action="store_true", help=quiet_help)
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help=f"progress bar on standard error (default: on a terminal, for runs over a second{progress_note})",
    )


def progress_wanted(args):
    """Whether the options of add_progress_options ask for a progress bar:
    never when quiet; by default when standard error is a terminal."""
    return not args.quiet and (sys.stderr.isatty() if args.progress is None else args.progress)


def progress_delay(args):
    """Seconds the progress bar waits before it shows: a bar asked for
    shows at once, the default one only on runs that take a while."""
    return 1.0 if args.progress is None else 0.0
