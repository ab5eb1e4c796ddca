"""The upstream device of the soak: answers what each request's path asks for, healthy or not.

A path is /soak/ID/KIND/SIZE/STATUS/FRAMING. KIND "ok" gets STATUS with the body of ID and SIZE
(bodies.py), framed as FRAMING asks: "cl" (Content-Length), "chunked", "close" (the body ends with the
connection) or "gzip" (compressed when the request accepts gzip). Every answer echoes the request's
number in X-Id and the length and CRC-32 of the request body it received in X-Body-Len and X-Body-Crc.
Every other KIND is one way of misbehaving (FAULTS below); /hang/... never answers at all.
"""
import asyncio
import os
import random
import socket
import struct

from . import bodies

CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
JUNK_MARK = "XJUNK"
JUNK = JUNK_MARK.encode() + b" nobody asked for\r\n"
HUGE_HEAD = b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (10 * 1048576) + b"\r\n\r\n"

# What the service must make of each misbehaviour, as seen by the client:
#   500     its failure answer (and one failure line in its log);
#   cut     a connection closed before the answer is complete (500 also allowed where noted);
#   prefix  a 200 whose body is a strict prefix of the expected one, or a cut;
#   ok      a healthy exchange, checked like any other.
FAULTS = {
    "reset_before": "500",     # connection reset before any byte of the answer
    "reset_head": "500",       # reset half way through the head
    "reset_body": "cut|500",   # reset half way through a body of declared length
    "malformed": "500",        # a head that is not HTTP
    "huge_head": "500",        # a head longer than 10 MiB
    "interim6": "500",         # six interim answers before the final one
    "short_body": "cut",       # fewer body bytes than the Content-Length, then a close
    "gzip_corrupt": "prefix",  # Content-Encoding gzip over bytes that are not gzip
    "gzip_trunc": "prefix",    # a gzip stream cut in half, correctly framed
    "slow": "ok",              # the answer starts after 0.5 to 2 s
    "trailing_bytes": "ok",    # bytes nobody asked for sent right behind the answer
    "idle_bytes": "ok",        # the same bytes 30 ms later, on the then idle connection
    "close_after_head": "cut",  # the head with a Content-Length, then a close
}
# The 10 MiB head costs the most, so it comes up less often than the others.
FAULT_WEIGHTS = {kind: (0.2 if kind == "huge_head" else 1.0) for kind in FAULTS}
# Bytes after a body that ends with the connection are body bytes: those two need a framed answer.
FRAMED_ONLY = ("trailing_bytes", "idle_bytes")


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        self.headers = headers  # lower-case name -> last value
        self.body = body


async def read_chunked(reader):
    out = bytearray()
    while True:
        line = await reader.readuntil(b"\r\n")
        size = int(line.split(b";")[0].strip(), 16)
        if size == 0:
            while (await reader.readuntil(b"\r\n")) != b"\r\n":
                pass
            return bytes(out)
        out += await reader.readexactly(size)
        await reader.readexactly(2)


async def read_request(reader, writer):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    if "100-continue" in headers.get("expect", "").lower():
        writer.write(CONTINUE)
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = await read_chunked(reader)
    else:
        body = await reader.readexactly(int(headers.get("content-length", "0")))
    return Request(method, target, headers, body)


