"""The mixed traffic of the soak: many clients on keep-alive connections, a share of requests that ask
the upstream to misbehave, and a share of clients that misbehave themselves."""
import asyncio
import random
import time

from . import bodies
from .client import FAILURE_BODY, Answer, Exchange, read_answer, read_head
from .upstream import FAULTS, FAULT_WEIGHTS, FRAMED_ONLY

CLIENT_KINDS = ["abort_request", "abort_answer", "pipeline", "expect", "trickle"]
FAULT_SIZES = [1500, 4096, 16384, 65536]
ANSWER_TIMEOUT = 120


class Stats:
    def __init__(self):
        self.issued = 0
        self.healthy = 0
        self.healthy_wrong = 0
        self.healthy_failed = 0  # of those, answered with the service's failure 500
        self.faults = {kind: 0 for kind in FAULTS}
        self.fault_wrong = 0
        self.fault_failed = 0  # of those, answered with the service's failure 500
        self.failure_answers = 0  # 500s the service gave for upstream faults
        self.client = {kind: 0 for kind in CLIENT_KINDS}
        self.problems = []

    def wrong(self, what, ex, why):
        if len(self.problems) < 20:
            self.problems.append(f"{what} {ex.method} {ex.path}: {why}")


class Conn:
    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    def close(self):
        self.writer.close()


