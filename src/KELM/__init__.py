"""KELM tracker seeding.

The map ``MapCppTrackerPRFullSeed`` turns the pattern-recognition tracks of
the scintillating-fibre trackers into Kalman-filter seeds::

    import KELM
    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth('{"trackers": [{"tracker_number": 0, "seed_distance": 1100.0, "axial_field": 3.0}]}')
    data = seeder.process(spill)     # dict, JSON text (str or bytes), or ROOT.KELM.Data
    arrays = KELM.seed_arrays(data)  # numpy: state (n, 5), covariance (n, 5, 5), ...
    KELM.errors(data)                # {module: [message, ...]}

Configuration (the JSON object given to ``birth``): ``"trackers"``, a list
of ``{"tracker_number": int, "seed_distance": mm, "axial_field": tesla}``;
without it, trackers 0 and 1 at 1100 mm in 3 T. ``"helical_jacobian"``:
"convention" (the default: the seed convention's Jacobian) or "derivative"
(the derivative of the state a helical seed carries, whose covariance
tells the truth). ``"helical_covariance"``: "linear" (the default) or
"second_order" (with "derivative" only). ``"covariance_inflation"``:
``{"helical": [5 factors], "straight": [4 factors]}``, variance factors per
state component. A key a typo away from a known one ("unknown
configuration key 'tracker': did you mean 'trackers'?"), an unknown key
of a tracker entry and a seed distance not above 0 are refused
(ValueError); other top-level keys, another module's, are ignored with a
warning in the framework log, and a key given twice is warned of too (the
last counts). ``resolved_configuration`` shows what a text configures. The
configuration lives in process-wide
framework globals, made by the first ``birth``: a later ``birth``, of any
map, keeps them and ignores its own text (``configuration()`` tells what
is in use, ``reset_configuration()`` drops it so the next ``birth``
configures afresh).

Seeds: a helical seed's state is (x, px, y, py, q/pz), a straight seed's
(x, dx/dz, y, dy/dz); ``KELM.TrackModel`` tells them apart (helical 1,
straight 0), and ``KELM.TrackList`` numbers the list of a seed's track
the same way, under the words of the truth file and the JSON addresses
("helical_tracks", "straight_tracks"). Units: mm, MeV/c (q/pz in
1/(MeV/c)), tesla. ``seed_arrays`` and the ``seeds`` tree of the files
``KELM.rootfile.RootWriter`` writes pad a straight seed with NaN to five
entries, and give each seed its ``seed_flags`` (``KELM.SeedFlag``): a
degenerate track still gets a seed, flagged; keep ``seed_flags == 0``.

Behaviours worth knowing:

- A spill the map cannot read or seed comes back with an error record
  (``errors``) instead of raising. A spill whose seeding fails part-way
  keeps the seeds that its later events held before; its error record
  marks it.
- A JSON text (str or bytes) ends at its first NUL character.
- The map imports the Python module ``ROOT`` once, at its first
  ``process``; if that import fails, every later ``process`` in the
  interpreter fails the same way.
- What an accessor returns (``GetSpill()``, ``GetReconEvents()``,
  ``seeds()``, ``getStateVector()``, ...) keeps the object it points into
  alive, so chained calls on a temporary are safe; ``np.asarray`` of a
  ``TMatrixD`` gives its real shape.

Importing the package is quick: ROOT, the event data model
(``ROOT.KELM.Data``, ``ROOT.KELM.Spill``, ...) and the map are loaded on
first use of any of them, or as soon as ROOT itself is imported, so that
ROOT knows our classes from then on; the configuration and log functions
load neither ROOT's Python bridge nor its interpreter. A ROOT session without this package
finds our classes once ``library_path()`` is on LD_LIBRARY_PATH.

Files: ``read_seeds`` and ``read_truth`` give the seeds of a seeded file
(JSON lines, gzip, ROOT, a dataset of parts) and the tracks of a truth file
as awkward records, numpy arrays or a pandas DataFrame (KELM.reading);
``parts`` lists the files of a dataset of parts in input order::

    seeds = KELM.read_seeds("run7-seeded.root", library="pd")   # or .jsonl, .jsonl.gz, OUT.parts
    good = seeds[seeds.seed_flags == 0]

More: README.md, docs/root-files.md (the files and how to read them),
docs/spill-format.md (the JSON spill document), ``help(KELM.rootfile)``,
``help(KELM.arrays)``, ``kelm-seed --help``.
"""

from __future__ import annotations

import errno as _errno
import os as _os
from typing import TYPE_CHECKING, Any

