#!/usr/bin/env python3
"""Soak of the service under mixed, misbehaving traffic, bounded in requests and in time.

    bench/soak.py BINARY [--requests N] [--seconds S] [--quick] [--clients C]
                         [--fault-share F] [--client-share F] [--seed N]

Runs the binary in fresh network and mount namespaces (root needed; loopback only) in front of an
upstream (a second process) that misbehaves on a share of its answers, and drives it from many
concurrent clients, some of which misbehave too. Every healthy exchange is checked end to end (status,
the request's number echoed, CRC-32 of the body each way); every faulty one must end as the service is
specified to end it. Prints one summary and exits 0 only when the run was clean. See bench/README.md.
"""
import argparse
import asyncio
import multiprocessing
import os
import signal
import sys
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from soaklib import dns, pressure, sandbox, upstream  # noqa: E402
from soaklib.client import Exchange, read_answer  # noqa: E402
from soaklib.traffic import Traffic  # noqa: E402

PROXY_PORT = 8080
UPSTREAM_PORT = 9000


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("binary")
    p.add_argument("--requests", type=int, default=1_000_000)
    p.add_argument("--seconds", type=float, default=4 * 3600, help="stop issuing requests after this")
    p.add_argument("--quick", action="store_true", help="about one minute: 25,000 requests, at most 60 s")
    p.add_argument("--clients", type=int, default=64)
    p.add_argument("--fault-share", type=float, default=0.10)
    p.add_argument("--client-share", type=float, default=0.05)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--log", help="also write the service's log to this file")
    p.add_argument("--skip-faults", default="", help="comma-separated upstream faults to leave out")
    p.add_argument("--mode", default="mixed", choices=["mixed"] + sorted(pressure.MODES),
                   help="the mixed soak (default) or one pressure mode")
    p.add_argument("--duration", type=float, help="seconds, for the modes that hold something")
    p.add_argument("--connections", type=int, help="how many, for the modes that open many of something")
    p.add_argument("--streams", type=int, help="downloads, for slow-downloads")
    p.add_argument("--dns-delay", type=float, default=2.0, help="seconds, for slow-dns")
    p.add_argument("--rss-limit", type=float, default=0.10,
                   help="allowed RSS growth after warm-up (a fraction; negative: report only)")
    a = p.parse_args()
    if a.quick:
        a.requests, a.seconds = min(a.requests, 25_000), min(a.seconds, 60)
    a.binary = os.path.abspath(a.binary)
    return a


def start_upstream(junk_counter=None):
    ready = multiprocessing.Event()
    proc = multiprocessing.Process(target=upstream.run, args=("127.0.0.1", UPSTREAM_PORT, ready, junk_counter),
                                   daemon=True)
    proc.start()
    if not ready.wait(10):
        raise SystemExit("soak: the upstream did not start")
    return proc


async def one_healthy_exchange():
    """A plain request after the run: the service must answer it at once."""
    reader, writer = await asyncio.open_connection("127.0.0.1", PROXY_PORT)
    ex = Exchange(999_999_999, "ok", 4096, 200, "cl", "GET")
    writer.write(b"".join(ex.bytes()))
    answer = await asyncio.wait_for(read_answer(reader, "GET"), 10)
    writer.close()
    return ex.judge_healthy(answer)


def progress(stats, elapsed):
    print(f"soak: {elapsed:5.0f} s  {stats.issued} requests ({stats.issued / elapsed:.0f}/s), "
          f"healthy wrong {stats.healthy_wrong}, faults wrong {stats.fault_wrong}", file=sys.stderr, flush=True)


