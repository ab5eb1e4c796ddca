"""The checking client of the soak: writes one request (or several) on a connection to the service and
reads what comes back, keeping enough to judge the exchange."""
import asyncio
import gzip
import zlib

from . import bodies

FAILURE_BODY = "Ошибка при выполнении прокси-запроса\n".encode()


class Answer:
    """What the client saw. `complete` is False when the connection ended (or failed) before the
    answer was whole; `head` is False when not even a final head arrived."""

    def __init__(self):
        self.head = False
        self.complete = False
        self.status = 0
        self.headers = {}
        self.body = b""
        self.interim = 0
        self.close = False  # the service announced it closes after this answer

    def __repr__(self):
        return (f"Answer(head={self.head}, complete={self.complete}, status={self.status}, "
                f"body={len(self.body)} bytes, headers={self.headers})")


async def read_chunked(reader, answer):
    while True:
        line = await reader.readuntil(b"\r\n")
        size = int(line.split(b";")[0].strip(), 16)
        if size == 0:
            while (await reader.readuntil(b"\r\n")) != b"\r\n":
                pass
            return
        answer.body += await reader.readexactly(size)
        await reader.readexactly(2)


async def read_head(reader, answer):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    version, status = lines[0].split(" ", 2)[:2]
    answer.status = int(status)
    answer.headers = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            answer.headers[name.strip().lower()] = value.strip()
    answer.close = answer.headers.get("connection", "").lower() == "close" or version == "HTTP/1.0"


async def read_answer(reader, method, answer=None):
    """Reads interim answers, then one final answer. Never raises for a connection that ends."""
    answer = answer or Answer()
    try:
        while True:
            await read_head(reader, answer)
            if 100 <= answer.status < 200 and answer.status != 101:
                answer.interim += 1
                continue
            break
        answer.head = True
        h = answer.headers
        if method == "HEAD" or answer.status in (204, 304):
            pass
        elif h.get("transfer-encoding", "").lower() == "chunked":
            await read_chunked(reader, answer)
        elif "content-length" in h:
            n = int(h["content-length"])
            try:
                answer.body = await reader.readexactly(n)
            except asyncio.IncompleteReadError as e:
                answer.body = e.partial
                raise
        else:
            answer.body = await reader.read()
            answer.close = True
        answer.complete = True
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError, ValueError, OSError):
        answer.close = True
    return answer


def plain_body(answer):
    """The body as the client would use it: gunzipped when the service passed gzip through."""
    if answer.headers.get("content-encoding", "").lower() == "gzip":
        try:
            return gzip.decompress(answer.body)
        except (OSError, EOFError, zlib.error):
            return None
    return answer.body


def request_bytes(method, path, headers=(), body=None, chunked=False):
    lines = [f"{method} {path} HTTP/1.1", "Host: soak"] + [f"{k}: {v}" for k, v in headers]
    if body is not None:
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        else:
            lines.append(f"Content-Length: {len(body)}")
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    if body is None:
        return head, b""
    if chunked:
        out = bytearray()
        for i in range(0, len(body), 3000):
            part = body[i:i + 3000]
            out += b"%x\r\n" % len(part) + part + b"\r\n"
        return head, bytes(out + b"0\r\n\r\n")
    return head, body


class Exchange:
    """One request of the mix: what it asks for and how to judge what came back."""

    def __init__(self, ident, kind, size, status, framing, method, upload=None, chunked=False,
                 own_gzip=False):
        self.ident = ident
        self.kind = kind
        self.size = size
        self.status = status
        self.framing = framing
        self.method = method
        self.upload = upload
        self.chunked = chunked
        self.own_gzip = own_gzip

    @property
    def path(self):
        return f"/soak/{self.ident}/{self.kind}/{self.size}/{self.status}/{self.framing}"

    def bytes(self, extra_headers=()):
        headers = list(extra_headers)
        if self.own_gzip:
            headers.append(("Accept-Encoding", "gzip"))
        return request_bytes(self.method, self.path, headers, self.upload, self.chunked)

    def judge_healthy(self, a):
        """Empty when the answer is right, else why not."""
        if not a.complete:
            return f"incomplete answer {a!r}"
        if a.status != self.status:
            return f"status {a.status}, wanted {self.status}: {a!r} {a.body[:120]!r}"
        if a.headers.get("x-id") != str(self.ident):
            return f"answer of {a.headers.get('x-id')} to request {self.ident}"
        sent = self.upload or b""
        if a.headers.get("x-body-crc") != str(bodies.checksum(sent)):
            return f"upstream received {a.headers.get('x-body-len')} body bytes, sent {len(sent)}"
        if self.method == "HEAD":
            return "" if not a.body else "body on a HEAD answer"
        body = plain_body(a)
        if body is None:
            return "undecodable gzip body"
        if bodies.checksum(body) != bodies.checksum(bodies.body(self.ident, self.size)):
            return f"body of {len(body)} bytes differs (wanted {self.size})"
        return ""

    def judge_fault(self, expectation, a):
        """Empty when a faulty exchange ended the way the service must end it."""
        allowed = expectation.split("|")
        if a.complete and a.status == 500:
            if "500" in allowed and a.body == (b"" if self.method == "HEAD" else FAILURE_BODY):
                return ""
            return f"unexpected 500 {a!r} {a.body[:120]!r}"
        if not a.complete:
            if "cut" in allowed or "prefix" in allowed:
                return ""
            return f"connection ended without an answer: {a!r}"
        if "prefix" in allowed and a.status == 200:
            whole = bodies.body(self.ident, self.size)
            if len(a.body) < len(whole) and whole.startswith(a.body):
                return ""
        return f"complete answer to a fault that allows {expectation}: {a!r}"
