"""Seeding pieces of work on the workers of a Dask cluster.

A run either connects to the scheduler of an existing cluster
(``tcp://host:port``, ``tls://host:port`` with the certificates of Dask's
own configuration, or a scheduler file such as ``dask scheduler
--scheduler-file``, dask-jobqueue and dask-mpi write) or starts a
``distributed.LocalCluster`` of N worker processes of one thread each on
this machine, listening on loopback only and speaking TLS with credentials
made for the run, which no other user of the machine holds; its HTTP pages
(health, metrics, task lists) serve nothing.

Every piece of work is one task, which carries the run's configuration
text too: each worker process makes its framework globals with it on its
first task (each worker is given one at the start of a run, while this
process sets up its own) and keeps them for the next ones. A worker process
of several threads seeds one piece at a time. What travels depends on the
storage the workers share with this process:

- By default the workers read and write the files themselves: a task names
  a place of an input (a byte range of a JSON lines file, a range of ROOT
  entries; lines of standard input travel as they are) and the part file
  to write (KELM.io.parts), and only the digest of the seeded spills comes
  back (for a run that lists no seeds and plots none, only their tally,
  counted on the worker: KELM.execution.tally). Where the lines of each place start, and how many there are, the
  workers find too, a task for each place ahead of the seeding
  (line_ranges): this process does not read the input to cut it. At the
  start every worker shows that it can read the inputs and write the parts
  folder (StorageNotShared when one cannot). The workers also place the
  JSON lines parts of an output into it, a task for each part once its
  offset is known (KELM.io.parts.Assembly), and one of them merges the
  ROOT parts, as they come, in a task of the run that leaves its pool of
  threads (KELM.execution.daskmerge): this process moves none of their
  bytes.
- Shipped (``--dask-ship``), for workers that share no storage: a chunk of
  JSON lines carries its lines, and its seeded spills come back as text to
  be written here; ROOT input is not sent.

Results come back in input order, with at most CHUNKS_PER_THREAD pieces per
worker thread in flight. A worker that dies while it holds pieces has them
rescheduled by the scheduler on other workers (Dask's
``distributed.scheduler.allowed-failures``, 3 by default), which write
their parts again, whole; a piece whose task raises is tried CHUNK_RETRIES
more times. A piece that still fails comes out as a seeding.FailedChunk,
in its place.
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import concurrent.futures
import contextlib
import functools
import itertools
import logging
import os
import signal
import threading
import time
import uuid
import warnings
from collections.abc import Awaitable, Callable, Iterable, Iterator
from typing import TYPE_CHECKING, Any, NamedTuple, TypeVar, cast

from KELM.execution.daskmerge import WorkerMerge
from KELM.execution.protocol import ExecutorFailed, PartNotWritten
from KELM.execution.seeding import (
    FailedChunk,
    Keep,
    Piece,
    SeededChunk,
    assembly_of,
    part_target,
    seeded_in_part,
)
from KELM.io import sources
from KELM.io.formats import SpillFileError
from KELM.tool import PROGRAM, first_line

if TYPE_CHECKING:
    from KELM.execution.columns import ChunkDigest
    from KELM.execution.tally import ChunkTally
    from KELM.io.parts import Merge, PartsFolder, PartTarget

T = TypeVar("T")
# A piece of work in flight: the piece, its part (or None) and its task's
# distributed.Future.
InFlight = tuple[Piece, "PartTarget | None", Any]

LOCAL_PREFIX = "local:"
SCHEMES = ("tcp://", "tls://")
# Seconds to reach a scheduler and find a worker there; a LocalCluster has
# longer to start its processes on a busy machine.
CONNECT_SECONDS = 10
LOCAL_START_SECONDS = 120
# Seconds given to the workers to show that they reach the files (a first
# open on a shared file system may be slow), and to a gather of the results
# of finished pieces of work.
STORAGE_CHECK_SECONDS = 60
GATHER_SECONDS = 120
# Seconds given to the scheduler to tell the threads of its workers, and to
# the client to cancel the pieces of work still in flight at the end of a
# run.
ANSWER_SECONDS = 10
CANCEL_SECONDS = 10
# Seconds given to the client and a LocalCluster to close.
CLOSE_SECONDS = 10
# How often a wait for results looks up from it (for a stop request).
WAIT_SECONDS = 0.1
CHUNKS_PER_THREAD = 2
CHUNK_RETRIES = 2
# Seconds given to the workers, at the end of a run, to place the parts they
# were given; what they have not placed by then is placed here.
PLACE_SECONDS = 120

# The scheduler of a scheduler file is at its "address".
SCHEDULER_FILE_SUFFIX = ".json"
# The HTTP pages of a LocalCluster's scheduler and workers: none.
NO_HTTP_ROUTES: dict[str, list[str]] = {"distributed.scheduler.http.routes": [], "distributed.worker.http.routes": []}


class ClusterAddress(NamedTuple):
    """Where a run's pieces go: the address as given, the number of
    LocalCluster workers to start (None for a scheduler), and the
    scheduler's address (None for a LocalCluster)."""

    text: str
    local_workers: int | None
    scheduler: str | None


