"""Seeded fuzz run of the map's ``process`` over every spill representation.

Each case is made from (seed, case index) alone: a random or mutated input
handed to ``process`` as a dict (or dict subclass), a JSON str or bytes, a
"JsonCpp" capsule, a KELM::Data proxy (mutated through the proxy as well:
null entries, foreign seed references, odd tracks) or some other Python or
ROOT object. Mutations start from real spills made with KELM/generate.py.

Cases run in worker processes; a worker that dies takes only its current case
with it (a crash), one that stops answering within the time limit is killed
(a hang), and a new worker goes on with the next case. Every case ends in one
of six outcomes: ok (a spill without error record), error record, Python
exception (``process`` raised), disagreement, crash, hang. The result of every
call is also written out as JSON, so the writer is fuzzed along. A case given
as JSON text (str or bytes: damaged, with NUL and control characters, lone
surrogates) is also read by ``KELM.data_from_json``, whose spill is seeded in
turn: a disagreement is a text whose two roads give different spills, or
that one road refuses while the other takes it, or a data_from_json that
raises anything but ValueError.

  .venv/bin/python bench/fuzz_process.py --cases 100000 --seed 1
  .venv/bin/python bench/fuzz_process.py --replay 4711 --seed 1   # one case, in this process
"""

import argparse
import collections
import copy
import ctypes
import json
import os
import random
import select
import shutil
import subprocess
import sys
import tempfile
import time

OUTCOMES = ["ok", "error record", "Python exception", "disagreement", "crash", "hang"]
BASE_SPILLS = 40
# A case runs in milliseconds; the limit only tells a hang from slowness.
DEFAULT_CASE_TIME_LIMIT = 20.0
# Starting a worker imports ROOT and builds the base spills.
WORKER_START_TIME_LIMIT = 180.0
CAPSULE_NAME = b"JsonCpp"
OTHER_CAPSULE_NAME = b"NotJsonCpp"
REPRESENTATIONS = ["dict", "dict subclass", "str", "bytes", "capsule", "proxy"]


# ---- case generation (needs no ROOT) -------------------------------------------


def random_scalar(rng):
    return rng.choice(
        [
            None,
            True,
            False,
            0,
            -1,
            1,
            2**31,
            -(2**31) - 1,
            2**63,
            2**64 + 5,
            -(10**30),
            0.0,
            -0.0,
            1e-320,
            1e308,
            -1e308,
            float("nan"),
            float("inf"),
            -float("inf"),
            rng.uniform(-1e6, 1e6),
            "",
            "physics_event",
            "\u00e9\u4e2d",
            "\x00",
            "\udcff",
            "#/recon_events/0/sci_fi_event/helical_tracks/0",
            "#/recon_events/%d/sci_fi_event/straight_tracks/%d" % (rng.randint(-2, 9), rng.randint(-2, 9)),
            "x" * rng.randint(0, 300),
        ]
    )


def random_value(rng, depth=0):
    roll = rng.random()
    if depth > 3 or roll < 0.6:
        return random_scalar(rng)
    if roll < 0.8:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {
        rng.choice(["a", "seeds", "charge", "", "recon_events", "x"]): random_value(rng, depth + 1)
        for _ in range(rng.randint(0, 4))
    }


def containers(node, path=()):
    """Every (container, key) pair inside a JSON document, depth first."""
    found = []
    if isinstance(node, dict):
        for key, value in node.items():
            found.append((node, key))
            found.extend(containers(value))
    elif isinstance(node, list):
        for index, value in enumerate(node):
            found.append((node, index))
            found.extend(containers(value))
    return found


