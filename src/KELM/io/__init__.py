"""Files of spills: their formats (KELM.io.formats), the sources that read
them in chunks (KELM.io.sources), the writers (KELM.io.writers), and outputs
that are all there or clearly partial (KELM.io.outputs)."""
