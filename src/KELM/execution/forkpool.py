"""Seeding pieces of work in worker processes.

Workers are forked once this process has loaded the native seeding, made
its framework globals and seeded a first piece: each inherits all of it,
copy-on-write, and seeds at once, where a worker that started afresh would
spend time loading and warming up. Each worker has a pipe of its
own and at most TASKS_PER_WORKER pieces in flight, so this process always
knows which piece a worker holds: a worker that dies is reported by the
first piece it had not finished.

A piece says where its spills are (a place of a JSON lines file, a range of
ROOT entries) or carries them (lines of standard input); the worker reads
it, seeds it, writes the seeded spills into the piece's part file
(KELM.io.parts) and sends back only their digest, so that this process
never turns a spill into text or back. Results come back in input order.
The workers also place the JSON lines parts of an output into it, at the
offsets this process gives them once the parts before are known (see
KELM.io.parts.Assembly), each part by the worker that wrote it, in a
thread of the worker's own while it seeds on.
ForkPool is the executor (KELM.execution.protocol); WorkerPool the workers
it forks.
"""

from __future__ import annotations

import collections
import contextlib
import multiprocessing
import multiprocessing.connection
import multiprocessing.context
import os
import queue
import signal
import sys
import threading
from collections.abc import Callable, Iterable, Iterator
from typing import TYPE_CHECKING, Any, cast

from KELM.execution.protocol import ExecutorFailed, PartNotWritten
from KELM.execution.seeding import Piece, SeededChunk, assembly_of, part_target, seeded_in_part

if TYPE_CHECKING:
    from KELM.io.parts import PartsFolder

Connection = multiprocessing.connection.Connection
# What a worker sends its parent: ("done", index, ChunkDigest), ("failed"
# or "unwritten", index, why), or ("placed" or "unplaced", part, why or
# None).
Message = tuple[str, Any, Any]

# Chunks in flight per worker: one being seeded, the next waiting.
TASKS_PER_WORKER = 2
# How often a wait for results looks up from it (for a stop request).
WAIT_SECONDS = 0.1


class WorkerDied(ExecutorFailed):
    """A worker process that ended while holding a chunk; the message is
    one line naming the worker and the chunk."""


class WorkerFailed(ExecutorFailed):
    """A worker that could not seed (its map could not be made, say); the
    message is the worker's one-line reason."""


def _receive_into(connection: Connection, tasks: queue.Queue[Any], placements: queue.Queue[Any]) -> None:
    # Keeps the pipe from this worker's parent drained, so that a parent
    # sending a chunk never waits on a worker busy sending results; parts
    # to place go to the worker's placer, the rest to its seeding.
    while True:
        try:
            task = connection.recv()
        except (EOFError, OSError):
            tasks.put(None)
            return
        (placements if task[0] == "place" else tasks).put(task)


def _place_all(placements: queue.Queue[Any], sender: _Sender) -> None:
    # A worker's placer: a placement waits for the other workers' (the file
    # system writes into one file one writer at a time), and the worker's
    # seeding does not wait for it.
    while sender.send(_placement(*placements.get()[1:])):
        pass


def _work(connection: Connection, parent_ends: list[Connection], non_finite: str, unsent: tuple[str, ...]) -> None:
    """The body of a worker process, seeding with the globals it inherited."""
    # Ctrl-C reaches the whole process group: the parent decides when its
    # workers stop.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    # The parent's ends of the pipes, inherited by the fork, would keep
    # every pipe open after the parent closes it.
    for end in parent_ends:
        end.close()
    from KELM.execution import seeding
    from KELM.tool import first_line

    tasks: queue.Queue[Any] = queue.Queue()
    placements: queue.Queue[Any] = queue.Queue()
    sender = _Sender(connection)
    threading.Thread(target=_receive_into, args=(connection, tasks, placements), daemon=True).start()
    threading.Thread(target=_place_all, args=(placements, sender), daemon=True).start()
    while (task := tasks.get()) is not None:
        index, chunk, part = task
        try:
            result = seeding.seed_into_part(chunk, part, non_finite).without(unsent)
        except PartNotWritten as error:
            sender.send(("unwritten", index, str(error)))
            return
        except Exception as error:  # reported to the parent, which stops the run
            sender.send(("failed", index, f"{chunk.describe()}: {first_line(error)}"))
            return
        if not sender.send(("done", index, result)):
            return


def _placement(part: str, target: str, offset: int) -> Message:
    """Places ``part`` into ``target`` at ``offset`` (KELM.io.parts.place_part):
    the message to the parent, ("placed", part, None) or ("unplaced",
    part, why); the parent places again what is not placed."""
    from KELM.io import parts

    try:
        parts.place_part(part, target, offset)
    except OSError as error:
        return ("unplaced", part, error.strerror or str(error))
    return ("placed", part, None)