def mutate_document(rng, document):
    """Applies one to four random changes to a spill document, in place."""
    for _ in range(rng.randint(1, 4)):
        places = containers(document)
        kind = rng.random()
        if not places or kind < 0.08:
            document["daq_event_type"] = rng.choice(["physics_event", "calibration", "", "Physics_event", 5])
            continue
        parent, key = rng.choice(places)
        if kind < 0.45:
            parent[key] = random_value(rng)
        elif kind < 0.6:
            del parent[key]
        elif kind < 0.7 and isinstance(parent[key], list):
            items = parent[key]
            parent[key] = items * rng.randint(0, 3) if rng.random() < 0.5 else items[::-1]
        elif kind < 0.8 and isinstance(parent[key], list):
            parent[key].insert(rng.randint(0, len(parent[key])), None)
        elif kind < 0.9 and isinstance(parent[key], (int, float)) and not isinstance(parent[key], bool):
            parent[key] = rng.choice([0, -parent[key], parent[key] * 1e300, float("nan"), 2**70])
        else:
            parent[key] = copy.deepcopy(rng.choice(places)[0])
    return document


def mutate_text(rng, text):
    """Byte-level damage to JSON text: flips, cuts, insertions, repeats."""
    data = bytearray(text.encode())
    for _ in range(rng.randint(1, 5)):
        if not data:
            data.extend(b"{")
        at = rng.randrange(len(data))
        kind = rng.random()
        if kind < 0.3:
            data[at] = rng.randrange(256)
        elif kind < 0.5:
            del data[at:]
        elif kind < 0.7:
            data[at:at] = bytes(
                rng.choice([b"\x00", b"\x01", b"\x1f", b"\t", b"\xff", b"{", b"]", b'"', b"\\u", b"1e999", b"null,"])
            )
        elif kind < 0.85:
            chunk = data[at : at + rng.randint(1, 40)]
            data[at:at] = chunk * rng.randint(1, 20)
        else:
            del data[at : at + rng.randint(1, 40)]
    return bytes(data)


def nested(depth, leaf, as_list):
    value = leaf
    for _ in range(depth):
        value = [value] if as_list else {"a": value}
    return value


class SubDict(dict):
    pass


class RaisingItems(dict):
    """Nested in a spill, json.dumps asks it for items(), which raise."""

    def __init__(self, error):
        super().__init__(a=1)
        self.error = error

    def items(self):
        raise self.error


def odd_python_object(rng):
    """Something that is no spill representation, or a dict json cannot dump."""
    circular = {}
    circular["self"] = circular
    return rng.choice(
        [
            lambda: rng.randint(-5, 5),
            lambda: 1.5,
            lambda: None,
            lambda: [1, 2],
            lambda: (1,),
            lambda: {1, 2},
            lambda: object(),
            lambda: bytearray(b"{}"),
            lambda: memoryview(b"{}"),
            lambda: "\ud800",
            lambda: {1: 2},
            lambda: {"a": object()},
            lambda: circular,
            lambda: nested(rng.randint(900, 3000), 1, rng.random() < 0.5),
            lambda: {
                "recon_events": [
                    RaisingItems(rng.choice([ValueError("v"), TypeError("t"), MemoryError("m"), RecursionError("r")]))
                ]
            },
            lambda: SubDict(daq_event_type="physics_event", recon_events=[]),
        ]
    )()


class CaseMaker:
    """Builds case `index` of the run seeded `seed`: a description and a
    function that makes the object to hand to ``process``."""

    def __init__(self, seed, base_spills, native):
        self.seed = seed
        self.base_spills = base_spills
        self.native = native

    def make(self, index):
        rng = random.Random("%d/%d" % (self.seed, index))
        spill = copy.deepcopy(rng.choice(self.base_spills))
        kind = rng.random()
        if kind < 0.55:
            mutate_document(rng, spill)
            representation = rng.choice(REPRESENTATIONS)
            return "mutated document as " + representation, lambda: self.native.represent(rng, spill, representation)
        if kind < 0.75:
            text = mutate_text(rng, json.dumps(spill))
            roll = rng.random()
            if roll < 0.5:
                return "damaged text as bytes", lambda: text
            damaged = text.decode("utf-8", "replace")
            if roll < 0.6:
                at = rng.randrange(len(damaged) + 1)
                damaged = damaged[:at] + rng.choice(["\ud800", "\udcff"]) + damaged[at:]
                return "damaged text as str with a lone surrogate", lambda: damaged
            return "damaged text as str", lambda: damaged
        if kind < 0.92:
            return "mutated proxy", lambda: self.native.mutated_proxy(rng, spill)
        if kind < 0.97:
            return "odd Python object", lambda: odd_python_object(rng)
        if kind < 0.99:
            return "odd ROOT object", lambda: self.native.odd_root_object(rng)
        return "odd capsule", lambda: self.native.odd_capsule(rng)


