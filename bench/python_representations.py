"""How fast ``process`` is for each representation of the same spill.

One physics spill of 100 events, each with two helical tracks (trackers 0
and 1) and one straight track, goes through ``process`` as a dict, a JSON
str, JSON bytes, a "JsonCpp" capsule and a KELM::Data proxy. Printed: spills
per second for each, and its ratio to the proxy path; then the steps that
the paths are made of, timed one by one (the native seeding, ``_process``
alone, is one of them). The C++ seeding benchmark (bench/SeedingBenchmark.cc,
program ``seeding_benchmark``) measures the seeding without Python; pass its
figure with --native-spills-per-second to see it next to these.

Run against a build:
  PYTHONPATH=build/site .venv/bin/python bench/python_representations.py [--profile]
"""

import argparse
import cProfile
import ctypes
import json
import os
import pstats
import shutil
import subprocess

import ROOT
from benchmarking import EVENTS, benchmark_spill, seconds_per_call

import KELM

MIN_SECONDS = 2.0

# A capsule keeps the pointer to its name, so the name must outlive it.
CAPSULE_NAME = b"JsonCpp"


def declare_native_helpers():
    """Makes the host's JSON parser, spill converter and the map known to
    cling, for the capsule and the step timings."""
    flags = ""
    if shutil.which("pkg-config"):
        flags = subprocess.run(["pkg-config", "--cflags-only-I", "jsoncpp"], capture_output=True, text=True).stdout
    include = flags.split()[0][2:] if flags.split() else "/usr/include/jsoncpp"
    ROOT.gInterpreter.AddIncludePath(include)
    ROOT.gSystem.Load(os.path.join(os.path.dirname(KELM.__file__), "libKELMMap.so"))
    if not ROOT.gInterpreter.Declare(
        '#include "json/JsonWrapper.hh"\n'
        '#include "conversion/JsonCppSpillConverter.hh"\n'
        '#include "MapCppTrackerPRFullSeed/MapCppTrackerPRFullSeed.hh"\n'
    ):
        raise SystemExit("cling cannot read the KELM headers")


def json_capsule(document):
    """A capsule named "JsonCpp" pointing at the Json::Value `document`
    (which must outlive it)."""
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ROOT.addressof(document), CAPSULE_NAME, None)


def rate(call):
    """Calls per second of `call` (after one call to warm up), over at least
    MIN_SECONDS."""
    call()
    return 1 / seconds_per_call(call, MIN_SECONDS)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--native-spills-per-second",
        type=float,
        help="the seeding benchmark's figure for a spill of this size, printed alongside",
    )
    parser.add_argument("--profile", action="store_true", help="cProfile the dict path and print the top entries")
    args = parser.parse_args()

    declare_native_helpers()
    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth("{}")

    spill = benchmark_spill()
    text = json.dumps(spill)
    document = ROOT.KELM.JsonWrapper.StringToJson(text)
    proxy = KELM.data_from_json(text)
    inputs = {"dict": spill, "str": text, "bytes": text.encode(), "capsule": json_capsule(document), "proxy": proxy}
    if json.loads(KELM.data_to_json(seeder.process(inputs["capsule"])))["errors"]:
        raise SystemExit("the benchmark spill does not seed cleanly")

    print(f"process(), one spill of {EVENTS} events (2 helical + 1 straight track each), {len(text)} bytes of JSON")
    rates = {name: rate(lambda given=given: seeder.process(given)) for name, given in inputs.items()}
    for name, spills_per_second in rates.items():
        print(f"  {name:8s} {spills_per_second:9.1f} spills/s  {spills_per_second / rates['proxy']:5.2f} x proxy")

    native = ROOT.KELM.MapCppTrackerPRFullSeed()
    native.birth("{}")
    converter = ROOT.KELM.JsonCppSpillConverter()
    steps = {
        "json.dumps(dict)": lambda: json.dumps(spill),
        "text -> Json::Value (parse)": lambda: ROOT.KELM.JsonWrapper.StringToJson(text),
        "Json::Value -> Data (spill reader)": lambda: converter.convert(document),
        "Data -> Data (deep copy)": lambda: ROOT.KELM.Data(proxy),
        "_process (seeding, native)": lambda: native.process(proxy),
        "Data -> JSON text (for reference)": lambda: ROOT.KELM.DataToJsonText(proxy),
    }
    print("steps, each alone (calls through cppyy; its overhead is a few microseconds):")
    for name, step in steps.items():
        print(f"  {name:36s} {1e3 / rate(step):8.3f} ms")
    if args.native_spills_per_second:
        print(f"  seeding benchmark (C++ only)         {1e3 / args.native_spills_per_second:8.3f} ms")
    else:
        print("  the C++-only figure: run build/bench/seeding_benchmark and pass it with --native-spills-per-second")

    if args.profile:
        profile = cProfile.Profile()
        profile.runcall(lambda: [seeder.process(spill) for _ in range(200)])
        pstats.Stats(profile).sort_stats("tottime").print_stats(6)


if __name__ == "__main__":
    main()
