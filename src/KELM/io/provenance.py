"""Where a file of spills comes from: its provenance, a small JSON object.

``kelm-seed generate -o RUN.jsonl`` writes beside its spills
``RUN.provenance.json`` with the run it generated (run number, seed, spill
count, trackers), the members its truth file's header carries too: the
provenance of the run, as RUN.truth.jsonl is its truth. A seeding run
records the provenance of its output: beside JSON lines in a file of the
output's own name, ``OUT.jsonl.provenance.json`` or
``OUT.jsonl.gz.provenance.json`` (outputs that differ only in their suffix
each keep their own), written under a temporary name and renamed into
place with the output; in a ROOT file as the TNamed ``provenance``. It
holds the configuration in use, the versions, the command line, each input
with the provenance it had, and ``generated``: the generated runs that the
spills come from, as far as the inputs tell (docs/kelm-seed.md).
"""

from __future__ import annotations

import json
import platform
import time
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

from KELM._version import __version__
from KELM.io.formats import PROVENANCE_NAME, STANDARD_STREAM, SpillFileError, spill_file_base
from KELM.tool import plural

if TYPE_CHECKING:
    from KELM.io.sources import JsonLinesSource, RootSource

# A provenance, or a generated run in one: a JSON object.
Document = dict[str, Any]

FORMAT = "kelm-seed provenance"
VERSION = 1
SUFFIX = ".provenance.json"
ROOT_NAME = PROVENANCE_NAME
# The members that name a generated run, in a provenance and in the header
# of its truth file alike.
RUN_MEMBERS = ("run_number", "seed", "spills", "trackers")


def sidecar_path(path: str) -> str:
    """The provenance file of the seeded spill file ``path``, of its own
    name: ``run7.jsonl`` gives ``run7.jsonl.provenance.json``."""
    return path + SUFFIX


def run_sidecar_path(path: str) -> str:
    """The provenance file of the generated run whose spills are ``path``,
    named as its truth file is: ``run7.jsonl``, ``run7.jsonl.gz`` and
    ``run7.root`` give ``run7.provenance.json``."""
    return spill_file_base(path) + SUFFIX


def sidecar_candidates(path: str) -> list[str]:
    """The provenance files that may be the spill file ``path``'s, in the
    order they are looked for: its own, then its generated run's."""
    own, run = sidecar_path(path), run_sidecar_path(path)
    return [own] if run == own else [own, run]


def generated_run(run_number: int, spills: int, seed: int, trackers: list[dict[str, Any]]) -> Document:
    """The members that name a generated run of ``spills`` spills made with
    the random ``seed`` for the resolved ``trackers``."""
    return {"run_number": run_number, "seed": seed, "spills": spills, "trackers": trackers}


def _common(program: str, command_line: Iterable[str]) -> Document:
    return {
        "format": FORMAT,
        "version": VERSION,
        "program": program,
        "command_line": list(command_line),
        "date": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "versions": {"kelm": __version__, "python": platform.python_version()},
    }


def of_generated(run: Document, command_line: Iterable[str]) -> Document:
    """The provenance of the spills of a generated ``run`` (generated_run)."""
    return {**_common("kelm-seed generate", command_line), "generated": [run]}


def of_seeded(
    configuration: Any,
    inputs: Sequence[tuple[str, Document | None]],
    command_line: Iterable[str],
    root_version: str,
) -> Document:
    """The provenance of a seeding run's output: ``configuration`` the
    configuration in use (parsed), ``inputs`` (name, provenance or None)
    for each input in order; ``generated`` gathers the generated runs of
    the inputs, each once."""
    document = _common("kelm-seed seed", command_line)
    document["versions"]["root"] = root_version
    document["configuration"] = configuration
    document["inputs"] = [{"path": name, "provenance": known} for name, known in inputs]
    generated: list[Document] = []
    for _, known in inputs:
        for run in (known or {}).get("generated", []):
            if run not in generated:
                generated.append(run)
    document["generated"] = generated
    return document


def to_text(document: Document) -> str:
    """The JSON text of a provenance, as it is written."""
    return json.dumps(document, indent=2, allow_nan=False) + "\n"


def from_text(text: str, where: str) -> Document:
    """The provenance in the JSON text ``text``; SpillFileError naming
    ``where`` for text that is none."""
    try:
        document = json.loads(text)
    except ValueError as error:
        raise SpillFileError(f"cannot read {where}: not JSON ({error})") from None
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise SpillFileError(f'cannot read {where}: not a provenance (no "format": "{FORMAT}")')
    if document.get("version") != VERSION:
        raise SpillFileError(
            f"cannot read {where}: provenance version {document.get('version')!r}; this reader knows version {VERSION}"
        )
    runs = document.get("generated", [])
    if not isinstance(runs, list) or not all(isinstance(run, dict) and set(RUN_MEMBERS) <= set(run) for run in runs):
        raise SpillFileError(f"cannot read {where}: generated: expected a list of runs with {', '.join(RUN_MEMBERS)}")
    return document


def read_sidecar(path: str) -> Document | None:
    """The provenance of the spill file ``path`` (see sidecar_candidates),
    or None where there is none (standard input has none). SpillFileError for one that cannot be
    read."""
    if path == STANDARD_STREAM:
        return None
    for sidecar in sidecar_candidates(path):
        try:
            with open(sidecar, encoding="utf-8") as stream:
                text = stream.read()
        except FileNotFoundError:
            continue
        except (OSError, UnicodeDecodeError) as error:
            raise SpillFileError(f"cannot read {sidecar}: {getattr(error, 'strerror', None) or error}") from None
        return from_text(text, sidecar)
    return None


def of_source(source: JsonLinesSource | RootSource) -> Document | None:
    """The provenance of a spill source (KELM.io.sources): a ROOT file's
    own, else the file beside it; None when neither is known."""
    recorded = source.provenance() if source.is_root else None
    if recorded is not None:
        return from_text(recorded, f"the provenance of {source.path}")
    return read_sidecar(source.path)


def describe_runs(runs: Iterable[Document]) -> str:
    """The generated runs ``runs`` in words: "run 1 (seed 2, 100 spills)"."""
    return " and ".join(
        f"run {run['run_number']} (seed {run['seed']}, {plural(run['spills'], 'spill')})" for run in runs
    )


def mismatch(document: Document | None, truth_header: Document, seeded_name: str, truth_name: str) -> str | None:
    """The one line that says why the spills of ``seeded_name``, with the
    provenance ``document``, are not those whose truth ``truth_name`` (with
    ``truth_header``) holds; None when one of the runs they were generated
    in is the truth's, or when the runs are not known."""
    runs = document.get("generated", []) if document else []
    if not runs:
        return None
    truth_run = {member: truth_header.get(member) for member in RUN_MEMBERS}
    if any(all(run[member] == truth_run[member] for member in RUN_MEMBERS) for run in runs):
        return None
    named = ("run_number", "seed", "spills")
    if any(all(run[member] == truth_run[member] for member in named) for run in runs):
        return (
            f"{seeded_name} holds the spills of {describe_runs([truth_run])} generated for other trackers "
            f"than {truth_name}: not the truth of these spills"
        )
    return (
        f"{seeded_name} holds the spills of {describe_runs(runs)}, {truth_name} the truth of "
        f"{describe_runs([truth_run])}: not the same generated run"
    )