# ---- the native side (ROOT, the map) -----------------------------------------------


class Native:
    """ROOT, KELM and the helpers a worker needs to build proxies and
    capsules and to judge results."""

    def __init__(self):
        import ROOT

        import KELM

        self.KELM, self.ROOT = KELM, ROOT
        self._declare_json_parser()
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        self._capsule_new = new
        self._keep = []
        self.seeder = KELM.MapCppTrackerPRFullSeed()
        self.seeder.birth("{}")

    def _declare_json_parser(self):
        ROOT = self.ROOT
        flags = ""
        if shutil.which("pkg-config"):
            flags = subprocess.run(["pkg-config", "--cflags-only-I", "jsoncpp"], capture_output=True, text=True).stdout
        ROOT.gInterpreter.AddIncludePath(flags.split()[0][2:] if flags.split() else "/usr/include/jsoncpp")
        ROOT.gSystem.Load(os.path.join(os.path.dirname(self.KELM.__file__), "libKELMMap.so"))
        if not ROOT.gInterpreter.Declare('#include "json/JsonWrapper.hh"\n'):
            raise SystemExit("cling cannot read the KELM headers: no capsules can be made")

    def capsule(self, text, name=CAPSULE_NAME):
        document = self.ROOT.KELM.JsonWrapper.StringToJson(text)
        self._keep = [document]  # the capsule points into it; one case at a time
        return self._capsule_new(self.ROOT.addressof(document), name, None)

    def odd_capsule(self, rng):
        """A capsule of a document that is no spill, or one of another name."""
        text = rng.choice(["[]", "5", "null", '"physics_event"', "{}", '{"recon_events": 5}', "[{}]", "1e400"])
        try:
            return self.capsule(text, rng.choice([CAPSULE_NAME, OTHER_CAPSULE_NAME]))
        except Exception:
            return text

    def represent(self, rng, spill, representation):
        text = json.dumps(spill)
        if representation == "dict":
            return spill
        if representation == "dict subclass":
            return SubDict(spill)
        if representation == "str":
            return text
        if representation == "bytes":
            return text.encode()
        # The capsule and the proxy need the text to parse; if it does not,
        # the text itself is the case.
        try:
            if representation == "capsule":
                return self.capsule(text)
            return self.KELM.data_from_json(text)
        except Exception:
            return text

    def _tracker_events(self, data):
        spill = data.GetSpill()
        events = spill.GetReconEvents() if spill else None
        if not events:
            return []
        return [event.GetSciFiEvent() for event in events if event and event.GetSciFiEvent()]

    def mutated_proxy(self, rng, spill):
        ROOT = self.ROOT
        try:
            data = self.KELM.data_from_json(json.dumps(spill))
        except Exception:
            return ROOT.KELM.Data()
        self._keep = [data]
        for _ in range(rng.randint(1, 3)):
            scifis = self._tracker_events(data)
            kind = rng.randrange(9)
            if kind == 0 and data.GetSpill() and data.GetSpill().GetReconEvents():
                data.GetSpill().GetReconEvents().push_back(ROOT.nullptr)
            elif kind == 1 and scifis:
                rng.choice(scifis).add_helical_track(ROOT.nullptr)
            elif kind == 2 and scifis:
                rng.choice(scifis).add_straight_track(ROOT.nullptr)
            elif kind == 3 and scifis:
                seeds = ROOT.std.vector["KELM::SciFiSeed*"]()
                seeds.push_back(ROOT.nullptr)
                rng.choice(scifis).assign_seeds(seeds)
            elif kind == 4 and scifis:
                # A seed referring to a track of another spill, which is then deleted.
                other = self.KELM.data_from_json(json.dumps(spill))
                tracks = [t for s in self._tracker_events(other) for t in s.helical_tracks()]
                seed = ROOT.KELM.SciFiSeed()
                ROOT.SetOwnership(seed, False)
                if tracks:
                    seed.setPRTrackRef(rng.choice(tracks))
                seeds = ROOT.std.vector["KELM::SciFiSeed*"]()
                seeds.push_back(seed)
                rng.choice(scifis).assign_seeds(seeds)
                del other
            elif kind == 5 and scifis:
                tracks = [t for s in scifis for t in list(s.helical_tracks()) + list(s.straight_tracks()) if t]
                if tracks:
                    track = rng.choice(tracks)
                    values = ROOT.std.vector["double"]()
                    for _ in range(rng.randint(0, 14)):
                        values.push_back(rng.choice([0.0, float("nan"), float("inf"), 1.0, -1e308]))
                    track.set_fit_covariance(values)
            elif kind == 6 and data.GetSpill():
                data.GetSpill().SetReconEvents(ROOT.nullptr)
            elif kind == 7:
                data.SetSpill(ROOT.nullptr)
            elif kind == 8 and data.GetSpill():
                data.GetSpill().SetDaqEventType(rng.choice(["physics_event", "", "\x00physics_event"]))
        return data

    def disagreement(self, text, processed, recorded):
        """How ``process(data_from_json(text))`` differs from what
        ``process(text)`` gave (``processed``, as JSON text; ``recorded``:
        whether it carries an error record), or None where they agree."""
        try:
            data = self.KELM.data_from_json(text)
        except ValueError:
            return None if recorded else "data_from_json refuses a text process takes"
        except Exception as exc:
            return "data_from_json raised " + type(exc).__name__
        if self.KELM.data_to_json(self.seeder.process(data)) != processed:
            return "the two roads give different spills"
        return None

    def odd_root_object(self, rng):
        ROOT = self.ROOT

        def claiming(base, name):
            class LookAlike(base):
                def Class_Name(self):
                    return name

            return LookAlike

        return rng.choice(
            [
                lambda: ROOT.bind_object(ROOT.nullptr, "KELM::Data"),
                lambda: ROOT.bind_object(ROOT.nullptr, rng.choice(["KELM::ImageData", "KELM::Spill"])),
                lambda: ROOT.KELM.Spill(),
                lambda: ROOT.KELM.ReconEvent(),
                lambda: ROOT.KELM.SciFiEvent(),
                lambda: ROOT.TVector3(1, 2, 3),
                lambda: ROOT.KELM.JobHeaderData(),
                lambda: ROOT.KELM.ImageData(),
                lambda: ROOT.KELM.Data(),
                lambda: claiming(ROOT.TVector3, "KELM::Data")(),
                lambda: claiming(ROOT.KELM.Spill, "KELM::Data")(),
                lambda: claiming(ROOT.KELM.ImageData, "KELM::Data")(),
                lambda: claiming(ROOT.KELM.Data, rng.choice(["KELM::ImageData", "KELM::RunFooterData"]))(),
            ]
        )()

    def run(self, make):
        """Hands the case's object to ``process`` and writes the result out;
        the outcome and, for an exception or a disagreement, what it was."""
        given = make()
        try:
            result = self.seeder.process(given)
        except Exception as exc:
            return "Python exception", type(exc).__name__
        spill = result.GetSpill()
        written = self.KELM.data_to_json(result)
        if isinstance(given, (str, bytes)):
            disagreement = self.disagreement(given, written, bool(spill and spill.GetErrors().size()))
            if disagreement:
                return "disagreement", disagreement
        if not spill or not spill.GetErrors().size():
            return "ok", None
        # Where the failure was raised: the "(at ...)" of the first message.
        message = str(next(iter(spill.GetErrors())).second[0])
        return "error record", message[message.rfind("(at ") + 4 : -1] if message.endswith(")") else "no location"