class ClusterUnreachable(Exception):
    """A cluster that cannot be reached or started, or that has no
    workers: one line."""


class ConnectInterrupted(Exception):
    """A stop request that came while the run waited for its cluster (or
    for the results of its workers)."""


class DeadlinePassed(TimeoutError):
    """A wait on the cluster that came to its deadline."""


class StorageNotShared(Exception):
    """A worker that cannot read an input or write the parts folder: one
    line naming the worker and the path."""


class ClusterLost(ExecutorFailed):
    """The scheduler went away during the run: one line."""


def _scheduler(text: str) -> str | None:
    """The scheduler address ``tcp://HOST:PORT`` or ``tls://HOST:PORT`` of
    ``text``, or None."""
    if text.startswith(SCHEMES):
        host, _, port = text.split("://", 1)[1].rpartition(":")
        if host and port.isdigit():
            return text
    return None


def cluster_address(text: str) -> ClusterAddress:
    """argparse type: ``local:N`` (N worker processes on this machine, N at
    least 1), the address of a scheduler, ``tcp://HOST:PORT`` or
    ``tls://HOST:PORT``, or a scheduler file (FILE.json) that gives one,
    read when the run connects (scheduler_of_file)."""
    import argparse

    if text.startswith(LOCAL_PREFIX):
        count = text[len(LOCAL_PREFIX) :]
        if count.isdigit() and int(count) >= 1:
            return ClusterAddress(text, int(count), None)
    elif _scheduler(text):
        return ClusterAddress(text, None, text)
    elif text.endswith(SCHEDULER_FILE_SUFFIX):
        return ClusterAddress(text, None, None)
    raise argparse.ArgumentTypeError(
        f"expected local:N (N at least 1), tcp://HOST:PORT or a scheduler file FILE.json, not {text!r}"
    )


def scheduler_of_file(document: object, path: str) -> str:
    """The scheduler address that ``document``, the parsed scheduler file
    ``path``, gives; ClusterUnreachable when it gives none."""
    address = document.get("address") if isinstance(document, dict) else None
    if not isinstance(address, str) or not _scheduler(address):
        raise ClusterUnreachable(f"the scheduler file {path} gives no address tcp://HOST:PORT or tls://...")
    return address


def _never() -> bool:
    return False


def _within(make_coroutine: Callable[[], Awaitable[T]], deadline: float, stop: Callable[[], bool]) -> T:
    """The result of the coroutine that ``make_coroutine()`` makes, run on
    an event loop of its own: TimeoutError past the monotonic ``deadline``,
    ConnectInterrupted once ``stop()`` is true; either way it is cancelled."""

    async def bounded() -> T:
        task = asyncio.ensure_future(make_coroutine())
        try:
            while True:
                done, _ = await asyncio.wait({task}, timeout=WAIT_SECONDS)
                if done:
                    return task.result()
                if stop():
                    raise ConnectInterrupted()
                if time.monotonic() > deadline:
                    raise TimeoutError()
        finally:
            task.cancel()

    return asyncio.run(bounded())


def _waited(future: concurrent.futures.Future[T], deadline: float, stop: Callable[[], bool]) -> T:
    """The result of the concurrent.futures.Future ``future``: DeadlinePassed
    past the monotonic ``deadline``, ConnectInterrupted once ``stop()`` is
    true; either way it is cancelled (if it has not started running)."""
    try:
        while not concurrent.futures.wait([future], timeout=WAIT_SECONDS).done:
            if stop():
                raise ConnectInterrupted()
            if time.monotonic() > deadline:
                raise DeadlinePassed()
        return future.result()
    finally:
        future.cancel()


def _in_thread(call: Callable[[], T], name: str) -> concurrent.futures.Future[T]:
    """A concurrent.futures.Future of ``call()``, run in a daemon thread of
    its own, which a run that stops waiting for it leaves behind."""
    outcome: concurrent.futures.Future[T] = concurrent.futures.Future()

    def run() -> None:
        if not outcome.set_running_or_notify_cancel():
            return
        try:
            outcome.set_result(call())
        except BaseException as error:  # handed to the waiter, whatever it is
            outcome.set_exception(error)

    threading.Thread(target=run, name=name, daemon=True).start()
    return outcome


