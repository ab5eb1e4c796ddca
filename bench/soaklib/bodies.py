"""Bodies both the upstream and the clients can produce from a request's number and size alone, so a
client checks an answer without being told what was sent."""
import gzip
import random
import zlib

# Sizes around the service's 512-byte sniffing and framing threshold, then larger ones; weights make
# small answers common and megabyte ones rare.
SIZES = [0, 1, 100, 511, 512, 513, 1500, 4096, 16384, 65536, 262144, 1048576]
SIZE_WEIGHTS = [3, 3, 10, 3, 3, 3, 10, 10, 5, 3, 1, 0.2]

_BASE = random.Random(20261215).randbytes(2 * 1048576)
_OFFSETS = 64


def offset(ident):
    return (ident % _OFFSETS) * 1024


def body(ident, size):
    start = offset(ident)
    return _BASE[start:start + size]


def checksum(data):
    return zlib.crc32(data)


class GzipCache:
    """Compressed bodies, kept per offset and size: compressing a megabyte for every answer would make
    the upstream, not the service, the slowest part of the run."""

    def __init__(self):
        self._cache = {}

    def get(self, ident, size):
        key = (offset(ident), size)
        data = self._cache.get(key)
        if data is None:
            data = gzip.compress(body(ident, size), compresslevel=1, mtime=0)
            self._cache[key] = data
        return data