# ---- worker and parent ---------------------------------------------------------------


def base_spills(seed):
    from KELM import generate

    return generate.generate_spills(BASE_SPILLS, seed)


def silence_root_crash_handler(ROOT):
    """A crash kills the worker at once instead of ROOT printing (slowly) a
    stack trace of every thread: the parent tells crashes by the worker's
    death."""
    for name in ("kSigSegmentationViolation", "kSigBus", "kSigIllegalInstruction", "kSigFloatingException"):
        ROOT.gSystem.ResetSignal(getattr(ROOT, name))


def discard_framework_log(ROOT):
    """Most cases write a stack trace to the framework log (standard error);
    the worker keeps standard error for what a crash leaves."""
    if not ROOT.gInterpreter.Declare('#include "services/Squeak.hh"\nstd::ostream kelm_fuzz_discarded_log(nullptr);\n'):
        raise SystemExit("cling cannot read the KELM log header")
    ROOT.KELM.Squeak.setOutput(ROOT.kelm_fuzz_discarded_log)


def worker(seed, first, last, report_fd):
    import faulthandler

    faulthandler.enable()
    native = Native()
    silence_root_crash_handler(native.ROOT)
    discard_framework_log(native.ROOT)
    maker = CaseMaker(seed, base_spills(seed), native)
    report = os.fdopen(report_fd, "w", buffering=1)
    report.write("ready\n")
    for index in range(first, last):
        report.write("start %d\n" % index)
        _, make = maker.make(index)
        outcome, detail = native.run(make)
        report.write("done %d %s|%s\n" % (index, outcome, detail or ""))


