"""Output that is all there or clearly partial.

An OutputFile is written under a temporary name in the target's own folder
(so the final rename stays on one file system) and gets the target's name
only once it is complete and closed without error: a reader never sees a
target that is still being written, or one cut short by a failure. A run
that is stopped keeps what it wrote under the target's name plus
``.partial``; a run that fails removes the temporary file.
"""

import os

PARTIAL_SUFFIX = ".partial"


def partial_path(target):
    """The name under which an interrupted run keeps ``target``."""
    return target + PARTIAL_SUFFIX


def temporary_path(target):
    """A hidden name beside ``target`` for writing it, unique to this
    process, ending in the target's own suffix (ROOT picks an image
    format by it)."""
    folder, name = os.path.split(os.path.abspath(target))
    suffix = os.path.splitext(name)[1]
    return os.path.join(folder, f".{name}.{os.getpid()}.part{suffix}")


def check_writable(target):
    """The reason ``target`` cannot be written, or None; nothing is
    created, so a run refused later leaves nothing behind."""
    folder = os.path.dirname(os.path.abspath(target))
    if os.path.isdir(target):
        return "it is a folder"
    if not os.path.isdir(folder):
        return "no such folder"
    if not os.access(folder, os.W_OK) or (os.path.exists(target) and not os.access(target, os.W_OK)):
        return "permission denied"
    return None


def file_system_full(target):
    """True when the file system of ``target``'s folder has no block left."""
    try:
        return os.statvfs(os.path.dirname(os.path.abspath(target))).f_bavail == 0
    except OSError:
        return False


class OutputFile:
    """One output file on its way to ``target``: write to ``temporary``,
    then ``commit``, ``keep_partial`` or ``discard``."""

    def __init__(self, target):
        self.target = target
        self.temporary = temporary_path(target)

    def commit(self):
        """Gives the finished file its name; returns it."""
        os.replace(self.temporary, self.target)
        return self.target

    def keep_partial(self):
        """Keeps the file of a stopped run under its partial name; returns it."""
        path = partial_path(self.target)
        os.replace(self.temporary, path)
        return path

    def discard(self):
        """Removes the temporary file, if it was made."""
        try:
            os.remove(self.temporary)
        except FileNotFoundError:
            pass
