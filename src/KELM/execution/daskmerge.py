"""The parts of a ROOT output merged on a worker of the Dask cluster, as
they come, instead of in the client: the client moves none of their bytes.

One task of the run (merge_on_worker) leaves its worker's pool of threads
(so that the worker goes on seeding meanwhile), makes a KELM._chunks.
RunFileMerger of a file of its own in the parts folder, on the storage
the run has checked that its workers share with the client, and merges
the parts that the client names on a Dask queue of the run, in input
order, removing each once merged, until the client says the last has
come; the client then renames the merged file into its output. When the
merge on the worker fails before it has removed a part (its task never
started, say), the client merges the parts here, as a run without a
cluster does; once parts are gone with it (its worker died, the scheduler
went away, the disk is full), the output cannot be made: one line says
why, and nothing poses as the output.
"""

from __future__ import annotations

import contextlib
import os
import time
import uuid
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, cast

from KELM.tool import PROGRAM, first_line

if TYPE_CHECKING:
    from KELM.io.parts import Merge

# Seconds a merging task waits for word of the next part, before it looks
# whether it is still wanted; and the longest it waits for word at all, or
# for its merged file once the last part is named, before the run gives up
# on it (a part's seeding, and the merge, take a fraction of that).
MESSAGE_SECONDS = 1
MERGE_SECONDS = 120
# The Dask priority of the merging task: above the pieces' (0).
MERGE_PRIORITY = 1
# Seconds given to the scheduler to take the name of a part.
PUT_SECONDS = 10
# How often the wait for the merged file looks up from it (for a signal).
WAIT_SECONDS = 0.1


class MergedFileUnwritable(OSError):
    """The worker could not write the merged file (a full disk, say): a
    failure to write the output itself, which the run reports as such, in
    the words of the cause alone."""


def merge_on_worker(folder: str, configuration: str, trees: str, compression: int, queue_name: str) -> tuple[str, int]:
    """The task that merges the parts the client names on the Dask queue
    ``queue_name`` (``[index, path]`` for each, counted from 0; then
    ``[count, None]`` after the last) into a new file in ``folder``, made
    as the client's own RunFileMerger would make it (``configuration``,
    ``trees``, ``compression``): returns (its path, the spills merged).
    OSError when a part cannot be merged, when word does not come in
    MERGE_SECONDS, or when the task was tried before and the names it took
    then are gone from the queue; none of the file is left then."""
    import distributed

    from KELM import _chunks

    distributed.secede()
    worker = distributed.get_worker()
    key = worker.get_current_task()
    queue = distributed.Queue(queue_name)
    path = os.path.join(folder, f"merged-{uuid.uuid4().hex}.root")
    merger = _chunks.RunFileMerger(path, configuration, trees, compression)
    try:
        merged = 0
        while True:
            index, part = _next_message(queue, worker, key)
            if index != merged:
                raise OSError(f"the merge was tried again at part {index}: the parts before it are not named again")
            if part is None:
                break
            _merged_into(merger, path, part)
            os.remove(part)
            merged += 1
        _merged_into(merger, path, None)
        return path, int(merger.spills)
    except BaseException:
        merger.stop()
        with contextlib.suppress(OSError):
            merger.close()
        with contextlib.suppress(OSError):
            os.remove(path)
        raise


def _merged_into(merger: Any, path: str, part: str | None) -> None:
    """Appends ``part`` to ``merger``, writing the file ``path``, or closes
    it when ``part`` is None; MergedFileUnwritable with the cause alone when
    ``path`` cannot be written."""
    try:
        merger.append(part) if part is not None else merger.close()
    except OSError as error:
        unwritable = f"cannot write {path}: "
        if str(error).startswith(unwritable):
            raise MergedFileUnwritable(str(error)[len(unwritable) :]) from None
        raise


def _next_message(queue: Any, worker: Any, key: Any) -> list[Any]:
    """The next message on ``queue``; OSError when none comes in
    MERGE_SECONDS, or once the task ``key`` of ``worker`` is no longer
    wanted (its run released it)."""
    deadline = time.monotonic() + MERGE_SECONDS
    while True:
        try:
            message: list[Any] = queue.get(timeout=MESSAGE_SECONDS)
            return message
        except TimeoutError:
            state = worker.state.tasks.get(key)
            if state is None or state.state not in ("executing", "long-running"):
                raise OSError("the run no longer wants the merge") from None
            if time.monotonic() > deadline:
                raise OSError(f"no part was named in {MERGE_SECONDS:g} s") from None