def pending(writer):
    """Whether the peer has sent bytes this side has not read yet."""
    sock = writer.get_extra_info("socket")
    if sock is None:
        return True
    with socket.socket(fileno=os.dup(sock.fileno())) as peer:
        try:
            return bool(peer.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
        except BlockingIOError:
            return False
        except OSError:
            return True


def reset(writer):
    """Closes with a reset: a zero linger makes close() send RST and drop anything unsent."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


def head_bytes(status, fields):
    lines = [f"HTTP/1.1 {status} Soak"] + [f"{k}: {v}" for k, v in fields]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def chunked(data, piece=4096):
    out = bytearray()
    for i in range(0, len(data), piece):
        part = data[i:i + piece]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return bytes(out + b"0\r\n\r\n")


class Upstream:
    def __init__(self, junk_counter=None):
        self.gzip = bodies.GzipCache()
        self.junk_counter = junk_counter  # a shared count of the bytes sent on idle connections

    async def serve(self, host, port, ready):
        server = await asyncio.start_server(self.handle, host, port, limit=1 << 20, backlog=4096)
        ready.set()
        async with server:
            await server.serve_forever()

    async def handle(self, reader, writer):
        try:
            while True:
                try:
                    req = await read_request(reader, writer)
                except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError, ValueError):
                    return
                if not await self.answer(req, reader, writer):
                    return
        except (ConnectionError, OSError):
            return
        finally:
            writer.close()

    async def answer(self, req, reader, writer):
        """Writes the answer; False when the connection is to end."""
        parts = req.target.split("/")
        if len(parts) >= 2 and parts[1] == "hang":
            await asyncio.sleep(3600)
            return False
        if len(parts) != 7 or parts[1] != "soak":
            writer.write(head_bytes(404, [("Content-Length", "0")]))
            return True
        ident, kind, size, status, framing = int(parts[2]), parts[3], int(parts[4]), int(parts[5]), parts[6]
        echo = [("X-Id", str(ident)), ("X-Body-Len", str(len(req.body))),
                ("X-Body-Crc", str(bodies.checksum(req.body)))]
        data = bodies.body(ident, size)
        if kind in ("ok", "slow", "trailing_bytes", "idle_bytes"):
            if kind == "slow":
                await asyncio.sleep(random.uniform(0.5, 2.0))
            keep = self.healthy(req, writer, status, echo, data, ident, size, framing)
            if kind == "trailing_bytes":
                writer.write(JUNK)
            await writer.drain()
            if kind == "idle_bytes" and keep:
                # Idle means the answer has left this side (drain() only waits for the buffer to get
                # small) and the service has had time to read it and give the connection back.
                while writer.transport.get_write_buffer_size() > 0:
                    await asyncio.sleep(0.005)
                await asyncio.sleep(0.03)
                # Only on a connection still idle: once the service has sent its next request, the
                # bytes would be an answer to it, which no client can tell from a real one.
                if not reader._buffer and not pending(writer):  # noqa: SLF001 (no public peek)
                    writer.write(JUNK)
                    if self.junk_counter is not None:
                        with self.junk_counter.get_lock():
                            self.junk_counter.value += 1
            return keep
        if kind == "stream":
            # A large body written as the reader takes it, so the upstream holds one piece at a time.
            writer.write(head_bytes(status, echo + [("Content-Length", str(size))]))
            piece = bodies.body(ident, 65536)
            sent = 0
            while sent < size:
                n = min(len(piece), size - sent)
                writer.write(piece[:n])
                await writer.drain()
                sent += n
            return True
        if kind == "reset_before":
            reset(writer)
        elif kind == "reset_head":
            writer.write(head_bytes(200, echo)[:20])
            await writer.drain()
            await asyncio.sleep(0.01)
            reset(writer)
        elif kind == "reset_body":
            writer.write(head_bytes(200, echo + [("Content-Length", str(len(data)))]) + data[:len(data) // 2])
            await writer.drain()
            await asyncio.sleep(0.01)
            reset(writer)
        elif kind == "malformed":
            writer.write(b"HTTP/1.1 2x0 Not a status\r\n\r\n")
        elif kind == "huge_head":
            writer.write(HUGE_HEAD)
        elif kind == "interim6":
            writer.write(CONTINUE * 6 + head_bytes(200, echo + [("Content-Length", "0")]))
        elif kind == "short_body":
            writer.write(head_bytes(200, echo + [("Content-Length", str(len(data)))]) + data[:len(data) // 2])
        elif kind == "gzip_corrupt":
            junk = b"\x1f\x8c" + bytes(len(data))
            writer.write(head_bytes(200, echo + [("Content-Encoding", "gzip"),
                                                 ("Content-Length", str(len(junk)))]) + junk)
            await writer.drain()
            return True
        elif kind == "gzip_trunc":
            packed = self.gzip.get(ident, size)
            packed = packed[:len(packed) // 2]
            writer.write(head_bytes(200, echo + [("Content-Encoding", "gzip"),
                                                 ("Content-Length", str(len(packed)))]) + packed)
            await writer.drain()
            return True
        elif kind == "close_after_head":
            writer.write(head_bytes(200, echo + [("Content-Length", str(len(data)))]))
        if not writer.transport.is_closing():
            await writer.drain()
        return False

    def healthy(self, req, writer, status, echo, data, ident, size, framing):
        fields = list(echo)
        keep = True
        if framing == "gzip" and "gzip" in req.headers.get("accept-encoding", ""):
            data = self.gzip.get(ident, size)
            fields.append(("Content-Encoding", "gzip"))
            framing = "cl"
        if framing == "chunked":
            fields.append(("Transfer-Encoding", "chunked"))
            payload = b"" if req.method == "HEAD" else chunked(data)
        elif framing == "close":
            keep = False
            fields.append(("Connection", "close"))
            payload = b"" if req.method == "HEAD" else data
        else:
            fields.append(("Content-Length", str(len(data))))
            payload = b"" if req.method == "HEAD" else data
        writer.write(head_bytes(status, fields) + payload)
        return keep


def run(host, port, ready, junk_counter=None):
    """Process entry: serves until killed."""
    async def main():
        started = asyncio.Event()
        task = asyncio.create_task(Upstream(junk_counter).serve(host, port, started))
        await started.wait()
        ready.set()
        await task
    asyncio.run(main())
