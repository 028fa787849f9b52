"""KELM tracker seeding.

Importing the package loads ROOT and the host library, so that the event
data model (``ROOT.KELM.Data``, ``ROOT.KELM.Spill``, ...) is known to ROOT
and to Python.
"""

import os
import warnings

# The PyPI build of ROOT announces, at its first use, that it is an alpha
# release; that notice would bury every warning that matters.
warnings.filterwarnings("ignore", message=r"\s*This distribution of ROOT is in alpha stage")

import ROOT  # noqa: E402

_HERE = os.path.dirname(os.path.abspath(__file__))


def _load_host_library():
    # Cling reads our headers when it first meets one of our classes.
    ROOT.gInterpreter.AddIncludePath(os.path.join(_HERE, "include"))
    library = os.path.join(_HERE, "libKELMHost.so")
    if ROOT.gSystem.Load(library) < 0:
        raise ImportError("cannot load the KELM host library " + library)


_load_host_library()

# Maps recognise a proxy by its Class_Name(). The compiled dictionary gives
# the qualified name ("KELM::Data"), but were our headers declared to cling
# before a class is first used (as user code may do), cling would compile
# ClassDef's own Class_Name(), which gives the bare name ("Data"), and maps
# would refuse every proxy of that class. Using them now binds the
# dictionary's.
for _record in ("Data", "JobHeaderData", "JobFooterData", "RunHeaderData", "RunFooterData", "ImageData"):
    getattr(ROOT.KELM, _record).Class_Name()
del _record

# The map types: each is defined by its extension module, installed beside
# this package, which needs the host library loaded first.
from _MapCppTrackerPRFullSeed import MapCppTrackerPRFullSeed  # noqa: E402,F401


def data_from_json(text):
    """Return a new ``ROOT.KELM.Data`` read from a spill in JSON text.

    The proxy owns the spill: it is deleted with the proxy. Text that is not
    a valid spill document raises ``ValueError`` whose message names the
    JSON path (or the line and column) of the fault.
    """
    try:
        data = ROOT.KELM.DataFromJsonText(text)
    except ROOT.KELM.Exceptions.Exception as exc:
        raise ValueError(exc.what()) from None
    ROOT.SetOwnership(data, True)
    return data


def data_to_json(data):
    """Return the spill held by a ``ROOT.KELM.Data`` as one line of JSON text."""
    return str(ROOT.KELM.DataToJsonText(data))
