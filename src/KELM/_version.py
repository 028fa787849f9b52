"""The version of the KELM tracker seeding package: the one number that the
build, the installed package and the files it writes all carry."""

__version__ = "0.2.0"
