"""The command line of kelm-seed: its parser and dispatch (KELM.cli.main),
the arguments of seeding (KELM.cli.seed), ``generate`` and ``validate``,
and the argument types they share (KELM.cli.shared). A seeding run itself
is KELM.run's."""
