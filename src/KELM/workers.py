"""Seeding chunks of spills in worker processes.

Workers are forked before this process loads ROOT (a process that has
loaded it must not fork), so each pays for ROOT and its map once, at the
same time as the others and as this process's own start-up; chunks are
handed to them from the start and wait in their queues meanwhile. Each
worker has a pipe of its own and at most TASKS_PER_WORKER chunks in
flight, so this process always knows which chunk a worker holds: a worker
that dies is reported by the first chunk it had not finished. Results come
back in input order.
"""

import collections
import multiprocessing
import multiprocessing.connection
import os
import queue
import signal
import threading

# Chunks in flight per worker: one being seeded, the next waiting.
TASKS_PER_WORKER = 2
# How often a wait for results looks up from it (for a stop request).
WAIT_SECONDS = 0.1


class WorkerDied(Exception):
    """A worker process that ended while holding a chunk; the message is
    one line naming the worker and the chunk."""


class WorkerFailed(Exception):
    """A worker that could not seed (its map could not be made, say); the
    message is the worker's one-line reason."""


def _receive_into(connection, tasks):
    # Keeps the pipe from this worker's parent drained, so that a parent
    # sending a chunk never waits on a worker busy sending results.
    while True:
        try:
            tasks.put(connection.recv())
        except (EOFError, OSError):
            tasks.put(None)
            return


def _work(connection, parent_ends, config_text, log_path, keep):
    """The body of a worker process."""
    # Ctrl-C reaches the whole process group: the parent decides when its
    # workers stop.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    # The parent's ends of the pipes, inherited by the fork, would keep
    # every pipe open after the parent closes it.
    for end in parent_ends:
        end.close()
    from KELM import runner
    from KELM.cli import first_line

    tasks = queue.Queue()
    threading.Thread(target=_receive_into, args=(connection, tasks), daemon=True).start()
    try:
        runner.set_up_log(log_path)
        seeding_map = runner.make_map(config_text)
    except Exception as error:  # reported to the parent, which stops the run
        connection.send(("failed", None, f"cannot start: {first_line(error)}"))
        return
    while (task := tasks.get()) is not None:
        index, chunk = task
        try:
            result = runner.seed_chunk(seeding_map, chunk, keep)
        except Exception as error:  # reported to the parent, which stops the run
            connection.send(("failed", index, f"{chunk.describe()}: {first_line(error)}"))
            return
        connection.send(("done", index, result))


class _Worker:
    def __init__(self, context, number, parent_ends, config_text, log_path, keep):
        self.number = number
        self.connection, child_end = context.Pipe()
        parent_ends.append(self.connection)
        self.process = context.Process(target=_work, args=(child_end, list(parent_ends), config_text, log_path, keep),
                                       name=f"kelm-seed worker {number}", daemon=True)
        self.process.start()
        child_end.close()
        self.in_flight = collections.OrderedDict()

    def describe_death(self):
        code = self.process.exitcode
        if code is not None and code < 0:
            how = f"killed by {signal.Signals(-code).name}"
        else:
            how = f"exit code {code}"
        return f"worker {self.number} (pid {self.process.pid}) died ({how})"


class WorkerPool:
    """``jobs`` worker processes, each with a map born with ``config_text``
    and its log set up as runner.set_up_log(log_path); they keep each
    seeded spill as ``keep`` says (runner.KEEP_*)."""

    def __init__(self, jobs, config_text, log_path, keep):
        # Forked now, before this process loads ROOT.
        context = multiprocessing.get_context("fork")
        parent_ends = []
        self._workers = [_Worker(context, number, parent_ends, config_text, log_path, keep)
                         for number in range(1, jobs + 1)]
        self.stopped_early = False

    @property
    def pids(self):
        return [worker.process.pid for worker in self._workers]

    def _hand_out(self, chunks, next_index):
        """Gives waiting chunks to workers with room; returns the next
        chunk index, and False once the chunks have run out."""
        for worker in self._workers:
            while len(worker.in_flight) < TASKS_PER_WORKER:
                chunk = next(chunks, None)
                if chunk is None:
                    return next_index, False
                worker.in_flight[next_index] = chunk
                worker.connection.send((next_index, chunk))
                next_index += 1
        return next_index, True

    def _collect(self, worker, done):
        """Takes what ``worker`` has sent into ``done``; False if it has
        gone."""
        while worker.connection.poll():
            try:
                status, index, result = worker.connection.recv()
            except (EOFError, OSError):
                return False
            if status == "failed":
                raise WorkerFailed(f"worker {worker.number}: {result}")
            del worker.in_flight[index]
            done[index] = result
        return True

    def seeded_chunks(self, chunks, stop=None):
        """SeededChunks of ``chunks`` in input order. Stops handing out
        work once ``stop()`` is true. WorkerDied or WorkerFailed when a
        worker cannot go on; the chunks before its chunk have come out."""
        chunks = iter(chunks)
        done = {}
        next_index, more = 0, True
        wanted = 0
        while True:
            if more and not (stop and stop()):
                next_index, more = self._hand_out(chunks, next_index)
            while wanted in done:
                yield done.pop(wanted)
                wanted += 1
            if wanted == next_index and not more:
                return
            if stop and stop():
                self.stopped_early = True
                return
            waitables = [w.connection for w in self._workers] + [w.process.sentinel for w in self._workers]
            multiprocessing.connection.wait(waitables, timeout=WAIT_SECONDS)
            for worker in self._workers:
                alive = self._collect(worker, done)
                if (not alive or not worker.process.is_alive()) and worker.in_flight:
                    if self._collect(worker, done) and not worker.in_flight:
                        continue
                    yield from self._finished_before(done, wanted, min(worker.in_flight))
                    lost = worker.in_flight[min(worker.in_flight)]
                    worker.process.join(1)
                    raise WorkerDied(f"{worker.describe_death()} while seeding {lost.describe()}")

    @staticmethod
    def _finished_before(done, wanted, lost_index):
        while wanted < lost_index and wanted in done:
            yield done.pop(wanted)
            wanted += 1

    def close(self):
        """Ends the workers: those still busy are terminated."""
        for worker in self._workers:
            if worker.in_flight:
                os.kill(worker.process.pid, signal.SIGTERM)
            worker.connection.close()
        for worker in self._workers:
            worker.process.join(1)
            if worker.process.is_alive():
                os.kill(worker.process.pid, signal.SIGTERM)
        for worker in self._workers:
            worker.process.join(5)
            if worker.process.is_alive():
                os.kill(worker.process.pid, signal.SIGKILL)
                worker.process.join()
