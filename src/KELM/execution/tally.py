"""What the process of a run needs of a chunk seeded on a worker when it
lists no seeds and plots none: the chunk's counts for the summary, counted
where it was seeded, and the spills that carry an error record, for their
lines on standard error. A ChunkTally stands in for the chunk's ChunkDigest
(KELM.execution.columns) in a SeededChunk: its size does not grow with the
chunk's spills, events or seeds, only with its spills in error."""

from __future__ import annotations

from typing import TYPE_CHECKING, NamedTuple

if TYPE_CHECKING:
    from KELM.execution.columns import ChunkDigest
    from KELM.run.report import Summary


class ErrorSpill(NamedTuple):
    """What the line of a spill that carries an error record tells of it
    (see KELM.run.sinks.error_line): its run and spill number, whether its
    text gave them, and its error messages ("module: message")."""

    run_number: int
    spill_number: int
    numbers_known: bool
    errors: list[str]


class ChunkTally:
    """The tally of the chunk whose ChunkDigest is ``digest``: its number
    of spills (``len``), its ``summary`` (a KELM.run.report.Summary of the
    chunk alone), ``origins`` (where each spill that carries an error
    record was read, by its index in the chunk) and ``spill(index)``, an
    ErrorSpill, for each of those."""

    def __init__(self, digest: ChunkDigest) -> None:
        from KELM.run.report import Summary

        self.spills = len(digest)
        self.summary: Summary = Summary()
        self.summary.add(digest)
        self.origins = dict(digest.origins)
        self.bare_non_finite = digest.bare_non_finite
        self._error_spills = {index: _error_spill(digest, index) for index in self.origins}

    def __len__(self) -> int:
        return self.spills

    def spill(self, index: int) -> ErrorSpill:
        """The ErrorSpill of the chunk's index-th spill, one of ``origins``."""
        return self._error_spills[index]


def _error_spill(digest: ChunkDigest, index: int) -> ErrorSpill:
    spill = digest.spill(index)
    return ErrorSpill(spill.run_number, spill.spill_number, spill.numbers_known, list(spill.errors))
