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
# zlib's window bits for a gzip stream (header and trailer checked).
GZIP_WINDOW_BITS = 16 + zlib.MAX_WBITS
# Bytes read, and decompressed at most, at a time.
DECOMPRESS_BLOCK = 1 << 20


class CompressedDataError(OSError):
    """Compressed data that cannot be decompressed."""


def is_compressed(head):
    """True when the bytes ``head`` start a gzip stream."""
    return head[: len(GZIP_MAGIC)] == GZIP_MAGIC


class _Reader(io.RawIOBase):
    """The decompressed bytes of the binary stream ``raw`` (gzip members one
    after another, as gzip reads them), which closing this reader closes
    too. Every byte that can be decompressed is handed out before a
    failure is raised: a stream cut short keeps each line before the cut
    whole (a reader buffered on gzip.GzipFile drops what it had read
    ahead)."""

    def __init__(self, raw):
        self._raw = raw
        # What a pipe holds now, rather than a wait for a whole block.
        self._read = getattr(raw, "read1", raw.read)
        self._decompressor = zlib.decompressobj(GZIP_WINDOW_BITS)
        self._pending = memoryview(b"")

    def readable(self):
        return True

    def readinto(self, buffer):
        while not self._pending:
            if not self._decompress_more():
                return 0
        count = min(len(buffer), len(self._pending))
        buffer[:count] = self._pending[:count]
        self._pending = self._pending[count:]
        return count

    def _decompress_more(self):
        """Decompresses the next bytes into ``_pending`` (perhaps none);
        False at the end of the stream, after a whole member."""
        decompressor = self._decompressor
        if decompressor.eof:
            # gzip pads with zeros at the end, and members follow one another.
            data = decompressor.unused_data.lstrip(b"\0")
            while not data:
                data = self._read(DECOMPRESS_BLOCK)
                if not data:
                    return False
                data = data.lstrip(b"\0")
            self._decompressor = decompressor = zlib.decompressobj(GZIP_WINDOW_BITS)
        elif decompressor.unconsumed_tail:
            data = decompressor.unconsumed_tail
        else:
            data = self._read(DECOMPRESS_BLOCK)
            if not data:
                raise CompressedDataError("the compressed data is cut short")
        try:
            self._pending = memoryview(decompressor.decompress(data, DECOMPRESS_BLOCK))
        except zlib.error as error:
            raise CompressedDataError(f"the compressed data is damaged ({error})") from None
        return True

    def close(self):
        if self.closed:
            return
        try:
            self._raw.close()
        finally:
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


def compress(data: bytes) -> bytes:
    """The bytes ``data`` as one gzip stream, as ``compressing`` writes them."""
    return gzip.compress(data, compresslevel=COMPRESS_LEVEL, mtime=0)


def compressing(raw):
    """A binary stream whose bytes go gzip-compressed into ``raw``."""
    return _Writer(raw)
