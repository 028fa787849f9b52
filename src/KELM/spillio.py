"""Reading and writing files of spills: JSON lines and ROOT files.

A JSON lines file holds one spill document per line (blank lines are
skipped). A ROOT file written here holds the TTree ``kelm`` with one branch
``data`` of ``KELM::Data``, one entry per spill, in input order.

Sources hand out their spills in chunks: small picklable descriptions that
``chunk_spills`` turns into the spills themselves, in the process that seeds
them, each with its origin ("FILE:LINE" or "FILE entry N"). A line is handed
on as it was read (bytes), so that text which is not JSON still reaches the
map, which turns it into a spill with an error record.
"""

import os

TREE_NAME = "kelm"
BRANCH_NAME = "data"
ROOT_FILE_MAGIC = b"root"

JSON_LINES_SUFFIX = ".jsonl"
ROOT_SUFFIX = ".root"


class SpillFileError(Exception):
    """A file of spills that cannot be read or written; the message is one
    line naming the file."""


def _describe_os_error(path, action, error):
    return SpillFileError(f"cannot {action} {path}: {error.strerror or error}")


def is_root_file(path):
    """True when ``path`` starts like a ROOT file."""
    with open(path, "rb") as stream:
        return stream.read(len(ROOT_FILE_MAGIC)) == ROOT_FILE_MAGIC


def open_source(path):
    """The source of spills in ``path``: a ROOT file written by this package,
    or else a JSON lines file. Raises SpillFileError when it cannot be read."""
    try:
        root = is_root_file(path)
    except OSError as error:
        raise _describe_os_error(path, "read", error) from None
    return RootSource(path) if root else JsonLinesSource(path)


class JsonLinesSource:
    """Spills of a JSON lines file, one per line that is not blank."""

    def __init__(self, path):
        self.path = path

    def count(self):
        """Number of spills in the file."""
        with open(self.path, "rb") as stream:
            return sum(1 for line in stream if line.strip())

    def chunks(self, size):
        """Chunks of up to ``size`` spills, in file order."""
        lines = []
        with open(self.path, "rb") as stream:
            for number, line in enumerate(stream, 1):
                line = line.strip()
                if not line:
                    continue
                lines.append((number, line))
                if len(lines) == size:
                    yield ("lines", self.path, lines)
                    lines = []
        if lines:
            yield ("lines", self.path, lines)


class RootSource:
    """Spills of a ROOT file written by this package, one per tree entry."""

    def __init__(self, path):
        self.path = path
        with _open_tree(path) as tree:
            self._entries = tree.GetEntries()

    def count(self):
        """Number of spills in the file."""
        return self._entries

    def chunks(self, size):
        """Chunks of up to ``size`` entries, in file order."""
        for start in range(0, self._entries, size):
            yield ("root", self.path, start, min(start + size, self._entries))


def chunk_spills(chunk):
    """(origin, spill) of each spill of a chunk: JSON text as bytes, or
    ``KELM::Data`` proxies of a tree entry, each valid only until the next
    one is taken."""
    if chunk[0] == "lines":
        _, path, lines = chunk
        for number, line in lines:
            yield f"{path}:{number}", line
        return
    _, path, start, stop = chunk
    with _open_tree(path) as tree:
        for entry in range(start, stop):
            tree.GetEntry(entry)
            yield f"{path} entry {entry}", getattr(tree, BRANCH_NAME)


class _open_tree:
    """Context manager: the spill tree of a ROOT file, closed on exit."""

    def __init__(self, path):
        self.path = path
        self.file = None

    def __enter__(self):
        import ROOT

        self.file = ROOT.TFile.Open(self.path, "READ")
        if not self.file or self.file.IsZombie():
            raise SpillFileError(f"cannot read {self.path}: not a readable ROOT file")
        tree = self.file.Get(TREE_NAME)
        if not tree or not tree.GetBranch(BRANCH_NAME):
            self.file.Close()
            raise SpillFileError(f"cannot read {self.path}: no TTree '{TREE_NAME}' with a branch '{BRANCH_NAME}'")
        return tree

    def __exit__(self, *exc):
        self.file.Close()
        return False


def _check_writable(path):
    # ROOT reports a file it cannot create with several lines of its own;
    # opening it first gives one clear message.
    try:
        with open(path, "wb"):
            pass
    except OSError as error:
        raise _describe_os_error(path, "write", error) from None


class JsonLinesWriter:
    """Writes spills, given as JSON text, one per line."""

    def __init__(self, path):
        _check_writable(path)
        self._stream = open(path, "w", encoding="utf-8", newline="\n")

    def write(self, text):
        """Appends one spill document."""
        self._stream.write(text)
        self._stream.write("\n")

    def close(self):
        """Flushes and closes the file."""
        self._stream.close()


class RootWriter:
    """Writes spills, given as JSON text, as entries of the ``KELM::Data``
    branch of a TTree."""

    def __init__(self, path):
        import ROOT

        from KELM import data_from_json

        _check_writable(path)
        self._path = path
        self._file = ROOT.TFile(path, "RECREATE")
        if self._file.IsZombie():
            raise SpillFileError(f"cannot write {path}: ROOT cannot create it")
        self._tree = ROOT.TTree(TREE_NAME, "KELM spills, one entry per spill")
        self._entry = ROOT.KELM.Data()
        self._tree.Branch(BRANCH_NAME, self._entry)
        self._from_text = data_from_json

    def write(self, text):
        """Appends one spill document as a tree entry."""
        self._entry.__assign__(self._from_text(text))
        self._tree.Fill()

    def close(self):
        """Writes the tree and closes the file."""
        self._file.cd()
        self._tree.Write()
        self._file.Close()


def open_writer(path):
    """A writer for ``path``, chosen by its suffix: JSON lines for .jsonl, a
    ROOT file for .root. Raises SpillFileError for other suffixes and for a
    file that cannot be written."""
    suffix = os.path.splitext(path)[1].lower()
    if suffix == JSON_LINES_SUFFIX:
        return JsonLinesWriter(path)
    if suffix == ROOT_SUFFIX:
        return RootWriter(path)
    raise SpillFileError(f"cannot write {path}: the output must end in {JSON_LINES_SUFFIX} or {ROOT_SUFFIX}")
