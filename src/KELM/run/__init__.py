"""One seeding run of kelm-seed, from its parsed arguments to its exit
code: the checks made before anything is read (KELM.run.checks), the
configuration (KELM.run.configuration), the run's orchestration
(KELM.run.seeding_run: the pieces of work, the executor, how the run
ends), its sinks (KELM.run.sinks: the output, the console, the plot, the
log, the summary), and what it tells a person (KELM.run.report, the
progress bar of KELM.run.progress, the seed plot of KELM.run.seedplot)."""
