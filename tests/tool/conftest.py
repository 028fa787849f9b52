"""The end-to-end tests of kelm-seed share the helpers of toolrun.py, which
lives beside them, and the small file systems here."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


# The size of the small file system of full_folder, and what nearly_full_folder leaves free of it.
SMALL_FILE_SYSTEM = 1 << 20
NEARLY_FULL_ROOM = 16 << 10


@pytest.fixture
def full_folder(tmp_path):
    """A folder on a file system of 1 MiB (a tmpfs mounted for the test)."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={SMALL_FILE_SYSTEM}", "tmpfs", str(mount_point)],
        capture_output=True,
        text=True,
    )
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here (needs root): {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


@pytest.fixture
def nearly_full_folder(full_folder):
    """A folder on a small file system with NEARLY_FULL_ROOM bytes left,
    the rest taken by the file "filler"."""
    (full_folder / "filler").write_bytes(bytes(SMALL_FILE_SYSTEM - NEARLY_FULL_ROOM))
    return full_folder
