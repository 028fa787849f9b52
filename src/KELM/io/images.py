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


def _ending_missing(path):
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


def _saved(ROOT, canvas, path):
    """Why ``canvas`` could not be saved whole to ``path``, or None."""
    try:
        # The image library's own complaints too: the caller says it in one line.
        with standard_error_dropped():
            ROOT.KELM.SaveImage(canvas, path)
        return "ROOT wrote it incomplete" if _ending_missing(path) else None
    except ROOT.KELM.Exceptions.Exception as exc:
        return str(exc.GetMessage())
    except FileNotFoundError:
        return "ROOT did not write it"
    except OSError as error:
        return error.strerror or str(error)


def save_canvas(canvas, target):
    """Writes ``canvas`` (a ROOT TCanvas) to the image file ``target``, in
    the format its suffix names. OSError, one line "cannot write TARGET:
    CAUSE" (or outputs.OutputChanged), when it cannot be written whole;
    nothing is left posing as the image then."""
    import KELM

    ROOT = KELM._load()
    try:
        image = outputs.OutputFile(target)
    except OSError as error:
        raise OSError(f"cannot write {target}: {error.strerror or error}") from None
    try:
        cause = _saved(ROOT, canvas, image.temporary)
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
