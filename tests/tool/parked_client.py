"""A client preload (distributed.client.preload: ["parked_client"]) that
parks the cancel of kelm-seed's chunks still in flight, in the run's own
client: the first cancel writes this process's pid and a newline to the
file that the environment variable PARKED_CANCEL names, and does not
complete for PARK_SECONDS. The run waits for it, by construction, until it
stops waiting."""

import asyncio
import os

from parked import PARK_SECONDS, mark


def dask_setup(client):
    cancel = client._cancel

    async def parked(futures, *args, **kwargs):
        if mark(os.environ["PARKED_CANCEL"]):
            await asyncio.sleep(PARK_SECONDS)
        return await cancel(futures, *args, **kwargs)

    client._cancel = parked