class _Sender:
    """A worker's way to its parent, shared by its seeding and its placer."""

    def __init__(self, connection: Connection) -> None:
        self._connection = connection
        self._lock = threading.Lock()

    def send(self, message: Message) -> bool:
        """Sends ``message`` to the parent; False if the parent has gone
        (it was killed: there is no one left to tell)."""
        try:
            with self._lock:
                self._connection.send(message)
            return True
        except OSError:
            return False


class _Worker:
    def __init__(
        self,
        context: multiprocessing.context.ForkContext,
        number: int,
        parent_ends: list[Connection],
        non_finite: str,
        unsent: tuple[str, ...],
    ) -> None:
        self.number = number
        self.connection, child_end = context.Pipe()
        parent_ends.append(self.connection)
        self.process = context.Process(
            target=_work,
            args=(child_end, list(parent_ends), non_finite, unsent),
            name=f"kelm-seed worker {number}",
            daemon=True,
        )
        self.process.start()
        child_end.close()
        self.in_flight: collections.OrderedDict[int, Piece] = collections.OrderedDict()
        # Parts this worker was asked to place and has not yet said it did.
        self.placing: set[str] = set()

    def describe_death(self) -> str:
        code = self.process.exitcode
        if code is not None and code < 0:
            how = f"killed by {signal.Signals(-code).name}"
        else:
            how = f"exit code {code}"
        return f"worker {self.number} (pid {self.process.pid}) died ({how})"


class WorkerPool:
    """``jobs`` worker processes, forked now, seeding with this process's
    framework globals (its configuration) and log into the parts of
    ``parts`` (a KELM.io.parts.PartsFolder; None: into no file; JSON text
    with non-finite numbers in the form ``non_finite``); the digests they
    send back lack the columns ``unsent`` (KELM.execution.columns). Fork
    only with no output file open: a worker must not hold one."""

    def __init__(
        self, jobs: int, parts: PartsFolder | None, non_finite: str = "bare", unsent: tuple[str, ...] = ()
    ) -> None:
        context = multiprocessing.get_context("fork")
        parent_ends: list[Connection] = []
        self._parts = parts
        self._workers = [_Worker(context, number, parent_ends, non_finite, unsent) for number in range(1, jobs + 1)]
        # The worker that wrote each part not yet placed.
        self._writers: dict[str, _Worker] = {}

    def _hand_out(self, chunks: Iterator[Piece], next_index: int) -> tuple[int, bool]:
        """Gives waiting chunks to workers with room, one to each in turn
        (at the start, each worker has its first before any has a second);
        returns the next chunk index, and False once the chunks have run
        out."""
        unreachable: set[int] = set()
        for room in range(1, TASKS_PER_WORKER + 1):
            for worker in self._workers:
                if len(worker.in_flight) >= room or worker.number in unreachable:
                    continue
                chunk = next(chunks, None)
                if chunk is None:
                    return next_index, False
                worker.in_flight[next_index] = chunk
                next_index += 1
                try:
                    worker.connection.send((next_index - 1, chunk, part_target(self._parts, next_index - 1)))
                except OSError:
                    # The worker has died: the wait that follows finds it,
                    # and reports it by the first chunk it held.
                    unreachable.add(worker.number)
        return next_index, True

    def _collect(self, worker: _Worker, done: dict[int, SeededChunk]) -> bool:
        """Takes what ``worker`` has sent into ``done``; False if it has
        gone."""
        while worker.connection.poll():
            try:
                status, index, result = worker.connection.recv()
            except (EOFError, OSError):
                return False
            if status in ("placed", "unplaced"):
                # For a placement, "index" is the part's path.
                worker.placing.discard(index)
                if status == "placed":
                    assembly_of(self._parts).placed(index)
                continue
            if status == "failed":
                raise WorkerFailed(f"worker {worker.number}: {result}")
            if status == "unwritten":
                raise PartNotWritten(result)
            part = part_target(self._parts, index)
            if part is not None:
                self._writers[part.path] = worker
            done[index] = seeded_in_part(worker.in_flight.pop(index), result, part)
        return True

    def seeded_chunks(
        self, chunks: Iterable[Piece], stop: Callable[[], bool], first_index: int = 0
    ) -> Iterator[SeededChunk]:
        """SeededChunks of ``chunks`` in input order, the first of them the
        run's ``first_index``-th piece. Stops handing out work once
        ``stop()`` is true. WorkerDied or WorkerFailed when a worker cannot
        go on, once every chunk before its chunk that the other workers can
        finish has come out; PartNotWritten when a worker cannot write a
        part."""
        pieces = iter(chunks)
        done: dict[int, SeededChunk] = {}
        next_index, more = first_index, True
        wanted = first_index
        while True:
            if more and not stop():
                next_index, more = self._hand_out(pieces, next_index)
            while wanted in done:
                yield done.pop(wanted)
                wanted += 1
            if (wanted == next_index and not more) or stop():
                return
            self._wait()
            for worker in self._workers:
                if not self._collect(worker, done) or not worker.process.is_alive():
                    self._collect(worker, done)
                    if worker.in_flight:
                        lost = min(worker.in_flight)
                        self._finish_before(lost, done, worker)
                        while wanted in done:
                            yield done.pop(wanted)
                            wanted += 1
                        worker.process.join(1)
                        raise WorkerDied(f"{worker.describe_death()} while seeding {worker.in_flight[lost].describe()}")

    def _wait(self) -> None:
        waitables = [w.connection for w in self._workers] + [w.process.sentinel for w in self._workers]
        multiprocessing.connection.wait(waitables, timeout=WAIT_SECONDS)

    def _finish_before(self, lost: int, done: dict[int, SeededChunk], dead: _Worker) -> None:
        """Collects, from the workers still alive, the chunks before the
        lost one that they hold."""

        def pending() -> list[_Worker]:
            return [
                w
                for w in self._workers
                if w is not dead and w.process.is_alive() and any(index < lost for index in w.in_flight)
            ]

        while busy := pending():
            self._wait()
            for worker in busy:
                self._collect(worker, done)

    def place(self, part: str, target: str, offset: int) -> None:
        """Has the worker that wrote ``part`` (another, for a part written
        here) place it into ``target`` at ``offset``, beside the pieces it
        seeds; a worker that cannot leaves it to the Assembly."""
        worker = self._writers.pop(part, None) or min(self._workers, key=lambda w: len(w.in_flight) + len(w.placing))
        try:
            worker.connection.send(("place", part, target, offset))
        except OSError:
            return
        worker.placing.add(part)

    def _finish_placing(self) -> None:
        """Waits for the workers that hold no piece to place the parts they
        were given (a worker still seeding is stopped: its parts are placed
        by the Assembly)."""

        def placing() -> list[_Worker]:
            return [w for w in self._workers if w.placing and not w.in_flight and w.process.is_alive()]

        while busy := placing():
            self._wait()
            for worker in busy:
                if not self._collect(worker, {}):
                    worker.placing.clear()

    def close(self) -> None:
        """Ends the workers, once those that hold no piece have placed their
        parts: those still busy are terminated."""
        with contextlib.suppress(ExecutorFailed):
            self._finish_placing()
        for worker in self._workers:
            if worker.in_flight:
                _signal(worker, signal.SIGTERM)
            worker.connection.close()
        for worker in self._workers:
            worker.process.join(1)
            _signal(worker, signal.SIGTERM)
        for worker in self._workers:
            worker.process.join(5)
            _signal(worker, signal.SIGKILL)
            worker.process.join()


