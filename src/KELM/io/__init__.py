"""Files of spills: their formats (KELM.io.formats), the sources that read
them in chunks (KELM.io.sources), gzip-compressed JSON lines
(KELM.io.compression), what an input that holds no spills looks like
(KELM.io.lookalike), the writers (KELM.io.writers), outputs that are all
there or clearly partial (KELM.io.outputs), and where files of spills come
from (KELM.io.provenance)."""
