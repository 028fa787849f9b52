"""A Dask worker plugin that parks one chunk of kelm-seed on the worker
that is about to seed it: that worker holds the chunk, and does nothing
more, until the test kills it. The test thus kills a worker that is busy
with a chunk, by construction, however fast the chunks go."""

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