from KELM import _native
from KELM._version import __version__
from KELM.reading import parts, read_seeds, read_truth
from KELM.seeds import SeedFlag, TrackList, TrackModel

# Loads the native side once and returns ROOT: what the package's modules
# call before they use ROOT.
_load = _native.load

__all__ = [
    "NON_FINITE_FORMS",
    "MapCppTrackerPRFullSeed",
    "SeedFlag",
    "TrackList",
    "TrackModel",
    "Units",
    "__version__",
    "configuration",
    "data_from_json",
    "data_to_json",
    "errors",
    "flush_log",
    "library_path",
    "log_level",
    "native_output_to_log",
    "parts",
    "read_seeds",
    "read_truth",
    "reset_configuration",
    "resolved_configuration",
    "seed_arrays",
    "set_log_file",
    "set_log_level",
]

if TYPE_CHECKING:
    import numpy as np

# Names this package gives out only once the native side is loaded.
_NATIVE_NAMES = ("MapCppTrackerPRFullSeed", "Units")
_LOG_LEVELS = ("debug", "info", "warning", "error", "fatal")
# How written JSON text gives NaN and +-Infinity (KELM::JsonNonFinite): bare
# words (NaN, Infinity, as Python's json does), null, or the strings "NaN",
# "Infinity", "-Infinity". The reader takes all three.
NON_FINITE_FORMS = ("bare", "null", "string")
# data_to_json's native writer for each form, found once: a lookup through
# ROOT's namespaces costs as much as writing a small spill.
_spill_text_writers: dict[str, Any] = {}

_native.install()