class Tally:
    def __init__(self):
        self.outcomes = collections.Counter(dict.fromkeys(OUTCOMES, 0))
        self.details = collections.Counter()
        self.failures = []  # (index, outcome, last lines of the worker's stderr)

    def add(self, outcome, detail=None):
        self.outcomes[outcome] += 1
        if detail:
            self.details["%s: %s" % (outcome, detail)] += 1


class WorkerRun:
    """One worker process over the cases [next, last), restarted after a
    crash or a hang with the case after it."""

    def __init__(self, script, seed, first, last, case_time_limit, tally, scratch):
        self.script, self.seed, self.last = script, seed, last
        self.next = first
        self.case_time_limit = case_time_limit
        self.tally = tally
        self.stderr_path = os.path.join(scratch, "worker-%d.err" % first)
        self.process = None

    def _start(self):
        read_fd, write_fd = os.pipe()
        with open(self.stderr_path, "w") as stderr:
            self.process = subprocess.Popen(
                [
                    sys.executable,
                    self.script,
                    "--worker",
                    str(self.next),
                    str(self.last),
                    "--seed",
                    str(self.seed),
                    "--report-fd",
                    str(write_fd),
                ],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=stderr,
                pass_fds=(write_fd,),
            )
        os.close(write_fd)
        self.reader = os.fdopen(read_fd, "r")
        self.current = None
        self.ready = False
        self.deadline = time.monotonic() + WORKER_START_TIME_LIMIT
        self.buffer = ""

    def fileno(self):
        return self.reader.fileno()

    def finished(self):
        return self.next >= self.last and self.process is None

    def ensure_running(self):
        if self.process is None and self.next < self.last:
            self._start()

    def _stderr_tail(self):
        with open(self.stderr_path, errors="replace") as stderr:
            return stderr.read()[-1500:]

    def _lost(self, outcome):
        """The worker died (crash) or was killed (hang): the case it was on,
        or the next one if it was between two, counts as `outcome`."""
        self.reader.close()
        if self.current is None and self.next >= self.last:
            # All its cases were reported; only its exit went wrong.
            self.process = None
            return
        index = self.current if self.current is not None else self.next
        self.tally.add(
            outcome,
            "signal %d" % -self.process.returncode
            if (self.process.returncode or 0) < 0
            else "exit %s" % self.process.returncode,
        )
        self.tally.failures.append((index, outcome, self._stderr_tail()))
        self.process = None
        self.next = index + 1

    def on_readable(self):
        chunk = os.read(self.reader.fileno(), 65536).decode()
        if not chunk:
            self.process.wait()
            if not self.ready:
                raise SystemExit("a fuzz worker could not start:\n" + self._stderr_tail())
            if self.current is None and self.next >= self.last:
                self.reader.close()
                self.process = None
            else:
                self._lost("crash")
            return
        self.buffer += chunk
        *lines, self.buffer = self.buffer.split("\n")
        for line in lines:
            word, _, rest = line.partition(" ")
            if word == "ready":
                self.ready = True
                self.deadline = time.monotonic() + self.case_time_limit
            elif word == "start":
                self.current = int(rest)
                self.deadline = time.monotonic() + self.case_time_limit
            elif word == "done":
                index, _, result = rest.partition(" ")
                outcome, _, detail = result.partition("|")
                self.tally.add(outcome, detail)
                self.current = None
                self.next = int(index) + 1
                # The next case starts at once, or the worker exits.
                limit = self.case_time_limit if self.next < self.last else WORKER_START_TIME_LIMIT
                self.deadline = time.monotonic() + limit

    def check_time(self):
        if self.process is not None and time.monotonic() > self.deadline:
            self.process.kill()
            self.process.wait()
            self._lost("hang")


