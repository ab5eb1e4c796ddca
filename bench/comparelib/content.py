"""The files the upstream serves: a 100-byte answer, a 100 MiB stream and an HTML document that it
sends gzip-compressed (a few tens of kB on the wire, several times that decoded)."""
import gzip
import os
import random
from dataclasses import dataclass

SMALL = "/small"
STREAM = "/stream"
DOC = "/doc.html"
STREAM_BYTES = 100 * 1024 * 1024
DOC_WORDS = 16000


@dataclass(frozen=True)
class Content:
    small: bytes
    doc: bytes
    doc_gz: bytes
    stream_bytes: int


def _document():
    # Words drawn from a small vocabulary with a fixed seed: text that compresses about as well as a
    # real page does, the same bytes on every run.
    rng = random.Random(1)
    vocabulary = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
                  for _ in range(400)]
    paragraphs = []
    for _ in range(DOC_WORDS // 80):
        paragraphs.append("<p>" + " ".join(rng.choice(vocabulary) for _ in range(80)) + "</p>\n")
    return ("<!DOCTYPE html>\n<html><head><title>document</title></head><body>\n" + "".join(paragraphs)
            + "</body></html>\n").encode()


def make(www):
    os.makedirs(www, exist_ok=True)
    small = (b"0123456789" * 10)[:99] + b"\n"
    doc = _document()
    doc_gz = gzip.compress(doc, compresslevel=9, mtime=0)
    with open(os.path.join(www, "small"), "wb") as f:
        f.write(small)
    with open(os.path.join(www, "doc.html.gz"), "wb") as f:
        f.write(doc_gz)
    with open(os.path.join(www, "stream"), "wb") as f:
        block = bytes(range(256)) * 4096  # 1 MiB
        for _ in range(STREAM_BYTES // len(block)):
            f.write(block)
    return Content(small, doc, doc_gz, STREAM_BYTES)
