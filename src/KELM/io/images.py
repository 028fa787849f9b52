"""Images of ROOT canvases that are all there or not at all.

ROOT writes an image by name, reports some failed writes through its error
handler and leaves others unsaid (the image library does not check every
write): a page cut short on a full disk would pose as complete. An image is
therefore saved to a temporary file beside its target (outputs.OutputFile)
with ROOT's errors captured, checked to end as its format ends, flushed to
the disk, and only then given the target's name.
"""

import errno
import os
from collections.abc import Sequence
from typing import Any

from KELM.io import outputs
from KELM.tool import standard_error_dropped

# The last bytes of an image of each format ROOT writes here, when complete.
_ENDINGS = {
    ".png": b"IEND\xaeB`\x82",
    ".jpg": b"\xff\xd9",
    ".gif": b";",
    ".pdf": b"%%EOF\n",
    ".ps": b"%%EOF\n",
    ".eps": b"%%EOF\n",
    ".svg": b"</svg>\n",
    # A macro, whose function closes last.
    ".c": b"}\n",
    ".cxx": b"}\n",
}


def _ending_missing(path: str) -> bool:
    """True when the image file ``path`` is empty, or does not end as its
    format ends."""
    ending = _ENDINGS.get(os.path.splitext(path)[1].lower(), b"")
    with open(path, "rb") as image:
        size = image.seek(0, os.SEEK_END)
        if size < max(len(ending), 1):
            return True
        image.seek(size - len(ending))
        last = image.read()
        os.fsync(image.fileno())
    return last != ending


def _objects_added(ROOT: Any, path: str, objects: Sequence[Any]) -> str | None:
    """Why the named ROOT ``objects`` could not be written beside the canvas
    in the ROOT file ``path`` and read back, or None."""
    with standard_error_dropped():
        written = ROOT.TFile.Open(path, "UPDATE")
        if not written or written.IsZombie():
            return "ROOT could not reopen it"
        short = [o.GetName() for o in objects if written.WriteTObject(o, o.GetName()) <= 0]
        written.Close()
        if short:
            return f"ROOT did not write {short[0]}"
        check = ROOT.TFile.Open(path, "READ")
        try:
            if not check or check.IsZombie() or check.TestBit(ROOT.TFile.kRecovered):
                return "ROOT wrote it incomplete"
            missing = [o.GetName() for o in objects if not check.Get(o.GetName())]
            return f"ROOT wrote it without {missing[0]}" if missing else None
        finally:
            if check:
                check.Close()


def _saved(ROOT: Any, canvas: Any, path: str, objects: Sequence[Any] = ()) -> str | None:
    """Why ``canvas`` (and, in a ROOT file, ``objects``) could not be saved
    whole to ``path``, or None."""
    try:
        # The image library's own complaints too: the caller says it in one line.
        with standard_error_dropped():
            ROOT.KELM.SaveImage(canvas, path)
        if _ending_missing(path):
            return "ROOT wrote it incomplete"
        return _objects_added(ROOT, path, objects) if objects else None
    except ROOT.KELM.Exceptions.Exception as exc:
        return str(exc.GetMessage())
    except FileNotFoundError:
        return "ROOT did not write it"
    except OSError as error:
        return error.strerror or str(error)


def save_canvas(canvas: Any, target: str, objects: Sequence[Any] = ()) -> None:
    """Writes ``canvas`` (a ROOT TCanvas) to the image file ``target``, in
    the format its suffix names; a ROOT file (.root) holds ``objects``
    (named ROOT objects, such as the canvas's histograms) beside it, each
    under its name. OSError, one line "cannot write TARGET: CAUSE" (or
    outputs.OutputChanged), when it cannot be written whole; nothing is
    left posing as the image then."""
    from KELM import _native

    ROOT = _native.load()
    try:
        image = outputs.OutputFile(target)
    except OSError as error:
        raise OSError(f"cannot write {target}: {error.strerror or error}") from None
    try:
        root_file = os.path.splitext(target)[1] == ".root"
        cause = _saved(ROOT, canvas, image.temporary, objects if root_file else ())
        if cause is None:
            image.commit()
            return
    except outputs.OutputChanged:
        raise
    except OSError as error:
        cause = error.strerror or str(error)
    except BaseException:
        image.discard()
        raise
    if outputs.file_system_full(target):
        # ROOT's own words tell less.
        cause = os.strerror(errno.ENOSPC)
    image.discard()
    raise OSError(f"cannot write {target}: {image.in_target_words(cause)}")
