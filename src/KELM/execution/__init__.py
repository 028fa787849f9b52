"""Where chunks of spills are seeded: in this process (KELM.execution.seeding),
in forked worker processes (KELM.execution.forkpool) or on the workers of a
Dask cluster (KELM.execution.daskpool), with what the seeded chunks carry
back (KELM.execution.columns) and the stop on SIGINT and SIGTERM
(KELM.execution.interrupt)."""
