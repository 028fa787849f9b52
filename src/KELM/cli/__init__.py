"""The commands of kelm-seed: seeding (KELM.cli.seed), ``generate`` and
``validate``, what they share (KELM.cli.shared), and what they tell a
person (KELM.cli.report, the seed plot of KELM.cli.seedplot)."""
