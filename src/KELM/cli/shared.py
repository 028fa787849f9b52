"""What the commands of kelm-seed share in parsing their command lines:
argument types and the progress options (what a run does with them is
KELM.run's; the program name and the exit codes are KELM.tool's)."""

import argparse


def non_negative(text: str) -> int:
    """argparse type: a whole number of at least 0."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a number of at least 0, not {text}")
    return value


def whole_number(text: str) -> int:
    """argparse type: a whole number (of any sign)."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None


# Units of byte sizes given on the command line.
BYTE_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}


def byte_size(text: str) -> int:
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


def add_progress_options(parser: argparse.ArgumentParser, quiet_help: str, progress_note: str = "") -> None:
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
