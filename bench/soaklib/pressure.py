"""The pressure modes of the soak: one limit or one production mishap at a time, each with its figure.

Each mode is an async function taking the Run (the service, its ports and the upstream) and returning
(lines, clean). They share the service and upstream that bench/soak.py starts for them.
"""
import asyncio
import resource
import socket
import subprocess
import time

from .client import Exchange, read_answer

OK_PATH = "/soak/{}/ok/{}/200/cl"


class Run:
    def __init__(self, service, proxy_port, upstream_port, args, upstream=None):
        self.service = service
        self.upstream = upstream  # the upstream's process
        self.proxy_port = proxy_port
        self.upstream_port = upstream_port
        self.args = args


async def exchange_once(port, ident, size=4096, timeout=10, host="127.0.0.1", source=None):
    """One healthy GET on a new connection: '' when it came back right, else why not."""
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(host, port, local_addr=(source, 0) if source else None), timeout)
    except (OSError, asyncio.TimeoutError) as e:
        return f"connect: {e!r}"
    try:
        ex = Exchange(ident, "ok", size, 200, "cl", "GET")
        writer.write(b"".join(ex.bytes()))
        answer = await asyncio.wait_for(read_answer(reader, "GET"), timeout)
        return ex.judge_healthy(answer)
    except asyncio.TimeoutError:
        return "no answer in time"
    finally:
        writer.close()


