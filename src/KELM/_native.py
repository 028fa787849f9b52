"""The native side of the package: ROOT, our libraries with their
dictionaries and the map's extension module, loaded once, on first use or
as soon as ROOT itself is imported (so that ROOT knows our classes from then
on)."""

from __future__ import annotations

import importlib.machinery
import os
import sys
import threading
import warnings
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, cast

from KELM.seeds import NO_TRACK, SeedFlag, TrackList, TrackModel

if TYPE_CHECKING:
    from importlib.abc import Loader
    from importlib.machinery import ModuleSpec
    from types import ModuleType

HERE = os.path.dirname(os.path.abspath(__file__))
# The libraries whose classes and functions Python reaches through ROOT,
# each with its dictionary, in the order they depend on each other.
_DICTIONARY_LIBRARIES = ("libKELMEvent.so", "libKELMJson.so", "libKELMServices.so", "libKELMRootIO.so")
# The record classes that maps recognise by their Class_Name().
_RECORD_CLASSES = ("Data", "JobHeaderData", "JobFooterData", "RunHeaderData", "RunFooterData", "ImageData")

# A class of each library whose dictionary holds namespaces of constants.
_NAMESPACE_READERS = ("GlobalsManager", "SeedTable")

_load_lock = threading.RLock()
# What load() made: ROOT, the map type and the units, by name.
objects: dict[str, Any] = {}

# The PyPI build of ROOT announces, at its first use, that it is an alpha
# release; that notice would bury every warning that matters.
warnings.filterwarnings("ignore", message=r"\s*This distribution of ROOT is in alpha stage")


def load() -> Any:
    """Loads ROOT, our libraries with their dictionaries and the map's
    extension module, once; returns ROOT."""
    with _load_lock:
        if objects:
            return objects["ROOT"]
        import ROOT

        # Importing ROOT for the first time runs _LoadAfterROOT, which has
        # loaded everything by now.
        if objects:
            return objects["ROOT"]
        # Cling reads our headers when it first meets one of our classes.
        ROOT.gInterpreter.AddIncludePath(os.path.join(HERE, "include"))
        # Our dictionaries name classes of each other's libraries; ROOT
        # finds those libraries by name, here.
        ROOT.gSystem.AddDynamicPath(HERE)
        for library in _DICTIONARY_LIBRARIES:
            path = os.path.join(HERE, library)
            if ROOT.gSystem.Load(path) < 0:
                raise ImportError("cannot load the KELM library " + path)
        # Maps recognise a proxy by its Class_Name(). The compiled dictionary
        # gives the qualified name ("KELM::Data"), but were our headers declared
        # to cling before a class is first used (as user code may do), cling
        # would compile ClassDef's own Class_Name(), which gives the bare name
        # ("Data"), and maps would refuse every proxy of that class. Using
        # them now binds the dictionary's.
        for record in _RECORD_CLASSES:
            getattr(ROOT.KELM, record).Class_Name()
        from KELM import _lifelines, _matrices

        _lifelines.keep_owners_alive(ROOT)
        _matrices.make_matrices_numpy_aware(ROOT)
        # The map types: each is defined by its extension module, installed
        # beside this package, which needs our libraries loaded first.
        from _MapCppTrackerPRFullSeed import MapCppTrackerPRFullSeed

        # Cling reads the headers of a library's dictionary when it first
        # meets one of its classes; a namespace of constants alone (Units,
        # SeedFlag) does not make it read them.
        for known in _NAMESPACE_READERS:
            getattr(ROOT.KELM, known)
        check_track_codes(ROOT.KELM)
        check_seed_flags(ROOT.KELM.SeedFlag.Bit)
        objects.update(ROOT=ROOT, MapCppTrackerPRFullSeed=MapCppTrackerPRFullSeed, Units=ROOT.KELM.Units)
        return ROOT


def check_track_codes(native: Any) -> None:
    """ImportError unless TrackModel, TrackList and NO_TRACK give the values
    of SciFiSeed::TrackModel, TrackList and SeedTable::kNoTrack of the
    namespace ``native`` (ROOT.KELM)."""
    models = {"straight": int(native.SciFiSeed.kStraight), "helical": int(native.SciFiSeed.kHelical)}
    if models != {model.name: int(model) for model in TrackModel}:
        raise ImportError(f"KELM.TrackModel does not match SciFiSeed::TrackModel {models}")
    lists = {"straight_tracks": int(native.TrackList.straight), "helical_tracks": int(native.TrackList.helical)}
    if lists != {track_list.name: int(track_list) for track_list in TrackList}:
        raise ImportError(f"KELM.TrackList does not match KELM::TrackList {lists}")
    if int(native.SeedTable.kNoTrack) != NO_TRACK:
        raise ImportError(f"KELM.seeds.NO_TRACK does not match SeedTable::kNoTrack {int(native.SeedTable.kNoTrack)}")


def check_seed_flags(flag_enum: Any) -> None:
    """ImportError unless SeedFlag gives the bits of KELM::SeedFlag (zero_charge
    is kZeroCharge, and so on)."""
    for flag in SeedFlag:
        name = str(flag.name)
        native_name = "k" + "".join(word.capitalize() for word in name.split("_"))
        native = getattr(flag_enum, native_name, None)
        if native is None or int(native) != int(flag):
            raise ImportError(f"KELM.SeedFlag.{name} is not KELM::SeedFlag::{native_name} ({native})")


class _LoadAfterROOT:
    """Loads the native side right after ROOT is imported, so that a user's
    ``import KELM, ROOT`` knows our classes as an eager import would. A
    meta path finder and loader by their protocols (find_spec;
    create_module and exec_module): importlib.abc's base classes would
    take longer to import than the rest of the package."""

    def __init__(self) -> None:
        self._root_loader: Loader | None = None

    def find_spec(
        self, fullname: str, path: Sequence[str] | None = None, target: ModuleType | None = None
    ) -> ModuleSpec | None:
        if fullname != "ROOT":
            return None
        sys.meta_path.remove(self)
        module_spec = importlib.machinery.PathFinder.find_spec(fullname, path)
        if module_spec is None or module_spec.loader is None:
            return module_spec
        # A loader by its protocol, not by importlib.abc's base class.
        self._root_loader, module_spec.loader = module_spec.loader, self  # type: ignore[assignment]
        return module_spec

    def _found_loader(self) -> Loader:
        # ROOT's own loader: find_spec, which the import system asks first, set it.
        return cast("Loader", self._root_loader)

    def create_module(self, module_spec: ModuleSpec) -> ModuleType | None:
        return self._found_loader().create_module(module_spec)

    def exec_module(self, module: ModuleType) -> None:
        self._found_loader().exec_module(module)
        try:
            load()
        except Exception as error:  # ROOT itself must stay importable
            warnings.warn(f"KELM could not load its classes into ROOT: {error}", RuntimeWarning, stacklevel=2)


def install() -> None:
    """Loads the native side now if ROOT is imported already, else as soon
    as it is."""
    if "ROOT" in sys.modules:
        load()
    else:
        sys.meta_path.insert(0, _LoadAfterROOT())
