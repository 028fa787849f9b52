"""Seeds against the truth of generated tracks: the truth file
(KELM.validation.truth), the matching and pull statistics
(KELM.validation.pulls), the comparison of a seeded run with its truth
(KELM.validation.compare), the reading of both in pieces
(KELM.validation.stream) and the page of pull histograms
(KELM.validation.pullplot)."""

from __future__ import annotations