class WorkerMerge:
    """The merge, on a worker of the cluster of ``client``, of the ROOT
    parts of the output whose temporary file is ``target`` (a
    KELM.io.parts.Merge): the worker writes a file of its own in the parts
    folder ``folder`` with the ``layout`` (configuration, trees,
    compression) of the output. ``conclude`` waits for it while the client
    is connected (the pool does, as it closes); ``finish`` then renames it
    to ``target``. ``merge_here()`` makes the Merge in the client that
    takes over, from the first part, when the worker's fails with every
    part still there."""

    def __init__(
        self,
        client: Any,
        target: str,
        folder: str,
        layout: tuple[str, str, int],
        merge_here: Callable[[], Merge],
    ) -> None:
        import distributed

        self._client = client
        self._target = target
        self._merge_here = merge_here
        # The parts taken so far, in order, for a merge here.
        self._parts: list[str] = []
        # The merge here, once the worker's has failed.
        self._here: Merge | None = None
        # What conclude found: the merged file and its spills, or whether
        # a signal broke the wait off.
        self._concluded = False
        self._merged: tuple[str, int] | None = None
        self._stopped = False
        # Why the worker's merge failed, in a few words, once known; and
        # whether it was that the merged file could not be written.
        self._failure = "it was lost with its worker or the scheduler"
        self._unwritable = False
        name = f"{PROGRAM}-merge-{uuid.uuid4().hex}"
        self._queue = distributed.Queue(name, client=client)
        # Ahead of the pieces waiting for a worker: it merges from the first part.
        self._future = client.submit(
            merge_on_worker, folder, *layout, name, key=name, pure=False, priority=MERGE_PRIORITY
        )

    @property
    def spills(self) -> int:
        """The spills merged, once finished."""
        if self._here is not None:
            return self._here.spills
        return self._merged[1] if self._merged is not None else 0

    def append(self, part: str) -> None:
        """Has the part file ``part`` merged after those before. OSError
        when the merge here cannot take it."""
        self._parts.append(part)
        if self._here is None and not self._named([len(self._parts) - 1, part]):
            self._take_over()
        elif self._here is not None:
            self._here.append(part)

    def conclude(self, stop: Callable[[], bool]) -> None:
        """Names the end of the parts and waits (MERGE_SECONDS at most) for
        the worker's merged file; a signal meanwhile (``stop()`` turns
        true) breaks the wait off. Nothing once concluded, or merged here."""
        if self._concluded or self._here is not None:
            return
        self._concluded = True
        stopped_before = stop()
        if self._named([len(self._parts), None]):
            self._merged = self._merged_file(lambda: not stopped_before and stop())
        self._release()

    def finish(self, stop: Callable[[], bool]) -> None:
        """Gives the merged file the name ``target``, or, when the worker's
        merge failed, finishes the merge here (a signal meanwhile, ``stop()``
        turning true, breaks it off). OSError on failure."""
        self.conclude(stop)
        if self._stopped:
            raise OSError("stopped by a signal during the merge")
        if self._merged is not None:
            os.replace(self._merged[0], self._target)
            return
        if self._here is None:
            self._take_over()
        cast("Merge", self._here).finish(stop)

    def abandon(self) -> None:
        """Gives the merge up (what the worker wrote goes with the parts
        folder)."""
        self._release()
        if self._here is not None:
            self._here.abandon()

    def _named(self, message: list[Any]) -> bool:
        """True once the queue has taken ``message``; False when the
        worker's merge has ended (failed) or the scheduler does not take it."""
        if self._future.done():
            return False
        try:
            self._queue.put(message, callback_timeout=PUT_SECONDS)
        except Exception:  # a scheduler that went away, for any reason
            return False
        return True

    def _merged_file(self, stop: Callable[[], bool]) -> tuple[str, int] | None:
        """(path, spills) of the worker's merged file; None when its merge
        failed, did not end in MERGE_SECONDS, or ``stop()`` turned true
        first (then ``_stopped``)."""
        import distributed

        deadline = time.monotonic() + MERGE_SECONDS
        while not self._future.done():
            if stop():
                self._stopped = True
                return None
            if time.monotonic() > deadline or self._client.status not in ("running", "connecting"):
                return None
            with contextlib.suppress(TimeoutError):
                distributed.wait([self._future], timeout=WAIT_SECONDS)
        if self._future.status != "finished":
            return None
        try:
            path, spills = self._future.result(timeout=PUT_SECONDS)
        except Exception:  # its worker went away with it: merged here
            return None
        return str(path), int(spills)

    def _take_over(self) -> None:
        """Starts the merge here, of every part taken so far; OSError when
        the worker's merge has removed some of them."""
        self._release()
        if not all(os.path.exists(part) for part in self._parts):
            if self._unwritable:
                raise OSError(self._failure)
            raise OSError(f"the merge of its parts on a worker failed: {self._failure}")
        self._here = self._merge_here()
        for part in self._parts:
            self._here.append(part)

    def _release(self) -> None:
        """Lets the worker's merge go, its future and the queue, once it
        has noted why the merge failed, if it did."""
        import distributed

        if self._future.status == "error":
            with contextlib.suppress(Exception):
                error = self._future.exception(timeout=PUT_SECONDS)
                self._failure = "its worker died" if isinstance(error, distributed.KilledWorker) else first_line(error)
                self._unwritable = isinstance(error, MergedFileUnwritable)
        with contextlib.suppress(Exception):
            self._future.release()
        with contextlib.suppress(Exception):
            self._queue.close()