def time_wait_toward(port):
    """Sockets of this namespace in TIME_WAIT toward the port."""
    out = subprocess.run(["ss", "-Htan", "state", "time-wait", f"( dport = :{port} )"],
                         capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def kib(n):
    return f"{n:,} KiB"


# --- Descriptors exhausted: the service runs with 256 descriptors and 2,000 clients arrive at once.

async def fd_exhaustion(run):
    clients = 2000
    results = await asyncio.gather(*(exchange_once(run.proxy_port, 10_000_000 + i, timeout=20)
                                     for i in range(clients)))
    answered = sum(1 for r in results if not r)
    reasons = {}
    for r in results:
        if r:
            key = r.split(":")[0][:40]
            reasons[key] = reasons.get(key, 0) + 1
    counts, foreign = run.service.log.snapshot()
    await asyncio.sleep(0.5)
    t0 = time.time()
    after = await exchange_once(run.proxy_port, 19_999_999, timeout=5)
    latency = time.time() - t0
    alive = run.service.alive()
    lines = [
        f"descriptors exhausted: {clients} clients at once against a limit of 256 descriptors",
        f"  answered correctly while exhausted: {answered}; the others "
        f"{clients - answered} ({', '.join(f'{k}: {v}' for k, v in sorted(reasons.items()))})",
        f"  accept back-off lines: {counts['accept error']}; crashes: {int(not alive)}",
        f"  once the clients left, a new request: {after or 'answered correctly'} in {latency * 1000:.0f} ms",
    ]
    clean = alive and not after and counts["accept error"] > 0 and foreign == 0 and latency < 1.5
    return lines, clean


# --- Idle client connections up to the descriptor limit, from several loopback source addresses.

def read_one(s):
    """Reads one answer with a Content-Length off a blocking socket; its status, or 0."""
    got = b""
    while b"\r\n\r\n" not in got:
        data = s.recv(4096)
        if not data:
            return 0
        got += data
    head, _, body = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        data = s.recv(4096)
        if not data:
            return 0
        body += data
    return int(head.split(b" ")[1])


def request_on(s, ident):
    s.sendall(b"GET " + OK_PATH.format(ident, 16).encode() + b" HTTP/1.1\r\nHost: soak\r\n\r\n")


def idle_connections_blocking(port, count, sources):
    """Opens the connections, each of which serves one request, then stays idle. One at a time: with
    every descriptor but a few held by clients, the service has none left to open upstream
    connections for a burst of concurrent requests."""
    conns = []
    ok = 0
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((sources[i % len(sources)], 0))
        s.connect(("127.0.0.1", port))
        s.settimeout(10)
        request_on(s, 1)
        ok += read_one(s) == 200
        conns.append(s)
    return conns, ok


def answer_all(conns, ident):
    """One more request on every idle connection, one after another; the number answered with a 200."""
    ok = 0
    for s in conns:
        try:
            request_on(s, ident)
            ok += read_one(s) == 200
        except OSError:
            pass
    return ok


async def idle_connections(run):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    # The service keeps a few descriptors of its own (listener, loop, log, upstream connections).
    count = run.args.connections or hard - 64
    sources = [f"127.0.0.{i}" for i in range(1, 5)]
    await asyncio.sleep(0.3)
    before = run.service.rss_kib()
    conns, first = await asyncio.to_thread(idle_connections_blocking, run.proxy_port, count, sources)
    await asyncio.sleep(2)
    held = run.service.rss_kib()
    fds = run.service.fds()
    answered = await asyncio.to_thread(answer_all, conns, 2)
    for s in conns:
        s.close()
    lines = [
        f"idle client connections: {count} from {len(sources)} source addresses (descriptor limit {hard})",
        f"  service descriptors while held: {fds}; RSS {kib(before)} -> {kib(held)}, "
        f"{(held - before) * 1024 / count:,.0f} bytes per idle connection",
        f"  answered: the first request on each {first} of {count}, one more on each afterwards "
        f"{answered} of {count}",
    ]
    return lines, first == answered == count and run.service.alive()


# --- Many concurrent large downloads whose clients read slowly.

async def slow_reader(port, ident, size, seconds, rate):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 16)
    writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    writer.write(f"GET /soak/{ident}/stream/{size}/200/cl HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
    got = 0
    end = time.time() + seconds
    piece = max(1, int(rate / 10))
    try:
        while time.time() < end:
            data = await reader.read(piece)
            if not data:
                break
            got += len(data)
            await asyncio.sleep(0.1)
    finally:
        writer.close()
    return got


async def slow_downloads(run):
    streams = run.args.streams or 1000
    size = 64 * 1048576
    seconds = 20
    await asyncio.sleep(0.3)
    before = run.service.rss_kib()
    t0 = time.time()
    task = asyncio.gather(*(slow_reader(run.proxy_port, i, size, seconds, 64 * 1024) for i in range(streams)))
    await asyncio.sleep(seconds * 0.75)
    during = run.service.rss_kib()
    got = await task
    peak = run.service.peak_since(t0)[1]
    await asyncio.sleep(1)
    after = run.service.rss_kib()
    lines = [
        f"slow large downloads: {streams} streams of a 64 MiB body, each read at 64 KiB/s for {seconds} s",
        f"  RSS {kib(before)} before, {kib(during)} while all stream, peak {kib(peak)}, {kib(after)} after; "
        f"{(peak - before) / streams:,.1f} KiB per stream at the peak",
        f"  bytes relayed per stream: {min(got):,} to {max(got):,}",
    ]
    return lines, run.service.alive()


# --- Sustained concurrency above the pool's 2 idle connections.

async def pool_churn(run):
    clients = run.args.connections or 256
    seconds = run.args.duration or 60
    end = time.time() + seconds
    done = [0]
    errors = [0]
    peak_tw = [0]

    async def client(k):
        reader = writer = None
        i = 0
        while time.time() < end:
            if writer is None:
                reader, writer = await asyncio.open_connection("127.0.0.1", run.proxy_port)
            i += 1
            ex = Exchange(k * 10_000_000 + i, "ok", 1500, 200, "cl", "GET")
            writer.write(b"".join(ex.bytes()))
            try:
                a = await asyncio.wait_for(read_answer(reader, "GET"), 30)
            except asyncio.TimeoutError:
                a = None
            done[0] += 1
            if a is None or ex.judge_healthy(a):
                errors[0] += 1
                writer.close()
                writer = None
        if writer:
            writer.close()

    async def watch():
        while time.time() < end:
            peak_tw[0] = max(peak_tw[0], await asyncio.to_thread(time_wait_toward, run.upstream_port))
            await asyncio.sleep(2)

    watcher = asyncio.create_task(watch())
    await asyncio.gather(*(client(k) for k in range(clients)))
    watcher.cancel()
    final_tw = time_wait_toward(run.upstream_port)
    lines = [
        f"pool churn: {clients} clients for {seconds} s toward one upstream (the pool keeps 2 idle connections)",
        f"  requests {done[0]} ({done[0] / seconds:.0f}/s), errors {errors[0]} "
        f"({errors[0] / max(1, done[0]):.3%})",
        f"  TIME_WAIT sockets toward the upstream: peak {peak_tw[0]}, at the end {final_tw}",
    ]
    return lines, errors[0] == 0 and run.service.alive()


# --- An upstream that accepts and never answers.

async def hanging_upstream(run):
    clients = 200
    seconds = run.args.duration or 30
    base_fds, base_rss = run.service.fds(), run.service.rss_kib()
    conns = []
    for i in range(clients):
        reader, writer = await asyncio.open_connection("127.0.0.1", run.proxy_port)
        writer.write(f"GET /hang/{i} HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
        conns.append((reader, writer))
    samples = []
    for _ in range(int(seconds)):
        await asyncio.sleep(1)
        samples.append((run.service.fds(), run.service.rss_kib()))
    answered = sum(1 for r, _ in conns if r.at_eof() or len(r._buffer))  # noqa: SLF001
    for _, w in conns:
        w.close()
    await asyncio.sleep(1)
    left_fds = run.service.fds()
    other = await exchange_once(run.proxy_port, 30_000_000)
    run.upstream.kill()
    run.upstream.join()
    await asyncio.sleep(1)
    upstream_gone_fds = run.service.fds()
    lines = [
        f"hanging upstream: {clients} requests to an upstream that accepts and never answers, held {seconds} s",
        f"  answers meanwhile: {answered} (none expected: the service sets no limit on waiting for an answer)",
        f"  descriptors {base_fds} before, {samples[0][0]} after 1 s, {samples[-1][0]} at {seconds} s; "
        f"RSS {kib(base_rss)} -> {kib(samples[0][1])} -> {kib(samples[-1][1])}",
        f"  clients gone: descriptors {left_fds} (each exchange goes on, not bound to its client, and holds"
        f" the client's connection till it ends); upstream gone too: {upstream_gone_fds}",
        f"  a healthy request meanwhile: {other or 'answered correctly'}",
    ]
    stable = samples[-1][0] == samples[0][0] and samples[-1][1] <= samples[0][1] * 1.1
    return lines, stable and not other and answered == 0 and upstream_gone_fds <= base_fds


# --- An upstream that resets every connection.

async def resetting_upstream(run):
    count = run.args.connections or 5000
    base_fds = run.service.fds()
    t0 = time.time()
    failures = 0
    sem = asyncio.Semaphore(32)

    async def one(i):
        nonlocal failures
        async with sem:
            reader, writer = await asyncio.open_connection("127.0.0.1", run.proxy_port)
            writer.write(f"GET /soak/{i}/reset_before/16/200/cl HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
            a = await asyncio.wait_for(read_answer(reader, "GET"), 30)
            writer.close()
            failures += a.complete and a.status == 500
    await asyncio.gather(*(one(i) for i in range(count)))
    elapsed = time.time() - t0
    await asyncio.sleep(1)
    counts, foreign = run.service.log.snapshot()
    fds = run.service.fds()
    lines = [
        f"resetting upstream: {count} requests, every upstream connection reset before its answer",
        f"  answered 500: {failures} in {elapsed:.1f} s ({count / elapsed:.0f}/s); failure lines "
        f"{counts['round-trip failure']}",
        f"  descriptors {base_fds} before, {fds} after",
    ]
    return lines, failures == count and fds <= base_fds and foreign == 0


# --- Clients that open connections and never send.

async def silent_clients(run):
    count = run.args.connections or 5000
    await asyncio.sleep(0.3)
    before = run.service.rss_kib()
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", run.proxy_port))
        conns.append(s)
    await asyncio.sleep(2)
    held = run.service.rss_kib()
    seconds = run.args.duration or 30
    await asyncio.sleep(seconds)
    later = run.service.rss_kib()
    still_open = 0
    for s in conns:
        s.setblocking(False)
        try:
            still_open += s.recv(1) != b""
        except BlockingIOError:
            still_open += 1
        except OSError:
            pass
    other = await exchange_once(run.proxy_port, 40_000_000)
    for s in conns:
        s.close()
    lines = [
        f"silent clients: {count} connections that never send, held {seconds + 2} s",
        f"  RSS {kib(before)} -> {kib(held)} -> {kib(later)}: {(held - before) * 1024 / count:,.0f} bytes per "
        f"connection; still open at the end: {still_open}",
        f"  a healthy request meanwhile: {other or 'answered correctly'}",
    ]
    return lines, still_open == count and not other and later <= held * 1.1 + 1024


# --- A name server that answers slowly.

async def slow_dns(run):
    clients = run.args.connections or 32
    rounds = 3
    latencies = []
    errors = 0

    async def client(k):
        nonlocal errors
        for r in range(rounds):
            t0 = time.time()
            why = await exchange_once(run.proxy_port, k * 100 + r, timeout=30)
            latencies.append(time.time() - t0)
            errors += bool(why)

    t0 = time.time()
    await asyncio.gather(*(client(k) for k in range(clients)))
    elapsed = time.time() - t0
    latencies.sort()
    fast = sum(1 for x in latencies if x < run.args.dns_delay / 2)
    lines = [
        f"slow DNS: every lookup answered after {run.args.dns_delay:g} s; {clients} clients, {rounds} requests each",
        f"  errors {errors}; latency min {latencies[0]:.2f} s, median {latencies[len(latencies) // 2]:.2f} s, "
        f"max {latencies[-1]:.2f} s; {fast} of {len(latencies)} went on a pooled connection without a lookup",
        f"  all done in {elapsed:.1f} s",
    ]
    return lines, errors == 0


MODES = {
    "slow-dns": slow_dns,
    "fd-exhaustion": fd_exhaustion,
    "idle-connections": idle_connections,
    "slow-downloads": slow_downloads,
    "pool-churn": pool_churn,
    "hanging-upstream": hanging_upstream,
    "resetting-upstream": resetting_upstream,
    "silent-clients": silent_clients,
}