def _give_up_start(started: concurrent.futures.Future[Any], earlier: set[Any]) -> None:
    """Gives up the start of a LocalCluster, ``started``: what it makes is
    closed once it is done, and the clusters made since ``earlier`` (a set
    of them) are not closed at this process's exit, where Dask would first
    wait up to 10 s for the start (their worker processes end with this
    process)."""
    import distributed

    def disown() -> None:
        for cluster in set(distributed.SpecCluster._instances) - earlier:
            cluster.shutdown_on_close = False

    # Exit functions run last registered first: before Dask's own.
    atexit.register(disown)
    started.add_done_callback(_close_started)


def _close_started(started: concurrent.futures.Future[Any]) -> None:
    """Closes the client and the LocalCluster that the start ``started``
    (a done future) made, if it made them: for a start given up."""
    if started.cancelled() or started.exception() is not None:
        return
    for closable in reversed(started.result()):
        with contextlib.suppress(Exception):
            closable.close(timeout=CLOSE_SECONDS)


def _connection_arguments(scheduler: str) -> dict[str, Any]:
    """The keywords of a client's connection to ``scheduler``: the TLS
    settings of Dask's configuration. ClusterUnreachable for a tls://
    address for which they give no certificates."""
    import distributed

    arguments: dict[str, Any] = distributed.Security().get_connection_args("client")
    if scheduler.startswith("tls://") and arguments.get("ssl_context") is None:
        raise ClusterUnreachable(
            f"cannot reach the Dask scheduler {scheduler}: Dask's configuration gives this client no TLS "
            "settings (distributed.comm.tls: ca-file, and client cert and key)"
        )
    return arguments


async def _identity(scheduler: str, arguments: dict[str, Any]) -> Any:
    """What the server at ``scheduler`` says it is, after Dask's handshake:
    its answer to "identity". OSError when it speaks no Dask."""
    import distributed

    comm = await distributed.comm.connect(scheduler, timeout=CONNECT_SECONDS, **arguments)
    try:
        await comm.write({"op": "identity", "reply": True})
        return await comm.read()
    finally:
        comm.abort()


# The configuration text this worker process's framework globals were made
# from, once they are.
_worker_configuration: str | None = None
_worker_lock = threading.Lock()


def seed_on_worker(config_text: str, keep: Keep, non_finite: str, tally: bool, chunk: Piece) -> SeededChunk:
    """The task of one shipped chunk: its SeededChunk (see
    seeding.seed_chunk), seeded with this process's framework globals for
    ``config_text``, without the chunk itself, which the client has, and
    with a ChunkTally for its digest when ``tally``."""
    from KELM.execution import seeding

    with _worker_lock:
        _configure(config_text)
        seeded = seeding.seed_chunk(chunk, keep, non_finite)
    return seeded._replace(chunk=None, digest=_tallied(seeded.digest, tally))


def seed_part_on_worker(
    config_text: str, non_finite: str, tally: bool, piece: Piece, part: PartTarget | None
) -> ChunkDigest | ChunkTally:
    """The task of one piece of work written by the worker: the piece
    seeded into the part of ``part`` (see seeding.seed_into_part) with this
    process's framework globals for ``config_text``; returns the
    ChunkDigest, or its ChunkTally when ``tally``."""
    from KELM.execution import seeding

    with _worker_lock:
        _configure(config_text)
        digest = seeding.seed_into_part(piece, part, non_finite)
    return _tallied(digest, tally)


def _tallied(digest: ChunkDigest | ChunkTally, tally: bool) -> ChunkDigest | ChunkTally:
    """``digest``, or the ChunkTally of it when ``tally``: counted here, the
    client takes no spill's rows."""
    from KELM.execution.tally import ChunkTally

    return ChunkTally(digest) if tally and not isinstance(digest, ChunkTally) else digest


def place_part_on_worker(part: str, target: str, offset: int) -> None:
    """The task of placing one part into the output (KELM.io.parts.place_part)."""
    from KELM.io import parts

    parts.place_part(part, target, offset)


def check_storage(inputs: Iterable[str], folder: str | None) -> str | None:
    """Run on each worker at the start of a run whose workers read and
    write the files: None when this process can read every file of
    ``inputs`` and write in ``folder`` (or None), else what it cannot do,
    "cannot read PATH: REASON" or "cannot write in FOLDER: REASON"."""
    for path in inputs:
        try:
            with open(path, "rb") as stream:
                stream.read(1)
        except OSError as error:
            return f"cannot read {path}: {error.strerror or error}"
    if folder is None:
        return None
    probe = os.path.join(folder, f".probe-{uuid.uuid4().hex}")
    try:
        os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600))
        os.remove(probe)
    except OSError as error:
        return f"cannot write in {os.path.dirname(folder)}: {error.strerror or error}"
    return None


