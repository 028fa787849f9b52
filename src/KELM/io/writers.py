"""Writers of spills: JSON lines to a stream (gzip-compressed for an output
named .jsonl.gz), or a ROOT file of KELM.rootfile.RootWriter, chosen by the
output's suffix."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Protocol

from KELM.io import compression
from KELM.io.formats import JSON_LINES_SUFFIX, SpillFileError, describe_os_error, is_compressed_output, output_kind

if TYPE_CHECKING:
    from KELM import rootfile
    from KELM.io.outputs import OutputFile


class BinaryOutput(Protocol):
    """An open binary stream that JSON lines are written to."""

    def write(self, data: bytes, /) -> object: ...

    def close(self) -> None: ...


class JsonLinesWriter:
    """Writes spills, given as JSON text, one per line, to an open binary
    stream. OSError from the stream goes to the caller."""

    def __init__(self, stream: BinaryOutput) -> None:
        self._stream = stream

    def write(self, text: str) -> None:
        """Appends one spill document."""
        self._stream.write(text.encode())
        self._stream.write(b"\n")

    def write_lines(self, lines: bytes) -> None:
        """Appends spill documents given as JSON lines (bytes, or another
        object of the buffer protocol), each line ending in a line feed."""
        self._stream.write(lines)

    def close(self) -> None:
        """Flushes and closes the stream."""
        self._stream.close()


class _TextToRootFile:
    """A KELM.rootfile.RootWriter that also takes spills as JSON text."""

    def __init__(self, writer: rootfile.RootWriter) -> None:
        self._writer = writer

    def write(self, spill: Any) -> None:
        """Appends one spill: JSON text (str or bytes) or a ``KELM::Data``."""
        from KELM import data_from_json

        self._writer.write(data_from_json(spill) if isinstance(spill, (str, bytes)) else spill)

    def close(self) -> None:
        """Writes and closes the ROOT file."""
        self._writer.close()


def json_lines_stream(output: OutputFile) -> BinaryOutput:
    """The binary stream that JSON lines for the OutputFile ``output`` are
    written to: its temporary file, compressed when the target is named
    .jsonl.gz. OSError when it cannot be created."""
    stream = output.open()
    return compression.compressing(stream) if is_compressed_output(output.target) else stream


def open_writer(output: OutputFile) -> JsonLinesWriter | _TextToRootFile:
    """A writer of spills to ``output`` (an outputs.OutputFile, which the
    writer writes the temporary file of), chosen by the suffix of its
    target: JSON lines (spills given as JSON text) for .jsonl (compressed
    for .jsonl.gz), a ROOT file
    of KELM.rootfile.RootWriter (spills given as JSON text or
    ``KELM::Data``) for .root, recording the configuration this process
    seeds with. Raises SpillFileError, naming the target, for other
    suffixes and for a file that cannot be written."""
    import KELM

    kind = output_kind(output.target)
    try:
        if kind == JSON_LINES_SUFFIX:
            return JsonLinesWriter(json_lines_stream(output))
        from KELM import rootfile

        return _TextToRootFile(rootfile.RootWriter(output.temporary, KELM.configuration() or "{}"))
    except OSError as error:
        if error.strerror is None:  # the ROOT writer's own one-line message
            raise SpillFileError(output.in_target_words(str(error))) from None
        raise describe_os_error(output.target, "write", error) from None
