"""A load generator that sends an exact number of requests: N keep-alive connections, each sending its
next GET when the answer to the last one has arrived (closed loop, as wrk), until the count is sent
and answered or the time runs out. Counting figures divide by that exact count, which wrk cannot
give: it runs for a time and leaves requests in flight when it stops."""
import selectors
import socket
import time


def answer_end(data):
    """Where the first complete answer in data ends, and its status; (None, None) while it is
    incomplete. Answers are framed by Content-Length or chunked; ValueError for anything else."""
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return None, None
    lines = data[:head_end].decode("latin-1").split("\r\n")
    parts = lines[0].split()
    if len(parts) < 2 or not parts[0].startswith("HTTP/") or not parts[1].isdigit():
        raise ValueError(f"not a status line: {lines[0]!r}")
    status = int(parts[1])
    fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    body = head_end + 4
    if "content-length" in fields:
        end = body + int(fields["content-length"])
        return (end, status) if len(data) >= end else (None, None)
    if fields.get("transfer-encoding", "").lower() != "chunked":
        raise ValueError("an answer framed neither by Content-Length nor chunked")
    at = body
    while True:
        line_end = data.find(b"\r\n", at)
        if line_end < 0:
            return None, None
        size = int(data[at:line_end].split(b";")[0], 16)
        if size == 0:
            # No trailer fields expected: the last chunk's line is followed by the empty line.
            end = line_end + 4
            return (end, status) if len(data) >= end else (None, None)
        at = line_end + 2 + size + 2
        if len(data) < at:
            return None, None


class _Connection:
    def __init__(self, sock):
        self.sock = sock
        self.data = b""


def run(port, path, connections, count, seconds):
    """Sends count GETs of path over the given number of connections and reads every answer; returns
    the number of answers other than 200. RuntimeError when it takes more than seconds, or when
    the target closes a connection."""
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    deadline = time.monotonic() + seconds
    sel = selectors.DefaultSelector()
    conns = []
    sent = answered = failed = 0
    try:
        for _ in range(min(connections, count)):
            c = _Connection(socket.create_connection(("127.0.0.1", port), timeout=10))
            c.sock.setblocking(False)
            c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conns.append(c)
            sel.register(c.sock, selectors.EVENT_READ, c)
        for c in conns:
            c.sock.send(request)  # a few dozen bytes into an empty send buffer: all of it goes
            sent += 1
        while answered < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{answered} of {count} answers on port {port} within {seconds} s")
            for key, _ in sel.select(min(left, 1.0)):
                c = key.data
                chunk = c.sock.recv(65536)
                if not chunk:
                    raise RuntimeError(f"port {port} closed a connection after {answered} answers")
                c.data += chunk
                while True:
                    end, status = answer_end(c.data)
                    if end is None:
                        break
                    c.data = c.data[end:]
                    answered += 1
                    failed += status != 200
                    if sent < count:
                        c.sock.send(request)
                        sent += 1
    finally:
        sel.close()
        for c in conns:
            c.sock.close()
    return failed
