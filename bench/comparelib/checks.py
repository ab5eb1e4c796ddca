"""Before anything is measured, each target must really relay each answer: the status, the exact
body, and for the gzip document what each is meant to make of it. This service and nginx asked for
gzip themselves (the client sent no Accept-Encoding), so they decode; HAProxy and the direct path pass
the compressed bytes and their Content-Encoding through."""
import os
import subprocess
import tempfile

from . import content as files
from . import targets


class CheckFailed(Exception):
    pass


def fetch(port, path, cpu):
    """Status, lower-cased header names and values, and body of one GET, sent as curl sends it:
    without Accept-Encoding."""
    with tempfile.TemporaryDirectory() as tmp:
        head, body = os.path.join(tmp, "head"), os.path.join(tmp, "body")
        run = subprocess.run(["taskset", "-c", str(cpu), "curl", "-s", "-D", head, "-o", body,
                              "-w", "%{http_code}", f"http://127.0.0.1:{port}{path}"],
                             capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            return None, {}, b""
        headers = {}
        with open(head, encoding="latin-1", newline="") as f:
            for line in f.read().split("\r\n")[1:]:
                name, sep, value = line.partition(":")
                if sep:
                    headers[name.strip().lower()] = value.strip()
        with open(body, "rb") as f:
            return int(run.stdout), headers, f.read()


def fetch_discarding(port, path, cpu):
    """Status, bytes received and seconds taken by one GET whose body curl throws away."""
    run = subprocess.run(["taskset", "-c", str(cpu), "curl", "-s", "-o", "/dev/null",
                          "-w", "%{http_code} %{size_download} %{time_total}", f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, timeout=300)
    status, size, seconds = run.stdout.split() if run.returncode == 0 else ("0", "0", "0")
    return int(status), int(size), float(seconds)


def expectations(target, content):
    """(path, body, Content-Encoding) for each answer the target must give."""
    doc = (content.doc, None) if target.decodes else (content.doc_gz, "gzip")
    return [(files.SMALL, content.small, None), (files.DOC, *doc)]


def check_target(target, content, cpu):
    for path, body, encoding in expectations(target, content):
        status, headers, got = fetch(target.port, path, cpu)
        where = f"{target.label} (port {target.port}) {path}"
        if status != 200:
            raise CheckFailed(f"{where}: status {status}, not 200")
        if got != body:
            raise CheckFailed(f"{where}: a body of {len(got)} bytes, not the expected {len(body)} bytes")
        if headers.get("content-encoding") != encoding:
            raise CheckFailed(f"{where}: Content-Encoding {headers.get('content-encoding')!r}, not {encoding!r}")
    status, size, _ = fetch_discarding(target.port, files.STREAM, cpu)
    if (status, size) != (200, content.stream_bytes):
        raise CheckFailed(f"{target.label} (port {target.port}) {files.STREAM}: status {status} and {size} bytes, "
                          f"not 200 and {content.stream_bytes} bytes")


def check_all(content, cpu):
    for target in targets.ALL:
        check_target(target, content, cpu)
