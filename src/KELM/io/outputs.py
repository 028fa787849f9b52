"""Output that is all there or clearly partial.

An OutputFile is written under a temporary name in the target's own folder
(so the final rename stays on one file system) and gets the target's name
only once it is complete and closed without error: a reader never sees a
target that is still being written, or one cut short by a failure. A run
that is stopped keeps what it wrote under the target's name plus
``.partial``; a run that fails removes the temporary file.

The folder of an output may be shared with other users, who could plant
links or files under any name they can foresee. The temporary file is
therefore made inside a hidden folder of its own, created exclusively under
an unpredictable name and writable by this user only (``.NAME.RANDOM.part``),
and named as the target: ROOT, which opens the files it writes by name and
picks an image format by the suffix, can write it there as safely as this
package. The target is renamed over only if it is still what it was when
the output was begun, and a file it replaces passes its permission bits on.

The private folder's name holds the process id and host of the run that
made it (``.NAME.PID@HOST.RANDOM.part``): what a run killed at once leaves
behind, a later run on that host removes once that process is gone
(remove_leftovers).
"""

import contextlib
import errno
import os
import re
import shutil
import socket
import stat
import tempfile

PARTIAL_SUFFIX = ".partial"
# The private folder of a temporary file: the target's name between these.
_FOLDER_PREFIX = "."
_FOLDER_SUFFIX = ".part"
# The outputs of this process still on their way (OutputFiles, and others
# with a target and a discard, see on_the_way): what a run stopped at once
# has to remove.
_unfinished: set = set()


def owner_mark():
    """What names this process in the temporary folders it makes: its
    process id and host, PID@HOST."""
    return f"{os.getpid()}@{socket.gethostname()}"


def _alive(pid):
    """True unless no process of id ``pid`` is running on this host."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_marked_leftovers(folder, prefix, suffix):
    """Removes the folders in ``folder`` named ``prefix`` + an owner mark +
    ``.RANDOM`` + ``suffix`` that this user made, by processes of this host
    that are gone; returns their paths. A folder that another host's run
    made, or a live process, is left alone."""
    named = re.compile(re.escape(prefix) + r"([0-9]+)@(.+)\.[a-z0-9_]{8}" + re.escape(suffix))
    host = socket.gethostname()
    removed = []
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return removed
    for entry in entries:
        found = named.fullmatch(entry.name)
        if not found or found.group(2) != host or _alive(int(found.group(1))):
            continue
        try:
            if not entry.is_dir(follow_symlinks=False) or entry.stat(follow_symlinks=False).st_uid != os.getuid():
                continue
        except OSError:
            continue
        shutil.rmtree(entry.path, ignore_errors=True)
        removed.append(entry.path)
    return removed


def remove_leftovers(target):
    """Removes the private folders of temporary files of ``target`` that
    runs which are gone left behind (killed at once); returns their paths."""
    folder, name = os.path.split(os.path.abspath(target))
    return remove_marked_leftovers(folder, f"{_FOLDER_PREFIX}{name}.", _FOLDER_SUFFIX)


def remove_replaced_partial(target):
    """Removes ``target``'s partial file, which ``target``, now complete,
    replaces; returns its path, or None when there was no regular file of
    this user's there."""
    partial = partial_path(target)
    try:
        status = os.lstat(partial)
        if not stat.S_ISREG(status.st_mode) or status.st_uid != os.getuid():
            return None
        os.remove(partial)
    except OSError:
        return None
    return partial


def partial_path(target):
    """The name under which an interrupted run keeps ``target``."""
    return target + PARTIAL_SUFFIX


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


def _state(path):
    """What is at ``path`` (its lstat), or None for nothing."""
    try:
        return os.lstat(path)
    except FileNotFoundError:
        return None


def _same_entry(before, now):
    if before is None or now is None:
        return before is None and now is None
    return (before.st_dev, before.st_ino) == (now.st_dev, now.st_ino)


class OutputChanged(OSError):
    """The target of an output was replaced by something else while the
    output was written: it is not renamed over."""


def failure_cause(error, output):
    """Why writing the OutputFile ``output`` failed (``error``, an OSError),
    in one line, naming the target rather than its temporary file; a full
    file system is said as such (ROOT's own text then says only how many
    bytes it could not write)."""
    if file_system_full(output.target):
        return os.strerror(errno.ENOSPC)
    return output.in_target_words(error.strerror or str(error)).replace(f"cannot write {output.target}: ", "")


class OutputFile:
    """One output file on its way to ``target``: write to ``temporary``
    (made in a private folder when the OutputFile is made; ``open`` opens
    it), then ``commit``, ``keep_partial`` or ``discard``. OSError when the
    folder cannot be made."""

    def __init__(self, target):
        self.target = target
        self._target_before = _state(target)
        folder, name = os.path.split(os.path.abspath(target))
        self._folder = tempfile.mkdtemp(
            prefix=f"{_FOLDER_PREFIX}{name}.{owner_mark()}.", suffix=_FOLDER_SUFFIX, dir=folder
        )
        self.temporary = os.path.join(self._folder, name)
        _unfinished.add(self)

    def open(self):
        """The temporary file, created, as a binary stream for writing."""
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        return open(os.open(self.temporary, flags, 0o666), "wb")

    def in_target_words(self, text):
        """``text`` (a message about the temporary file) naming the target."""
        return text.replace(self.temporary, self.target)

    def commit(self):
        """Gives the finished file its name; returns it. OutputChanged,
        with the file kept under its partial name, when the target was
        replaced during the run."""
        now = _state(self.target)
        if now is not None and not _same_entry(self._target_before, now):
            kept = self.keep_partial()
            raise OutputChanged(
                f"{self.target} was replaced by another file while this one was written; this one is kept in {kept}"
            )
        if now is not None and stat.S_ISREG(now.st_mode):
            os.chmod(self.temporary, stat.S_IMODE(now.st_mode))
        return self._move(self.target)

    def keep_partial(self):
        """Keeps the file of a stopped run under its partial name and
        returns it; where that name cannot be taken (it is a folder, say),
        the file stays where it is, and that path is returned."""
        try:
            return self._move(partial_path(self.target))
        except OSError:
            _unfinished.discard(self)
            return self.temporary

    def discard(self):
        """Removes the temporary file and its folder, if they are still there."""
        try:
            os.remove(self.temporary)
        except FileNotFoundError:
            pass
        self._remove_folder()

    def _move(self, path):
        os.replace(self.temporary, path)
        self._remove_folder()
        return path

    def _remove_folder(self):
        _unfinished.discard(self)
        # Gone already, or holding what another program put there: left.
        with contextlib.suppress(OSError):
            os.rmdir(self._folder)


def on_the_way(output, finished=False):
    """Counts ``output`` (an object with a ``target`` and a ``discard()``
    that removes what it wrote so far) among the outputs discard_unfinished
    removes, or, ``finished``, no more."""
    if finished:
        _unfinished.discard(output)
    else:
        _unfinished.add(output)


def discard_unfinished() -> list[str]:
    """Removes the temporary files of every output of this process not yet
    finished (for a process that has to stop at once); returns their
    targets (an output whose target is None is part of another)."""
    targets = []
    for output in list(_unfinished):
        try:
            output.discard()
        except OSError:
            continue
        if output.target is not None:
            targets.append(output.target)
    return sorted(targets)
