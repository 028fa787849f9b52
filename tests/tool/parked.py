"""Dask plugins that park kelm-seed where a test acts. ParkOneChunk parks
one chunk on the worker that is about to seed it: that worker holds the
chunk, and does nothing more, until the test kills it. The test thus kills
a worker that is busy with a chunk, by construction, however fast the
chunks go. ParkResults holds back the results of finished chunks from the
run; parked_start, a nanny preload, holds the start of a LocalCluster."""

import asyncio
import os
import threading

from distributed import WorkerPlugin

# The longest a worker stays parked: a test that fails before it kills the
# worker lets it go then.
PARK_SECONDS = 300


class ParkOneChunk(WorkerPlugin):
    """Parks the first chunk of kelm-seed that any worker of the cluster
    starts, and writes that worker's pid and a newline to ``marker``."""

    def __init__(self, marker):
        self.marker = str(marker)

    def transition(self, key, start, finish, *args, **kwargs):
        if finish != "executing" or not str(key).startswith("kelm-seed-"):
            return
        try:
            marker = os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:  # one chunk is parked already
            return
        os.write(marker, f"{os.getpid()}\n".encode())
        os.close(marker)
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
            if any(str(key).startswith("kelm-seed-") for key in keys):
                try:
                    parked = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
                except FileExistsError:  # one hand-over is parked already
                    pass
                else:
                    os.write(parked, f"{os.getpid()}\n".encode())
                    os.close(parked)
                    await asyncio.sleep(PARK_SECONDS)
            return await handing_over(comm, keys, *args, **kwargs)

        worker.handlers["get_data"] = get_data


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