class Traffic:
    def __init__(self, port, total, seconds, clients, fault_share, client_share, seed, on_progress=None,
                 skip_faults=()):
        self.fault_kinds = [k for k in FAULT_WEIGHTS if k not in skip_faults]
        self.fault_weights = [FAULT_WEIGHTS[k] for k in self.fault_kinds]
        self.port = port
        self.total = total
        self.deadline = time.time() + seconds
        self.clients = clients
        self.fault_share = fault_share
        self.client_share = client_share
        self.rng = random.Random(seed)
        self.stats = Stats()
        self.on_progress = on_progress
        self.timed_out = False

    def take(self, n=1):
        """Numbers for the next n requests, or None when the run is over."""
        if self.stats.issued >= self.total:
            return None
        if time.time() > self.deadline:
            self.timed_out = True
            return None
        first = self.stats.issued + 1
        self.stats.issued += n
        return range(first, first + n)

    def healthy_exchange(self, ident, kind="ok", get_only=False):
        r = self.rng
        method = "GET" if get_only else r.choices(["GET", "POST", "HEAD"], [70, 20, 10])[0]
        upload, chunked = None, False
        if method == "POST":
            upload = bodies.body(ident + 7, r.choices(bodies.SIZES[:-1], bodies.SIZE_WEIGHTS[:-1])[0])
            chunked = r.random() < 0.5
        return Exchange(ident, kind, r.choices(bodies.SIZES, bodies.SIZE_WEIGHTS)[0],
                        r.choice([200] * 8 + [201, 404, 503]), r.choice(["cl", "chunked", "close", "gzip"]),
                        method, upload, chunked, own_gzip=r.random() < 0.2)

    def fault_exchange(self, ident):
        r = self.rng
        kind = r.choices(self.fault_kinds, self.fault_weights)[0]
        if FAULTS[kind] == "ok":
            ex = self.healthy_exchange(ident, kind)
            if kind in FRAMED_ONLY and ex.framing == "close":
                ex.framing = "cl"
            return ex
        method = "GET"
        upload = None
        if FAULTS[kind] == "500" and r.random() < 0.3:
            method, upload = "POST", bodies.body(ident, 100)
        return Exchange(ident, kind, r.choice(FAULT_SIZES), 200, "cl", method, upload)

    async def run(self):
        workers = [asyncio.create_task(self.worker()) for _ in range(self.clients)]
        progress = asyncio.create_task(self.progress())
        await asyncio.gather(*workers)
        progress.cancel()

    async def progress(self):
        start = time.time()
        while True:
            await asyncio.sleep(10)
            if self.on_progress:
                self.on_progress(self.stats, time.time() - start)

    async def connect(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port, limit=1 << 22)
        return Conn(reader, writer)

    async def worker(self):
        conn, left = None, 0
        try:
            while True:
                if conn is None or left <= 0:
                    if conn:
                        conn.close()
                    conn, left = await self.connect(), self.rng.randint(1, 50)
                left -= 1
                if self.rng.random() < self.client_share:
                    kind = self.rng.choice(CLIENT_KINDS)
                    ok = await getattr(self, kind)(conn)
                else:
                    ids = self.take()
                    if ids is None:
                        break
                    ident = ids[0]
                    ex = self.fault_exchange(ident) if self.rng.random() < self.fault_share else \
                        self.healthy_exchange(ident)
                    ok = await self.single(conn, ex)
                if ok is None:
                    break
                if not ok:
                    conn.close()
                    conn = None
        finally:
            if conn:
                conn.close()

    async def single(self, conn, ex, head_writer=None):
        """One exchange, judged; whether the connection can go on."""
        head, body = ex.bytes()
        if head_writer:
            await head_writer(conn, head)
            conn.writer.write(body)
        else:
            conn.writer.write(head + body)
        try:
            a = await asyncio.wait_for(read_answer(conn.reader, ex.method), ANSWER_TIMEOUT)
        except asyncio.TimeoutError:
            a = Answer()
        self.judge(ex, a)
        return a.complete and not a.close

    def judge(self, ex, a):
        s = self.stats
        expectation = FAULTS.get(ex.kind, "ok")
        if ex.kind != "ok":
            s.faults[ex.kind] += 1
        if expectation == "ok":
            s.healthy += 1
            why = ex.judge_healthy(a)
            if why:
                s.healthy_wrong += 1
                if a.status == 500 and a.body in (FAILURE_BODY, b""):
                    s.healthy_failed += 1
                s.wrong("healthy", ex, why)
            return
        why = ex.judge_fault(expectation, a)
        if why:
            s.fault_wrong += 1
            if a.status == 500 and a.body in (FAILURE_BODY, b""):
                s.fault_failed += 1
            s.wrong("fault", ex, why)
        elif a.complete and a.status == 500:
            s.failure_answers += 1

    # Misbehaving clients. Each returns whether the connection can go on, or None when the run is over.

    async def abort_request(self, conn):
        ids = self.take()
        if ids is None:
            return None
        self.stats.client["abort_request"] += 1
        ex = self.healthy_exchange(ids[0])
        head, body = ex.bytes()
        if self.rng.random() < 0.5 or not body:
            conn.writer.write(head[:self.rng.randint(1, len(head) - 1)])
        else:
            conn.writer.write(head + body[:self.rng.randint(0, len(body) - 1)])
        await conn.writer.drain()
        return False

    async def abort_answer(self, conn):
        ids = self.take()
        if ids is None:
            return None
        self.stats.client["abort_answer"] += 1
        ex = Exchange(ids[0], "ok", 1048576, 200, self.rng.choice(["cl", "chunked"]), "GET")
        head, _ = ex.bytes()
        conn.writer.write(head)
        try:
            await asyncio.wait_for(conn.reader.readexactly(self.rng.randint(1, 200000)), ANSWER_TIMEOUT)
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.TimeoutError):
            pass
        return False

    async def pipeline(self, conn):
        n = self.rng.randint(2, 4)
        ids = self.take(n)
        if ids is None:
            return None
        self.stats.client["pipeline"] += 1
        exchanges = [self.healthy_exchange(i, get_only=True) for i in ids]
        conn.writer.write(b"".join(b"".join(ex.bytes()) for ex in exchanges))
        go_on = True
        for ex in exchanges:
            if not go_on:
                self.judge(ex, Answer())
                continue
            try:
                a = await asyncio.wait_for(read_answer(conn.reader, ex.method), ANSWER_TIMEOUT)
            except asyncio.TimeoutError:
                a = Answer()
            self.judge(ex, a)
            go_on = a.complete and not a.close
        return go_on

    async def expect(self, conn):
        ids = self.take()
        if ids is None:
            return None
        self.stats.client["expect"] += 1
        ident = ids[0]
        ex = Exchange(ident, "ok", self.rng.choice(bodies.SIZES[:8]), 200, "cl", "POST",
                      bodies.body(ident + 3, self.rng.choice(bodies.SIZES[1:10])))
        head, body = ex.bytes()
        head = head[:-2] + b"Expect: 100-continue\r\n\r\n"
        conn.writer.write(head)
        interim = Answer()
        try:
            await asyncio.wait_for(read_head(conn.reader, interim), ANSWER_TIMEOUT)
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.TimeoutError, ValueError):
            self.judge(ex, Answer())
            return False
        if interim.status != 100:
            self.judge(ex, interim)  # a final answer before the body: wrong for this upstream
            return False
        conn.writer.write(body)
        try:
            a = await asyncio.wait_for(read_answer(conn.reader, ex.method), ANSWER_TIMEOUT)
        except asyncio.TimeoutError:
            a = Answer()
        self.judge(ex, a)
        return a.complete and not a.close

    async def trickle(self, conn):
        ids = self.take()
        if ids is None:
            return None
        self.stats.client["trickle"] += 1

        async def byte_by_byte(c, head):
            for i in range(len(head)):
                c.writer.write(head[i:i + 1])
                await c.writer.drain()
                await asyncio.sleep(0.001)

        return await self.single(conn, self.healthy_exchange(ids[0]), byte_by_byte)