def __getattr__(name: str) -> Any:
    if name in _NATIVE_NAMES:
        _load()
        return _native.objects[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    # The public API only: the submodules that importing binds here (seeds,
    # reading, ...) stay reachable as attributes but are not listed.
    return sorted(__all__)


def data_from_json(text: str | bytes) -> Any:
    """Return a new ``ROOT.KELM.Data`` read from a spill in JSON text.

    The proxy owns the spill: it is deleted with the proxy. ``text`` is a
    ``str`` or ``bytes``, which ends, as for ``process``, at its first NUL
    character: what follows is not read. Text that is not a valid spill
    document raises ``ValueError`` whose message names the JSON path (or
    the line and column) of the fault; so does a ``str`` that UTF-8 cannot
    encode (a lone surrogate).
    """
    ROOT = _load()
    text = _text_to_first_nul(text)
    try:
        data = ROOT.KELM.DataFromJsonText(text)
    except ROOT.KELM.Exceptions.Exception as exc:
        raise ValueError(exc.what()) from None
    ROOT.SetOwnership(data, True)
    return data


def _text_to_first_nul(text: Any) -> Any:
    """The bytes of a JSON text (str as UTF-8) up to its first NUL; what
    is neither is left to the native call to refuse."""
    if isinstance(text, str):
        try:
            text = text.encode()
        except UnicodeEncodeError as error:
            raise ValueError(
                f"the text cannot be encoded as UTF-8: {error.reason} at character {error.start + 1}"
            ) from None
    end = text.find(b"\0") if isinstance(text, bytes) else -1
    return text if end < 0 else text[:end]


def data_to_json(data: Any, non_finite: str = "bare") -> str:
    """Return the spill held by a ``ROOT.KELM.Data`` as one line of JSON text.

    ``non_finite`` says how NaN, Infinity and -Infinity (which seeds of
    degenerate tracks hold) are written: "bare", the words as Python's json
    module reads and writes them; "null", for strict JSON readers, losing
    which of the three it was; or "string", the texts "NaN", "Infinity" and
    "-Infinity" (awkward reads them with ``ak.from_json(text,
    nan_string="NaN", posinf_string="Infinity", neginf_string="-Infinity")``).
    data_from_json reads all three."""
    if non_finite not in NON_FINITE_FORMS:
        raise ValueError(f"non_finite must be one of {', '.join(NON_FINITE_FORMS)}, not {non_finite!r}")
    write = _spill_text_writers.get(non_finite)
    if write is None:
        root = _load()
        native, form = root.KELM.DataToJsonText, getattr(root.KELM.JsonNonFinite, non_finite)
        write = _spill_text_writers[non_finite] = lambda spill: native(spill, form)
    return str(write(data))


def seed_arrays(data: Any) -> dict[str, np.ndarray]:
    """The seeds of ``data`` (a ``ROOT.KELM.Data``, or an iterable of them)
    as a dict of numpy arrays named as the branches of the ``seeds`` tree;
    see KELM.arrays.seed_arrays."""
    from KELM import arrays

    return arrays.seed_arrays(data)


def errors(data: Any) -> dict[str, list[str]]:
    """The error record of the spill of ``data`` (a ``ROOT.KELM.Data``) as
    a new dict: module name -> list of messages, in the order recorded.
    Empty for a spill without errors, or a Data without a spill."""
    _load()
    spill = data.GetSpill()
    if not spill:
        return {}
    return {str(entry.first): [str(message) for message in entry.second] for entry in spill.GetErrors()}


def library_path() -> str:
    """The folder of the KELM libraries, their ROOT dictionaries and their
    rootmaps. A ROOT session that has not imported KELM (C++, PyROOT,
    RDataFrame) reads the ``kelm`` tree of our files once this folder is on
    LD_LIBRARY_PATH when it starts: ROOT finds our classes through the
    rootmap there and loads the library on their first use."""
    return _native.HERE


def resolved_configuration(config_text: str) -> str:
    """The configuration ``config_text`` (JSON text as given to ``birth``) as
    JSON text with every default filled in: {"helical_jacobian":
    "convention" or "derivative", "trackers": [{"tracker_number",
    "seed_distance" (mm), "axial_field" (tesla)}, ...]}. ValueError, naming
    the offending key, for a bad configuration."""
    from KELM import _chunks

    resolved: str = _chunks.resolved_configuration(config_text)
    return resolved


def configuration() -> str | None:
    """The configuration the process's framework globals were made from (by
    the first ``birth``), as JSON text with every default filled in (see
    resolved_configuration); None while there are none.

    The globals are process-wide: a later ``birth``, of any map, keeps them
    and ignores its configuration. reset_configuration drops them."""
    from KELM import _chunks

    return _chunks.configuration() or None


def reset_configuration() -> None:
    """Drop the process's framework globals, so that the next ``birth`` of
    any map configures them afresh from its own configuration. Maps made
    before go on working and see the new configuration once it is made;
    until then, seeding a spill records an error in it."""
    from KELM import _chunks

    _chunks.reset_configuration()


def set_log_level(level: str) -> None:
    """Make ``level`` ("debug", "info", "warning", "error" or "fatal") the
    lowest level the framework log writes. The default is "warning", or what
    the environment variable KELM_LOG_LEVEL names; at "debug" the log
    carries the stack trace of every failure a map records in a spill."""
    from KELM import _chunks

    if level not in _LOG_LEVELS:
        raise ValueError(f"log level {level!r} is not one of {', '.join(_LOG_LEVELS)}")
    _chunks.set_log_level(_LOG_LEVELS.index(level))


def log_level() -> str:
    """The lowest level the framework log writes (see set_log_level)."""
    from KELM import _chunks

    return _LOG_LEVELS[_chunks.log_level()]


def _open_log(path: str) -> int:
    """A descriptor of the log file ``path``, opened for appending. A link
    there is followed only when it is this user's own: one that another
    user planted, in a folder both can write, is refused."""
    flags = _os.O_WRONLY | _os.O_APPEND | _os.O_CREAT | _os.O_CLOEXEC
    try:
        try:
            return _os.open(path, flags | _os.O_NOFOLLOW, 0o666)
        except OSError as error:
            if error.errno != _errno.ELOOP:
                raise
        if _os.lstat(path).st_uid == _os.geteuid():
            return _os.open(path, flags, 0o666)
        cause = "it is a link that another user made"
    except OSError as error:
        cause = error.strerror or str(error)
    raise OSError(f"Cannot open the log file {path}: {cause}")


def set_log_file(path: str | _os.PathLike[str] | None) -> None:
    """Send the framework log to the file ``path`` (appended to); None sends
    it back to standard error. OSError if the file cannot be opened, or if
    it is a link that another user made."""
    from KELM import _chunks

    descriptor = None if path is None else _open_log(_os.fspath(path))
    try:
        # The log's own stream opens the file this process holds open.
        _chunks.set_log_file("" if descriptor is None else f"/proc/self/fd/{descriptor}")
    finally:
        if descriptor is not None:
            _os.close(descriptor)


def flush_log() -> None:
    """Write out what the framework log holds. OSError if writing the log
    has failed since its output was last set (a log file on a full disk,
    say): what it could not write is lost."""
    from KELM import _chunks

    if not _chunks.flush_log():
        raise OSError(_errno.EIO, "the framework log could not be written")


def native_output_to_log(enabled: bool = True) -> None:
    """While ``enabled``, what the native side writes to standard output
    (the map's "No recon events found" for a physics spill without an event
    list) goes to the framework log at level "info" instead, leaving
    standard output to the program's own product."""
    from KELM import _chunks

    _chunks.divert_standard_output(bool(enabled))
