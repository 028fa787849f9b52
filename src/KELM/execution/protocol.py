"""What every executor of a seeding run offers, wherever it seeds: in this
process (seeding.InProcess), in forked workers (forkpool.ForkPool) or on a
Dask cluster (daskpool.DaskPool).

``seeded_chunks(chunks, stop)`` seeds the pieces of work of KELM.io.sources
and yields, in input order, a seeding.SeededChunk for each, or a
seeding.FailedChunk for one that could not be seeded on any try (it comes
out in its place, and its spills are missing). A SeededChunk carries the
seeded spills themselves, or, from an executor whose workers write the
parts of the output (KELM.io.parts), the name of the part file that holds
them; either way it carries their digest. Once ``stop()`` is true it hands
out no more work and ends after what is in hand. An executor that cannot go
on at all raises ExecutorFailed (a subclass says why), after every chunk
before the lost one that it could still finish has come out.
``close()`` ends whatever the executor started (processes, a cluster
connection); it is safe to call at any time, once.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from typing import Any, Protocol


class ExecutorFailed(Exception):
    """An executor that cannot go on (a worker that died, a cluster that was
    lost); the message is one line. The chunks that came out before it are
    whole."""


class PartNotWritten(ExecutorFailed):
    """A part file that a worker could not write (a full disk, say); the
    message is the cause, in one line. The output cannot be complete."""


class Executor(Protocol):
    """Seeds chunks of spills somewhere; see the module's description."""

    def seeded_chunks(self, chunks: Iterable[Any], stop: Callable[[], bool]) -> Iterator[Any]:
        """The SeededChunk (or FailedChunk) of each chunk, in input order."""
        ...

    def close(self) -> None:
        """Ends what the executor started."""
        ...