def wait_fds(service, target, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline and service.fds() > target:
        time.sleep(0.1)
    return service.fds()


DNS_NAME = "upstream.soak.test"


def run_mode(a):
    if a.mode == "slow-dns":
        # The upstream by name, resolved by a name server of this run's own that takes its time.
        sandbox.prepare(DNS_NAME, UPSTREAM_PORT, PROXY_PORT)
        sandbox.use_name_server("127.0.0.1")
        dns.serve(DNS_NAME, a.dns_delay)
    else:
        sandbox.prepare("127.0.0.1", UPSTREAM_PORT, PROXY_PORT)
    sandbox.raise_file_limit(1 << 20)
    up = start_upstream()
    # The service gets the descriptors this process has, except where the mode is their exhaustion.
    limit = 256 if a.mode == "fd-exhaustion" else None
    service = sandbox.Service(a.binary, file_limit=limit, log_copy=a.log and os.path.abspath(a.log))
    if not sandbox.wait_port(PROXY_PORT):
        raise SystemExit("soak: the service did not start listening")
    lines, clean = asyncio.run(pressure.MODES[a.mode](pressure.Run(service, PROXY_PORT, UPSTREAM_PORT, a, up)))
    up.kill()
    up.join()
    counts, foreign = service.log.snapshot()
    crashed = service.stop()
    lines.append(f"  crashes: {int(crashed)}; log lines not of the service's forms: {foreign}")
    for f in service.log.foreign[:10]:
        lines.append(f"  foreign log line: {f}")
    clean = clean and not crashed and foreign == 0
    lines.append(f"soak {a.mode}: {'clean' if clean else 'NOT CLEAN'}")
    print("\n".join(lines), flush=True)
    return 0 if clean else 1


def inside(a):
    if a.mode != "mixed":
        return run_mode(a)
    sandbox.prepare("127.0.0.1", UPSTREAM_PORT, PROXY_PORT)
    sandbox.raise_file_limit(a.clients * 4 + 1000)
    junk = multiprocessing.Value("l", 0)
    up = start_upstream(junk)
    service = sandbox.Service(a.binary, log_copy=a.log and os.path.abspath(a.log), marker=upstream.JUNK_MARK)
    if not sandbox.wait_port(PROXY_PORT):
        raise SystemExit("soak: the service did not start listening")
    time.sleep(0.3)
    fds_start, rss_start = service.fds(), service.rss_kib()

    traffic = Traffic(PROXY_PORT, a.requests, a.seconds, a.clients, a.fault_share, a.client_share, a.seed,
                      progress, skip_faults=[f for f in a.skip_faults.split(",") if f])
    warm = {"t": None, "rss": None}

    async def run():
        async def watch_warmup():
            while traffic.stats.issued < max(1, a.requests // 5) and not traffic.timed_out:
                await asyncio.sleep(0.2)
            warm["t"], warm["rss"] = time.time(), service.rss_kib()
        watcher = asyncio.create_task(watch_warmup())
        await traffic.run()
        watcher.cancel()

    t0 = time.time()
    asyncio.run(run())
    elapsed = time.time() - t0
    time.sleep(1.0)  # let the service see every client close
    fds_peak, rss_peak = service.peak_since(0)
    rss_peak_after_warm = service.peak_since(warm["t"])[1] if warm["t"] else rss_peak
    fds_end, rss_end = service.fds(), service.rss_kib()
    after = asyncio.run(one_healthy_exchange()) if service.alive() else "service gone"
    # With the upstream gone its idle pooled connections close too; then every descriptor opened
    # for the traffic must be released.
    up.kill()
    up.join()
    fds_final = wait_fds(service, fds_start, 5)
    counts, foreign = service.log.snapshot()
    crashed = service.stop()

    s = traffic.stats
    # An upstream's bytes on an idle connection and the service's next request on it can be in flight
    # at once; the bytes then read as that request's answer, and its failure line quotes them. No
    # client of HTTP/1.1 can tell those bytes from an answer, so such exchanges are counted apart,
    # never more of them than the log shows.
    crossed = min(s.healthy_failed + s.fault_failed, service.log.marked)
    wrong = s.healthy_wrong - min(crossed, s.healthy_failed)
    fault_wrong = s.fault_wrong - (crossed - min(crossed, s.healthy_failed))
    rss_warm = warm["rss"] or rss_start
    # Each head of 10 MiB holds that much while it is read, so RSS at any moment depends on how many
    # happen to overlap, and a single figure after warm-up says little. Flat means the highest RSS of
    # the last fifth of the run is within the limit of the highest of the second fifth: a leak raises
    # that envelope, overlapping heads raise both.
    def envelope(lo, hi):
        picked = [x[2] for x in service.samples if t0 + lo * elapsed <= x[0] <= t0 + hi * elapsed]
        return max(picked) if picked else rss_end
    early, late = envelope(0.2, 0.4), envelope(0.8, 1.0)
    growth = (late - early) / early if early > 0 else 0.0
    during = [x[2] for x in service.samples if t0 <= x[0] <= t0 + elapsed]
    tenths = [during[min(len(during) - 1, len(during) * k // 10)] for k in range(1, 11)] if during else []
    lines = [
        f"soak: {s.issued} requests in {elapsed:.0f} s ({s.issued / elapsed:.0f}/s)"
        + (" (stopped at the time limit)" if traffic.timed_out else "")
        + f", {a.clients} clients, upstream misbehaving on {a.fault_share:.0%}, clients on {a.client_share:.0%}",
        f"  healthy exchanges: {s.healthy}, wrong: {wrong}",
        f"  upstream faults: {sum(s.faults.values())} ({', '.join(f'{k} {v}' for k, v in s.faults.items())}),"
        f" ended wrongly: {fault_wrong}; failure answers (500) seen: {s.failure_answers}",
        f"  exchanges that failed as they crossed bytes the upstream sent on the idle connection they took"
        f" (any HTTP/1.1 client reads such bytes as its answer): {crossed}",
        f"  bytes sent on idle upstream connections: {junk.value}\n"
        f"  misbehaving clients: {', '.join(f'{k} {v}' for k, v in s.client.items())}",
        f"  crashes: {int(crashed)}; a request after the run: {after or 'answered correctly'}",
        f"  descriptors: start {fds_start}, peak {fds_peak}, end {fds_end} (clients gone), "
        f"{fds_final} once the upstream closed its connections",
        f"  RSS KiB: start {rss_start}, after warm-up {rss_warm}, peak {rss_peak} ({rss_peak_after_warm} after"
        f" warm-up), end {rss_end}; highest in the second fifth {early}, in the last fifth {late}:"
        f" {growth:+.1%}\n"
        f"  RSS KiB at each tenth of the run: {' '.join(str(x) for x in tenths)}",
        f"  log lines: {', '.join(f'{k} {v}' for k, v in counts.items())}; not of the service's forms: {foreign}",
    ]
    for p in s.problems:
        lines.append(f"  wrong: {p}")
    for f in service.log.foreign[:10]:
        lines.append(f"  foreign log line: {f}")
    clean = (wrong == 0 and fault_wrong == 0 and not crashed and not after and foreign == 0
             and fds_final <= fds_start and counts["round-trip failure"] >= s.failure_answers
             and (a.rss_limit < 0 or growth <= a.rss_limit))
    lines.append(f"soak: {'clean' if clean else 'NOT CLEAN'}")
    print("\n".join(lines), flush=True)
    return 0 if clean else 1


def main():
    a = parse_args()
    status = sandbox.reexec_inside()
    if status is not None:
        sys.exit(status)
    # A run cut short must not leave the service or the upstream behind in the namespace.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        sys.exit(inside(a))
    finally:
        for child in multiprocessing.active_children():
            child.kill()
        sandbox.Service.kill_all()


if __name__ == "__main__":
    main()