def run(cases, seed, workers, case_time_limit, script):
    tally = Tally()
    bounds = [cases * w // workers for w in range(workers + 1)]
    with tempfile.TemporaryDirectory(prefix="kelm-fuzz-") as scratch:
        runs = [
            WorkerRun(script, seed, bounds[w], bounds[w + 1], case_time_limit, tally, scratch)
            for w in range(workers)
            if bounds[w] < bounds[w + 1]
        ]
        try:
            while not all(r.finished() for r in runs):
                for r in runs:
                    r.ensure_running()
                active = [r for r in runs if r.process is not None]
                readable, _, _ = select.select(active, [], [], 1.0)
                for r in readable:
                    r.on_readable()
                for r in active:
                    r.check_time()
        finally:
            for r in runs:
                if r.process is not None and r.process.poll() is None:
                    r.process.kill()
                    r.process.wait()
    return tally


def print_table(tally, cases, seed, seconds):
    print("fuzz run: %d cases, seed %d, %.0f s" % (cases, seed, seconds))
    print("| outcome | cases |")
    print("|---|---|")
    for outcome in OUTCOMES:
        print("| %s | %d |" % (outcome, tally.outcomes[outcome]))
    if tally.details:
        print("\nby kind:")
        for detail, count in tally.details.most_common():
            print("  %7d  %s" % (count, detail))
    for index, outcome, stderr in tally.failures[:10]:
        print(
            "\n%s in case %d (replay with --replay %d --seed %d); worker's stderr ends:\n%s"
            % (outcome, index, index, seed, stderr)
        )


def replay(index, seed):
    native = Native()
    maker = CaseMaker(seed, base_spills(seed), native)
    description, make = maker.make(index)
    print("case %d: %s" % (index, description))
    print("outcome: %s %s" % native.run(make))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument(
        "--case-time-limit",
        type=float,
        default=DEFAULT_CASE_TIME_LIMIT,
        help="seconds a case may take before its worker counts as hung",
    )
    parser.add_argument("--json", action="store_true", help="print the outcome counts as one JSON line at the end")
    parser.add_argument("--replay", type=int, metavar="INDEX", help="run one case in this process and print it")
    parser.add_argument("--worker", type=int, nargs=2, metavar=("FIRST", "LAST"), help=argparse.SUPPRESS)
    parser.add_argument("--report-fd", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.seed, args.worker[0], args.worker[1], args.report_fd)
        return
    if args.replay is not None:
        replay(args.replay, args.seed)
        return
    start = time.monotonic()
    tally = run(args.cases, args.seed, args.workers, args.case_time_limit, os.path.abspath(__file__))
    print_table(tally, args.cases, args.seed, time.monotonic() - start)
    if args.json:
        print(json.dumps({"outcomes": dict(tally.outcomes), "cases": args.cases, "seed": args.seed}))


if __name__ == "__main__":
    main()
