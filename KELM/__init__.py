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
