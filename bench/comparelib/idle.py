"""Memory per idle client connection: the RSS a proxy grows by while it holds many keep-alive
connections, each of which has had one request answered and then waits, as a browser's would."""
import socket
import time

from . import procs

BATCH = 64  # connections whose requests are in flight at once, so upstream connections stay few


def read_answer(conn):
    """Reads one answer framed by Content-Length or chunked; returns its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer's head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    if "content-length" in fields:
        done = lambda b: len(b) >= int(fields["content-length"])  # noqa: E731
    else:
        done = lambda b: b.endswith(b"0\r\n\r\n")  # noqa: E731
    while not done(body):
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the answer's body")
        body += chunk
    return int(lines[0].split()[1])


def hold(port, count, request, conns):
    """Opens count connections into the list conns, which the caller closes, even after a failure;
    each sends request and reads its answer, then stays open."""
    while len(conns) < count:
        batch = []
        while len(batch) < min(BATCH, count - len(conns)):
            batch.append(socket.create_connection(("127.0.0.1", port)))
            conns.append(batch[-1])
        for c in batch:
            c.sendall(request)
        for c in batch:
            c.settimeout(10)
            status = read_answer(c)
            if status != 200:
                raise RuntimeError(f"an idle connection's request got status {status}")


def bytes_per_connection(pid, port, count, request, settle=0.5):
    """RSS growth of the process tree per held connection, in bytes, with the RSS before and after."""
    warm = socket.create_connection(("127.0.0.1", port))
    warm.sendall(request)
    warm.settimeout(10)
    read_answer(warm)  # allocations made once, at the first request, are not per connection
    warm.close()
    time.sleep(settle)
    before = procs.rss_kib(pid)
    conns = []
    try:
        hold(port, count, request, conns)
        time.sleep(settle)
        after = procs.rss_kib(pid)
    finally:
        for c in conns:
            c.close()
    return (after - before) * 1024 / count, before, after