def prepare_worker(config_text: str) -> None:
    """A task that sets up the seeding of this worker process for
    ``config_text`` ahead of its first chunk."""
    with _worker_lock:
        _configure(config_text)


def _configure(config_text: str) -> None:
    """Makes this process's framework globals from ``config_text``: on first
    use, and again (the old ones dropped) for another configuration."""
    global _worker_configuration
    import KELM
    from KELM.execution import seeding

    if _worker_configuration == config_text:
        return
    if _worker_configuration is None:
        seeding.set_up_log(None)
    else:
        _worker_configuration = None
        KELM.reset_configuration()
    # The run's own process has warned of what the configuration holds (keys
    # of other modules): one line, not one more per worker.
    level = KELM.log_level()
    KELM.set_log_level("error")
    try:
        seeding.configure(config_text)
    finally:
        KELM.set_log_level(level)
    _worker_configuration = config_text


def _tries(count: int) -> str:
    return "1 try" if count == 1 else f"{count} tries"


def dask_setup(worker: Any) -> None:
    """Run by each worker process of a LocalCluster started here (a Dask
    preload, so also in a worker that replaces one that died): it ignores
    SIGINT. Ctrl-C reaches the whole process group, and this process
    decides when its workers stop, as for --jobs. The process was spawned
    with SIGINT blocked (see _local_cluster), so that a Ctrl-C during its
    start waits until here, where it is dropped."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def _quiet_logs() -> None:
    # The client's and a LocalCluster's own log lines (Dask's logging
    # configuration gives them a handler on standard error) would break the
    # tool's one line per event there.
    for handler in logging.getLogger("distributed").handlers:
        handler.setLevel(logging.CRITICAL)


class DaskPool:
    """A client of a Dask cluster (started here for ``local:N``) seeding
    pieces of work with framework globals made from ``config_text``, JSON
    text with non-finite numbers in the form ``non_finite``. The workers
    write each piece into its part in ``parts`` (a KELM.io.parts.PartsFolder;
    None: into no file), unless ``ship``: then shipped chunks come back with
    their spills kept as ``keep`` says (seeding.KEEP_*). With ``tally``, a
    run that lists no seeds and plots none, each piece comes back with the
    ChunkTally of its digest (KELM.execution.tally), counted on its worker,
    instead of the digest's rows. ClusterUnreachable
    when there is no cluster to use; ConnectInterrupted when ``stop()``
    turns true while it waits for a scheduler, for a LocalCluster to start,
    for the scheduler to tell the threads of its workers or for the workers
    to show that they reach the files (check_storage).
    ``close`` ends the client, and the cluster if it was started here."""

    def __init__(
        self,
        address: ClusterAddress,
        config_text: str,
        non_finite: str = "bare",
        *,
        ship: bool = False,
        keep: Keep = None,
        parts: PartsFolder | None = None,
        tally: bool = False,
        stop: Callable[[], bool] = _never,
    ) -> None:
        import distributed

        _quiet_logs()
        self.address = address
        self._config_text = config_text
        self._non_finite = non_finite
        self._ship = ship
        self._keep = keep
        self._tally = tally
        self._parts = parts
        self._stop = stop
        # The distributed.LocalCluster started here, and the
        # distributed.Client, once they are.
        self._cluster: Any = None
        self.client: Any = None
        # The threads of each worker, as the scheduler last told them.
        self._worker_threads: dict[str, int] = {}
        # Placements of parts in flight: distributed.Future -> part.
        self._placements: dict[Any, str] = {}
        # The merges of ROOT parts on the workers.
        self._merges: list[WorkerMerge] = []
        try:
            if address.local_workers:
                self._start_local(distributed, stop)
            else:
                self._connect(distributed, stop)
            self._prepare_workers(distributed, config_text, stop)
        except (OSError, TimeoutError) as error:
            self.close()
            raise ClusterUnreachable(self._unreachable(error)) from None
        except (ConnectInterrupted, ClusterUnreachable):
            self.close()
            raise
        if parts is not None and not ship:
            parts.placer = self.place
            parts.merger = self.merge

    def place(self, part: str, target: str, offset: int) -> None:
        """Has a worker place ``part`` into ``target`` at ``offset``."""
        future = self.client.submit(place_part_on_worker, part, target, offset, pure=False, retries=CHUNK_RETRIES)
        self._placements[future] = part
        self._confirm_placements()

    def merge(self, target: str, configuration: str, merge_here: Callable[[], Merge]) -> Merge:
        """Has a worker merge the ROOT parts into ``target``, the output's
        file, recording ``configuration`` (see KELM.execution.daskmerge);
        ``merge_here()`` when the scheduler does not take the merge."""
        parts = cast("PartsFolder", self._parts)
        layout = (configuration, parts.trees, parts.compression)
        try:
            merge = WorkerMerge(self.client, target, parts.path, layout, merge_here)
        except Exception:  # a scheduler that went away, for any reason: merged here
            return merge_here()
        self._merges.append(merge)
        return merge

    def _confirm_placements(self) -> None:
        """Tells the Assembly of the parts the workers have placed."""
        for future in [future for future in self._placements if future.done()]:
            part = self._placements.pop(future)
            if future.status == "finished":
                assembly_of(self._parts).placed(part)

    def _finish_placing(self) -> None:
        """Waits (up to PLACE_SECONDS, and while the stop of the pool is
        false) for the placements in flight; the Assembly places what is
        left."""
        import distributed

        deadline = time.monotonic() + PLACE_SECONDS
        while self._placements and time.monotonic() < deadline and self.client.status == "running" and not self._stop():
            with contextlib.suppress(TimeoutError):
                distributed.wait(list(self._placements), timeout=WAIT_SECONDS)
            self._confirm_placements()

    def _connect(self, distributed: Any, stop: Callable[[], bool]) -> None:
        """Connects the client to the scheduler of the address once the
        server there has shown it is one, and waits for a worker: each
        within CONNECT_SECONDS, and while ``stop()`` is false (else
        ConnectInterrupted). A server that speaks no Dask (an HTTP server,
        say) would hold the client's own handshake forever."""
        # Not a LocalCluster: a scheduler, that of its file if given one.
        scheduler = cast(str, self.address.scheduler)
        arguments = _connection_arguments(scheduler)
        deadline = time.monotonic() + CONNECT_SECONDS
        identity = _within(lambda: _identity(scheduler, arguments), deadline, stop)
        if not isinstance(identity, dict) or identity.get("type") != "Scheduler":
            raise OSError("not a Dask scheduler")
        self.client = distributed.Client(scheduler, timeout=max(deadline - time.monotonic(), WAIT_SECONDS))
        deadline = time.monotonic() + CONNECT_SECONDS
        while True:
            try:
                self.client.wait_for_workers(1, timeout=WAIT_SECONDS)
                return
            except TimeoutError:
                if stop():
                    raise ConnectInterrupted() from None
                if time.monotonic() > deadline:
                    raise

    def _on_loop(self, make_awaitable: Callable[[], Awaitable[T]], deadline: float, stop: Callable[[], bool]) -> T:
        """The result of the awaitable that ``make_awaitable()`` makes on the
        client's event loop (where a call of the client gives one), as
        _waited waits for it; it is cancelled there either way."""

        async def call() -> T:
            return await make_awaitable()

        return _waited(asyncio.run_coroutine_threadsafe(call(), self.client.loop.asyncio_loop), deadline, stop)

    def check_storage(self, inputs: list[str]) -> None:
        """StorageNotShared, naming the first worker that cannot read a
        file of ``inputs`` (absolute paths) or write in the parts folder,
        or telling that the workers have not answered in
        STORAGE_CHECK_SECONDS; ConnectInterrupted once the stop of the
        pool turns true meanwhile."""
        folder = self._parts.path if self._parts is not None else None
        shared = (
            "the workers read the inputs and write the parts of the output themselves, on storage they share "
            "with this process; --dask-ship sends the spills through this process instead"
        )
        try:
            answers = self._on_loop(
                lambda: self.client.run(check_storage, inputs, folder, on_error="return"),
                time.monotonic() + STORAGE_CHECK_SECONDS,
                self._stop,
            )
        except DeadlinePassed:
            raise StorageNotShared(
                f"the workers of {self.address.text} did not show in {STORAGE_CHECK_SECONDS:g} s that they "
                f"can read the inputs and write in the output's folder ({shared})"
            ) from None
        for worker, answer in sorted(answers.items()):
            if isinstance(answer, BaseException):
                answer = f"cannot run {PROGRAM}'s tasks: {first_line(answer)}"
            if answer is not None:
                raise StorageNotShared(f"worker {worker} {answer} ({shared})")

    def _prepare_workers(self, distributed: Any, config_text: str, stop: Callable[[], bool]) -> None:
        """Has each worker set up its seeding while this process sets up its
        own (a failure there shows again on the first chunk).
        ClusterUnreachable when the scheduler does not tell its workers in
        ANSWER_SECONDS; ConnectInterrupted once ``stop()`` turns true
        meanwhile."""
        try:
            workers = self._ask_worker_threads(stop)
        except DeadlinePassed:
            raise ClusterUnreachable(
                f"the Dask scheduler {self._where()} did not tell the threads of its workers in {ANSWER_SECONDS:g} s"
            ) from None
        for worker in workers:
            distributed.fire_and_forget(
                self.client.submit(prepare_worker, config_text, workers=[worker], allow_other_workers=False, pure=False)
            )

    def _start_local(self, distributed: Any, stop: Callable[[], bool]) -> None:
        """Starts the LocalCluster of the address and its client within
        LOCAL_START_SECONDS, and while ``stop()`` is false (else
        ConnectInterrupted). Dask's start waits for every worker process
        without a look up from it: it runs in a thread of its own, and a
        start given up closes what it made once it is done."""
        earlier = set(distributed.SpecCluster._instances)
        started = _in_thread(lambda: self._local_cluster(distributed), f"{PROGRAM}: start of a LocalCluster")
        try:
            try:
                self._cluster, self.client = _waited(started, time.monotonic() + LOCAL_START_SECONDS, stop)
            except BaseException:
                _give_up_start(started, earlier)
                raise
        except DeadlinePassed:
            raise OSError(f"it did not start in {LOCAL_START_SECONDS:g} s") from None

    def _local_cluster(self, distributed: Any) -> tuple[Any, Any]:
        """(a LocalCluster of the address, a client of it), or OSError."""
        from multiprocessing import resource_tracker

        import dask

        # The cluster's threads, made from this one, and the worker
        # processes they spawn inherit its blocked signals: SIGINT stays
        # blocked in a worker process until its preload ignores it
        # (dask_setup), and this process takes it in its main thread. The
        # tracker of multiprocessing unblocks SIGINT in the thread that
        # starts it: it is started first.
        resource_tracker.ensure_running()
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            # Without a dashboard the scheduler still serves its health
            # pages over HTTP, by default on port 8787 (taken by a second
            # run, which then warns): on a free port of loopback instead.
            # security=True: TLS with a key and certificate made for this
            # cluster and held in memory, which its scheduler, workers and
            # client require of each other, so that no other user of this
            # machine can reach the cluster through its loopback ports.
            # Its HTTP pages would tell any user of this machine the task
            # counts, task names and logs of the run: without routes they
            # serve nothing (the worker processes take the configuration
            # along).
            with dask.config.set(NO_HTTP_ROUTES):
                cluster = distributed.LocalCluster(
                    n_workers=self.address.local_workers,
                    threads_per_worker=1,
                    processes=True,
                    host="127.0.0.1",
                    dashboard_address=None,
                    scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                    silence_logs=logging.CRITICAL,
                    preload=[__name__],
                    security=True,
                )
            return cluster, distributed.Client(cluster, timeout=LOCAL_START_SECONDS)
        except Exception as error:  # the cluster's processes could not start, for any reason
            raise OSError(first_line(error)) from error

    def _where(self) -> str:
        """The scheduler's address, and the address given when it is another
        (a scheduler file): "tcp://HOST:PORT (of FILE.json)"."""
        if self.address.scheduler is None:
            return self.address.text
        if self.address.scheduler == self.address.text:
            return self.address.scheduler
        return f"{self.address.scheduler} (of {self.address.text})"

    def _unreachable(self, error: BaseException) -> str:
        if self.address.local_workers:
            return f"cannot start a Dask LocalCluster of {self.address.local_workers} workers: {first_line(error)}"
        where = self._where()
        if self.client is not None:
            return f"the Dask scheduler {where} has no workers (none came in {CONNECT_SECONDS:g} s)"
        return f"cannot reach the Dask scheduler {where} in {CONNECT_SECONDS:g} s"

    def _ask_worker_threads(self, stop: Callable[[], bool]) -> dict[str, int]:
        """{worker: threads} of the cluster now, as its scheduler tells
        within ANSWER_SECONDS (else DeadlinePassed), and while ``stop()`` is
        false (else ConnectInterrupted); ``threads`` counts them then."""
        threads: dict[str, int] = self._on_loop(self.client.nthreads, time.monotonic() + ANSWER_SECONDS, stop)
        self._worker_threads = threads
        return threads

    @property
    def threads(self) -> int:
        """The worker threads of the cluster, as its scheduler last told
        them (at the start of the run, and of its seeding)."""
        return sum(self._worker_threads.values())

    @property
    def workers(self) -> int:
        """The workers of the cluster, as its scheduler last told them."""
        return len(self._worker_threads)

    def line_ranges(self, name: str, path: str, ranges: list[tuple[int, int]], end: int) -> Iterator[sources.LineRange]:
        """The LineCounter of the workers (see KELM.io.sources.places): the
        ranges' lines found and counted by CHUNKS_PER_THREAD tasks per
        worker thread, each of consecutive ranges, all handed out at once,
        ahead of the seeding, and read back in order, until the stop of the
        pool turns true. The ranges of a task that fails on every try (its
        workers died), or whose result does not come, are counted here;
        SpillFileError when a worker cannot read the file."""
        tasks = CHUNKS_PER_THREAD * max(self.threads, 1)
        each = max(-(-len(ranges) // tasks), 1)
        batches = [ranges[first : first + each] for first in range(0, len(ranges), each)]
        futures = self.client.map(
            sources.counted_lines,
            [name] * len(batches),
            [path] * len(batches),
            batches,
            [end] * len(batches),
            retries=CHUNK_RETRIES,
            pure=False,
        )
        try:
            for batch, future in zip(batches, futures):
                counted = self._counted(future)
                if self._stop():
                    return
                yield from counted if counted is not None else sources.count_lines_here(name, path, batch, end)
        finally:
            pending = [future for future in futures if not future.done()]
            if pending and self.client.status == "running":
                with contextlib.suppress(Exception):
                    self._cancel(pending, self._stop)

    def _counted(self, future: Any) -> list[sources.LineRange] | None:
        """The result of the count ``future`` once it is done; None when it
        failed (not for a SpillFileError, which is raised), did not come
        in GATHER_SECONDS, or the stop of the pool turned true first."""
        import distributed

        while not future.done():
            if self._stop():
                return None
            with contextlib.suppress(TimeoutError):
                distributed.wait([future], timeout=WAIT_SECONDS)
            self._check_connected()
        error = future.exception() if future.status == "error" else None
        if isinstance(error, SpillFileError):
            raise error
        if future.status != "finished":
            return None
        try:
            results = self._gathered([future], self._stop)
        except (ConnectInterrupted, DeadlinePassed):  # not come: counted here
            return None
        return cast("list[sources.LineRange] | None", results.get(future.key))

    def seeded_chunks(self, chunks: Iterable[Piece], stop: Callable[[], bool]) -> Iterator[SeededChunk | FailedChunk]:
        """SeededChunks of ``chunks`` in input order (seeding.FailedChunk for
        a chunk that failed every try). Stops handing out work, and cancels
        what is in flight, once ``stop()`` is true. ClusterLost when the
        scheduler goes away, or does not tell the threads of its workers in
        ANSWER_SECONDS."""
        try:
            self._ask_worker_threads(stop)
        except ConnectInterrupted:
            return
        except DeadlinePassed:
            raise ClusterLost(
                f"lost the Dask scheduler {self.address.text}: it did not tell the threads of its workers in "
                f"{ANSWER_SECONDS:g} s"
            ) from None
        run = uuid.uuid4().hex
        keys = ((index, f"{PROGRAM}-{run}-{index}") for index in itertools.count())
        limit = CHUNKS_PER_THREAD * max(self.threads, 1)
        pieces = iter(chunks)
        in_flight: collections.deque[InFlight] = collections.deque()
        try:
            while True:
                if not stop():
                    self._hand_out(in_flight, itertools.islice(pieces, limit - len(in_flight)), keys)
                if not in_flight or stop():
                    return
                yield from self._finished_at_head(in_flight, stop)
        finally:
            if in_flight and self.client.status == "running":
                with contextlib.suppress(Exception):
                    self._cancel([future for *_, future in in_flight], stop)

    def _hand_out(
        self, in_flight: collections.deque[InFlight], chunks: Iterable[Piece], keys: Iterator[tuple[int, str]]
    ) -> None:
        """Submits ``chunks`` in one message to the scheduler (each message
        costs as much as a few spills' seeding)."""
        pieces = list(chunks)
        if not pieces:
            return
        numbered = [next(keys) for _ in pieces]
        count = len(pieces)
        arguments: list[list[Any]]
        parts: list[PartTarget | None]
        if self._ship:
            common = [self._config_text, self._keep, self._non_finite, self._tally]
            arguments = [*([value] * count for value in common), pieces]
            parts = [None] * count
        else:
            parts = [part_target(self._parts, index) for index, _ in numbered]
            common = [self._config_text, self._non_finite, self._tally]
            arguments = [*([value] * count for value in common), pieces, parts]
        with warnings.catch_warnings():
            # The spills are the data: Dask's advice against large graphs
            # (over 10 MB: 16 chunks of 500 long spills) does not apply.
            warnings.filterwarnings("ignore", "Sending large graph", UserWarning)
            futures = self.client.map(
                seed_on_worker if self._ship else seed_part_on_worker,
                *arguments,
                key=[key for _, key in numbered],
                retries=CHUNK_RETRIES,
                pure=False,
            )
        in_flight.extend(zip(pieces, parts, futures))

    def _finished_at_head(
        self, in_flight: collections.deque[InFlight], stop: Callable[[], bool]
    ) -> Iterator[SeededChunk | FailedChunk]:
        """Waits (up to WAIT_SECONDS) for the oldest chunk in flight, then
        takes it and every finished chunk after it, their results fetched
        together (none once ``stop()`` turns true while they come).
        ClusterLost when they do not come in GATHER_SECONDS."""
        import distributed

        # A chunk cancelled (its scheduler lost) is done too: told below.
        with contextlib.suppress(TimeoutError, concurrent.futures.CancelledError):
            distributed.wait([in_flight[0][-1]], timeout=WAIT_SECONDS)
        done: list[InFlight] = []
        while len(done) < len(in_flight) and in_flight[len(done)][-1].done():
            done.append(in_flight[len(done)])
        if not done:
            self._check_connected()
            return
        try:
            results = self._gathered([future for *_, future in done if future.status == "finished"], stop)
        except ConnectInterrupted:
            # The chunks stay in flight, and are cancelled with the others.
            return
        except DeadlinePassed:
            raise ClusterLost(
                f"lost the workers of the Dask scheduler {self.address.text}: the results of finished chunks "
                f"did not come in {GATHER_SECONDS:g} s"
            ) from None
        for chunk, part, future in done:
            in_flight.popleft()
            if future.key in results:
                yield self._seeded(chunk, part, results[future.key])
            elif future.status == "error":
                error = future.exception()
                if isinstance(error, PartNotWritten):
                    raise error
                yield FailedChunk(chunk, self._failure(error))
            else:
                raise ClusterLost(
                    f"lost the Dask scheduler {self.address.text}: the chunks in flight were {future.status}"
                )

    def _seeded(self, chunk: Piece, part: PartTarget | None, result: Any) -> SeededChunk:
        """The SeededChunk of ``chunk`` from its task's result."""
        return result._replace(chunk=chunk) if self._ship else seeded_in_part(chunk, result, part)

    def _gathered(self, futures: list[Any], stop: Callable[[], bool]) -> dict[str, Any]:
        """{key: result} of finished futures, fetched in one go; when one of
        them fails on the way (its worker died with it, and its new try
        failed), each is asked for alone. All within GATHER_SECONDS (else
        DeadlinePassed), and while ``stop()`` is false (else
        ConnectInterrupted)."""
        deadline = time.monotonic() + GATHER_SECONDS
        try:
            return dict(
                zip(
                    (future.key for future in futures),
                    self._on_loop(lambda: self.client.gather(futures), deadline, stop),
                )
            )
        except (ConnectInterrupted, DeadlinePassed):
            raise
        except Exception:  # sorted out future by future below
            results: dict[str, Any] = {}
            for future in futures:
                try:
                    [results[future.key]] = self._on_loop(
                        functools.partial(self.client.gather, [future]), deadline, stop
                    )
                except (ConnectInterrupted, DeadlinePassed):
                    raise
                except Exception:  # a future that failed: told by its status
                    continue
            return results

    def _cancel(self, futures: list[Any], stop: Callable[[], bool]) -> None:
        """Cancels ``futures`` within CANCEL_SECONDS (else DeadlinePassed),
        and until ``stop()`` turns true while it waits (else
        ConnectInterrupted); a stop that came before, which may be why they
        are cancelled, does not end it. What is not cancelled then is
        released with the client."""
        stopped_before = stop()
        self._on_loop(
            lambda: self.client.cancel(futures),
            time.monotonic() + CANCEL_SECONDS,
            lambda: not stopped_before and stop(),
        )

    def _check_connected(self) -> None:
        if self.client.status not in ("running", "connecting"):
            raise ClusterLost(f"lost the Dask scheduler {self.address.text}")

    @staticmethod
    def _failure(error: BaseException) -> str:
        """Why a chunk failed every try, in one line."""
        import distributed

        if isinstance(error, distributed.KilledWorker):
            return f"its worker died on every try ({_tries(error.allowed_failures + 1)})"
        return f"{first_line(error)} (on every try: {_tries(CHUNK_RETRIES + 1)})"

    def close(self) -> None:
        """Ends the client and the LocalCluster started here, once the
        workers have placed the parts they were given and merged the ROOT
        parts they were named."""
        if self.client is not None and self._placements:
            with contextlib.suppress(Exception):
                self._finish_placing()
        for merge in self._merges:
            # One that fails in any way is merged here (see WorkerMerge).
            with contextlib.suppress(Exception):
                merge.conclude(self._stop)
        if self.client is not None:
            with contextlib.suppress(Exception):
                self.client.close(timeout=CLOSE_SECONDS)
        if self._cluster is not None:
            with contextlib.suppress(Exception):
                self._cluster.close(timeout=CLOSE_SECONDS)