def _signal(worker: _Worker, signum: int) -> None:
    """Sends ``signum`` to a worker that has not ended (this process's own
    child, by its pid)."""
    if worker.process.exitcode is None:
        with contextlib.suppress(ProcessLookupError):
            os.kill(cast(int, worker.process.pid), signum)


class ForkPool:
    """The executor that seeds with ``jobs`` workers forked from this
    process, whose framework globals are made, into the parts of ``parts``
    (see WorkerPool): the first piece is seeded here, which warms this
    process up, and the workers are forked before it comes out, so that
    they hold no file the caller opens once it has it. The digests of the
    workers' pieces lack the columns ``unsent``."""

    def __init__(
        self, jobs: int, parts: PartsFolder | None, non_finite: str = "bare", unsent: tuple[str, ...] = ()
    ) -> None:
        self._jobs = jobs
        self._parts = parts
        self._non_finite = non_finite
        self._unsent = unsent
        self.workers: WorkerPool | None = None

    def seeded_chunks(self, chunks: Iterable[Piece], stop: Callable[[], bool]) -> Iterator[SeededChunk]:
        """SeededChunks of ``chunks`` in input order (see WorkerPool)."""
        from KELM.execution import seeding

        pieces = iter(chunks)
        first = next(pieces, None)
        if first is None:
            return
        part = part_target(self._parts, 0)
        seeded = seeded_in_part(first, seeding.seed_into_part(first, part, self._non_finite), part)
        # A forked worker would write out what this process has buffered.
        sys.stdout.flush()
        sys.stderr.flush()
        self.workers = WorkerPool(self._jobs, self._parts, self._non_finite, self._unsent)
        if self._parts is not None:
            self._parts.placer = self.workers.place
        yield seeded
        yield from self.workers.seeded_chunks(pieces, stop, first_index=1)

    def close(self) -> None:
        """Ends the workers, if they were forked."""
        if self.workers is not None:
            self.workers.close()
