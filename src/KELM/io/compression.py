"""gzip-compressed JSON lines: an input is known as compressed by its first
bytes, whatever its name; an output by its name (``.jsonl.gz``).

Decompression failures (a file cut short, damaged data) are raised as
CompressedDataError, an OSError whose message says what is wrong, so that
readers of a stream need to know no other kind of failure.
"""

import gzip
import io
import zlib

GZIP_MAGIC = b"\x1f\x8b"
COMPRESSED_SUFFIX = ".gz"
# Writing at level 6, gzip's own default: level 9 takes about twice as long
# for files a few per cent smaller.
COMPRESS_LEVEL = 6


class CompressedDataError(OSError):
    """Compressed data that cannot be decompressed."""


def is_compressed(head):
    """True when the bytes ``head`` start a gzip stream."""
    return head[: len(GZIP_MAGIC)] == GZIP_MAGIC


class _Reader(io.RawIOBase):
    """The decompressed bytes of the binary stream ``raw``, which closing
    this reader closes too."""

    def __init__(self, raw):
        self._raw = raw
        self._gzip = gzip.GzipFile(fileobj=raw, mode="rb")

    def readable(self):
        return True

    def readinto(self, buffer):
        try:
            return self._gzip.readinto(buffer)
        except EOFError:
            raise CompressedDataError("the compressed data is cut short") from None
        except (gzip.BadGzipFile, zlib.error) as error:
            raise CompressedDataError(f"the compressed data is damaged ({error})") from None

    def close(self):
        if self.closed:
            return
        try:
            self._gzip.close()
        finally:
            self._raw.close()
            super().close()


def decompressed(raw):
    """A buffered binary stream of the decompressed bytes of ``raw``."""
    return io.BufferedReader(_Reader(raw))


class _Writer(io.RawIOBase):
    """Compresses what is written into the binary stream ``raw``; closing
    this writer ends the gzip stream and closes ``raw``."""

    def __init__(self, raw):
        self._raw = raw
        self._gzip = gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=COMPRESS_LEVEL, mtime=0)

    def writable(self):
        return True

    def write(self, data):
        return self._gzip.write(data)

    def close(self):
        if self.closed:
            return
        try:
            self._gzip.close()
            self._raw.flush()
        finally:
            self._raw.close()
            super().close()


def compress(data):
    """The bytes ``data`` as one gzip stream, as ``compressing`` writes them."""
    return gzip.compress(data, compresslevel=COMPRESS_LEVEL, mtime=0)


def compressing(raw):
    """A binary stream whose bytes go gzip-compressed into ``raw``."""
    return _Writer(raw)
