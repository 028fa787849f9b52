"""Threads that make their first ``process`` call at the same moment: the
one-time import of "ROOT" behind that first call must not deadlock them.

Each trial is a fresh interpreter (the import happens once per process), run
as a subprocess under a time limit, so a deadlock fails the test instead of
hanging the suite. The interpreter switches threads as often as it can, so
that a thread is very likely to be preempted inside the one-time import
while the others reach it."""

import concurrent.futures
import subprocess
import sys
import textwrap

import pytest

# Per trial; a trial that finishes takes the few seconds of importing ROOT,
# and over a minute on a machine busy with other builds and test runs (seen
# at a load of 50 on 15 cores). A deadlock never finishes.
TRIAL_TIME_LIMIT = 300
TRIALS = 8
PARALLEL_TRIALS = 4

# argv: number of threads, then "package" (KELM imported first, so ROOT is
# loaded before the first call) or "module" (only the extension module, so
# the first call itself imports ROOT). Prints one line per thread.
_TRIAL = textwrap.dedent("""
    import sys, threading

    threads, entry = int(sys.argv[1]), sys.argv[2]
    if entry == "package":
        import KELM
        MapType = KELM.MapCppTrackerPRFullSeed
    else:
        from _MapCppTrackerPRFullSeed import MapCppTrackerPRFullSeed as MapType

    seeder = MapType()
    seeder.birth("{}")
    spill = '{"daq_event_type": "", "recon_events": [], "run_number": 7, "spill_number": 1}'
    start = threading.Barrier(threads)
    results = [None] * threads

    def first_call(i):
        start.wait()
        result = seeder.process(spill)  # owns the spill that GetSpill() points into
        results[i] = result.GetSpill().GetRunNumber()

    sys.setswitchinterval(1e-6)
    workers = [threading.Thread(target=first_call, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    sys.setswitchinterval(0.005)
    for result in results:
        print(result)
""")


def _run_trial(threads, entry):
    try:
        run = subprocess.run(
            [sys.executable, "-c", _TRIAL, str(threads), entry],
            capture_output=True,
            text=True,
            timeout=TRIAL_TIME_LIMIT,
        )
    except subprocess.TimeoutExpired:
        return "hang"
    if run.returncode != 0:
        return "exit %d: %s" % (run.returncode, run.stderr[-2000:])
    return run.stdout.split()


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("threads", [2, 8])
@pytest.mark.parametrize("entry", ["package", "module"])
def test_concurrent_first_calls_all_return(threads, entry):
    with concurrent.futures.ThreadPoolExecutor(PARALLEL_TRIALS) as pool:
        outcomes = list(pool.map(lambda _: _run_trial(threads, entry), range(TRIALS)))
    assert outcomes == [["7"] * threads] * TRIALS
