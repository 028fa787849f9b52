"""Dask plugins that park kelm-seed where a test acts. ParkOneChunk parks
one chunk on the worker that is about to seed it: that worker holds the
chunk, and does nothing more, until the test kills it. The test thus kills
a worker that is busy with a chunk, by construction, however fast the
chunks go. ParkResults holds back the results of finished chunks from the
run, ParkPlacements the placements of its parts, ParkTheMerge the merge
of its ROOT parts on a worker, ParkThreadCounts the
scheduler's answer to a question for the threads of its workers;
dask_setup, a nanny preload, holds the start of a LocalCluster before its
worker processes are spawned, ParkSpawnedWorkers each worker process as it
is being spawned."""

import asyncio
import itertools
import os
import threading

from distributed import SchedulerPlugin, WorkerPlugin

# The longest a worker stays parked: a test that fails before it kills the
# worker lets it go then.
PARK_SECONDS = 300


def mark(marker):
    """Writes this process's pid and a newline to the file ``marker``,
    unless it exists; True when it did."""
    try:
        parked = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        return False
    os.write(parked, f"{os.getpid()}\n".encode())
    os.close(parked)
    return True


class ParkOneChunk(WorkerPlugin):
    """Parks the first chunk of kelm-seed that any worker of the cluster
    starts, and writes that worker's pid and a newline to ``marker``."""

    def __init__(self, marker):
        self.marker = str(marker)

    def transition(self, key, start, finish, *args, **kwargs):
        # Marked already: one chunk is parked.
        if finish != "executing" or not str(key).startswith("kelm-seed-") or not mark(self.marker):
            return
        # The worker's event loop waits here: the chunk is not seeded, and
        # the scheduler counts it as the worker's.
        threading.Event().wait(PARK_SECONDS)


class ParkResults(WorkerPlugin):
    """Parks the first hand-over of results of kelm-seed's chunks that any
    worker of the cluster is asked for, and writes that worker's pid and
    a newline to ``marker``: the run that asked waits for them, by
    construction, until it stops waiting. The worker goes on serving
    everything else."""

    def __init__(self, marker):
        self.marker = str(marker)

    def setup(self, worker):
        handing_over = worker.handlers["get_data"]
        marker = self.marker

        async def get_data(comm, keys, *args, **kwargs):
            # Marked already: one hand-over is parked.
            if any(str(key).startswith("kelm-seed-") for key in keys) and mark(marker):
                await asyncio.sleep(PARK_SECONDS)
            return await handing_over(comm, keys, *args, **kwargs)

        worker.handlers["get_data"] = get_data


class ParkPlacements(WorkerPlugin):
    """Parks every placement of a part of kelm-seed's output that a worker
    of the cluster starts, in the thread that runs it, and writes that
    worker's pid and a newline to ``marker`` at the first: the run waits
    for them, by construction, until it stops waiting. The parts stay
    unplaced; the worker's event loop goes on serving everything else."""

    def __init__(self, marker):
        self.marker = str(marker)

    def setup(self, worker):
        from KELM.io import parts

        place = parts.place_part
        marker = self.marker

        def parked(part, target, offset):
            mark(marker)
            threading.Event().wait(PARK_SECONDS)
            place(part, target, offset)

        parts.place_part = parked


class ParkTheMerge(WorkerPlugin):
    """Parks the merge of kelm-seed's ROOT parts on the worker that merges
    them, once it has merged ``merged`` parts (and removed them), or, for
    None, as it closes the merged file once the run has named the last
    part, and writes that worker's pid and a newline to ``marker``: the
    test then acts on a run whose worker is merging, by construction. The
    worker goes on serving everything else."""

    def __init__(self, marker, merged):
        self.marker = str(marker)
        self.merged = merged

    def setup(self, worker):
        from KELM import _chunks

        merger = _chunks.RunFileMerger
        marker, merged = self.marker, self.merged

        class ParkedMerger:
            def __init__(self, *args):
                self._merger = merger(*args)
                self._appended = 0

            def append(self, part):
                if self._appended == merged and mark(marker):
                    threading.Event().wait(PARK_SECONDS)
                self._appended += 1
                self._merger.append(part)

            def close(self):
                if merged is None and mark(marker):
                    threading.Event().wait(PARK_SECONDS)
                self._merger.close()

            def __getattr__(self, name):
                return getattr(self._merger, name)

        _chunks.RunFileMerger = ParkedMerger


class ParkThreadCounts(SchedulerPlugin):
    """Parks the ``ask``-th question for the threads of its workers that the
    scheduler gets from now on (a client's nthreads), and writes the
    scheduler's pid and a newline to ``marker``: the client that asked
    waits for the answer, by construction, until it stops waiting. The
    scheduler goes on serving everything else."""

    def __init__(self, marker, ask):
        self.marker = str(marker)
        self.ask = ask

    async def start(self, scheduler):
        answer = scheduler.handlers["ncores"]
        asked = itertools.count(1)
        marker, ask = self.marker, self.ask

        async def ncores(workers=None):
            if next(asked) == ask and mark(marker):
                await asyncio.sleep(PARK_SECONDS)
            return answer(workers=workers)

        scheduler.handlers["ncores"] = ncores


async def dask_setup(nanny):
    """As a nanny preload (distributed.nanny.preload: ["parked"]), run in
    the process that starts a LocalCluster, once for each of its workers
    before the worker's process is spawned: adds that process's pid and a
    newline to the file that the environment variable PARKED_START names,
    and holds the start of the worker there. So no worker process is ever
    being spawned while the start is held."""
    parked = os.open(os.environ["PARKED_START"], os.O_CREAT | os.O_WRONLY | os.O_APPEND)
    os.write(parked, f"{os.getpid()}\n".encode())
    os.close(parked)
    await asyncio.sleep(PARK_SECONDS)


def _parked_in_a_spawned_worker(marker, maker):
    """What a ParkSpawnedWorkers comes back as where it is unpickled: in the
    process ``maker`` that made it, itself; in another, a process being
    spawned, the same, once that process has added its pid and a newline to
    ``marker`` and waited there."""
    if os.getpid() != maker:
        parked = os.open(marker, os.O_CREAT | os.O_WRONLY | os.O_APPEND)
        os.write(parked, f"{os.getpid()}\n".encode())
        os.close(parked)
        threading.Event().wait(PARK_SECONDS)
    return ParkSpawnedWorkers(marker, maker)


class ParkSpawnedWorkers:
    """A value of the Dask configuration of a run, set before its
    LocalCluster starts: a nanny hands its configuration to the worker
    process it spawns, which unpickles it, as it starts, long before it is
    a worker. So each worker process holds there, being spawned, and adds
    its pid and a newline to ``marker``."""

    def __init__(self, marker, maker=None):
        self.marker = str(marker)
        self.maker = os.getpid() if maker is None else maker

    def __reduce__(self):
        return _parked_in_a_spawned_worker, (self.marker, self.maker)
