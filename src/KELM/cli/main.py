"""kelm-seed: the console script and its commands.

    kelm-seed [seed] [INPUT|-]... [-o OUT] ...     seed files of spills (the default command)
    kelm-seed generate -o OUT --spills N --seed S  sample spills and the truth of their tracks
    kelm-seed validate SEEDED TRUTH [--plot FILE]  seeds against the truth

Each command has its own ``--help``. The command name of seeding may be left
out, so ``kelm-seed IN -o OUT`` seeds; ``-q`` and ``--progress`` may also be
given before the command name (``kelm-seed -q generate ...``). A file named
like a command is seeded with ``kelm-seed seed FILE`` (or ``./FILE``); a word
a typo away from a command's name that names no file is refused as one:
"unknown command 'valdiate': did you mean 'validate'?", exit 2.
"""

import argparse
import os
import sys
from collections.abc import Iterable, Sequence
from typing import Protocol

from KELM._version import __version__
from KELM.cli import generate, seed, validate
from KELM.io import formats
from KELM.tool import EXIT_FAILED, EXIT_USAGE, PROGRAM, CommandError, RunFailed


class CommandModule(Protocol):
    """What a command's module gives: the texts of its help, its options
    and the command itself, which returns the exit code."""

    SUMMARY: str
    DESCRIPTION: str

    def add_arguments(self, parser: argparse.ArgumentParser) -> None: ...

    def command(self, args: argparse.Namespace) -> int: ...


# The commands, by name; the first is the default.
COMMANDS: dict[str, CommandModule] = {"seed": seed, "generate": generate, "validate": validate}
DEFAULT_COMMAND = "seed"
# The number of threads of numpy's linear algebra, as its OpenBLAS reads it.
NUMPY_THREADS_VARIABLE = "OPENBLAS_NUM_THREADS"
# Options every command takes, which may come before its name.
COMMAND_OPTIONS = ("-q", "--quiet", "--progress", "--no-progress")


USAGE = f"""
  {PROGRAM} [seed] [INPUT|-]... [-o OUT.jsonl|OUT.root|-] [options]   ({PROGRAM} seed --help)
  {PROGRAM} generate -o OUT --spills N --seed S [options]          ({PROGRAM} generate --help)
  {PROGRAM} validate SEEDED TRUTH [--plot FILE] [options]          ({PROGRAM} validate --help)
  {PROGRAM} --version"""
DESCRIPTION = f"""\
Kalman-filter seeds from the tracker tracks of files of spills, sample spills with the
truth of their tracks, and the seeds against that truth. The command name 'seed' may be
left out: '{PROGRAM} IN -o OUT' seeds IN into OUT."""


def command_parser() -> argparse.ArgumentParser:
    """The command line of kelm-seed: one subcommand a command module."""
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        usage=USAGE,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=DESCRIPTION,
        epilog=seed.EPILOG,
    )
    parser.add_argument("--version", action="version", version=f"{PROGRAM} {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", title="commands")
    for name, module in COMMANDS.items():
        subparser = commands.add_parser(
            name,
            prog=f"{PROGRAM} {name}",
            help=module.SUMMARY,
            description=module.DESCRIPTION,
            formatter_class=argparse.RawDescriptionHelpFormatter,
            epilog=getattr(module, "EPILOG", None),
        )
        module.add_arguments(subparser)
        subparser.set_defaults(command_module=module)
    return parser


def command_position(argv: Sequence[str]) -> int:
    """Where the command's name goes in ``argv``: after the options that
    may come before it."""
    leading = 0
    while leading < len(argv) and argv[leading] in COMMAND_OPTIONS:
        leading += 1
    return leading


def with_command(argv: list[str]) -> list[str]:
    """``argv`` with the command name where argparse wants it: after the
    options that may come before it, and ``seed`` where none is given. A
    lone ``--help`` or ``--version`` stays for the whole tool."""
    leading = command_position(argv)
    rest = argv[leading:]
    if rest[:1] and rest[0] in COMMANDS:
        return [rest[0], *argv[:leading], *rest[1:]]
    if not leading and rest[:1] and rest[0] in ("-h", "--help", "--version"):
        return argv
    return [DEFAULT_COMMAND, *argv]


# How near a word must come to a command's name to be taken for it misspelt
# (difflib's ratio: "valdiate" and "validate" 0.88, "sed" and "seed" 0.86).
COMMAND_TYPO_CUTOFF = 0.75


def misspelt_command(word: str) -> str | None:
    """The command that ``word``, given where a command's name goes, looks
    like a typo of, or None: a word close to a command's name that is no
    existing file (which would be seeded)."""
    import difflib

    if not word or word.startswith("-") or word in COMMANDS or os.path.lexists(word):
        return None
    close = difflib.get_close_matches(word, COMMANDS, n=1, cutoff=COMMAND_TYPO_CUTOFF)
    return close[0] if close else None


def main(argv: Iterable[str] | None = None) -> int:
    """The console script: returns the exit code (see the epilog of
    --help: 2 with a one-line message on standard error for a run that
    cannot be done)."""
    # numpy's linear algebra (OpenBLAS) would start a thread per core, each
    # spinning after every use: the tool's few matrix sums need one. Set
    # before numpy is first imported, here and in the workers started.
    os.environ.setdefault(NUMPY_THREADS_VARIABLE, "1")
    argv = sys.argv[1:] if argv is None else list(argv)
    word = argv[command_position(argv) :][:1]
    command = misspelt_command(word[0]) if word else None
    if command is not None:
        print(f"{PROGRAM}: unknown command '{word[0]}': did you mean '{command}'?", file=sys.stderr)
        return EXIT_USAGE
    args = command_parser().parse_args(with_command(argv))
    # What a run records of how it was started.
    args.command_line = [PROGRAM, *argv]
    module: CommandModule = args.command_module
    try:
        return module.command(args)
    except (CommandError, formats.SpillFileError) as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return EXIT_USAGE
    except RunFailed as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return EXIT_FAILED
    except BrokenPipeError:
        # The reader of the listing went away (kelm-seed | head).
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILED
