#!/usr/bin/python3
"""Checks of the comparison's own arithmetic and parsing: bench/test_comparelib.py (no root needed)."""
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from comparelib import checks, content, counting, fixedload, procs, report, targets, wrk  # noqa: E402

REPORT = """Running 1s test @ http://127.0.0.1:8080/small
  1 threads and 64 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     {avg}    1.00ms  12.00ms   90.00%
    Req/Sec     6.00k   300.00     6.50k    70.00%
  Latency Distribution
     50%  {p50}
     75%    2.00ms
     90%    3.00ms
     99%  {p99}
  6123 requests in 1.00s, 1.50MB read
{extra}Requests/sec:   6117.45
Transfer/sec:      1.50MB
"""


class WrkReport(unittest.TestCase):
    def test_figures_in_every_unit(self):
        cases = [  # p50 text, p99 text, p50 ms, p99 ms
            ("812.00us", "1.20ms", 0.812, 1.2),
            ("1.50ms", "2.10s", 1.5, 2100.0),
            ("0.99s", "1.01m", 990.0, 60600.0),
        ]
        for p50, p99, want50, want99 in cases:
            with self.subTest(p50=p50, p99=p99):
                run = wrk.parse(REPORT.format(avg="1ms", p50=p50, p99=p99, extra=""))
                self.assertEqual((run.requests, run.rps, run.errors), (6123, 6117.45, 0))
                self.assertAlmostEqual(run.p50_ms, want50)
                self.assertAlmostEqual(run.p99_ms, want99)

    def test_failed_answers_and_socket_errors_add_up(self):
        extra = "  Socket errors: connect 1, read 2, write 3, timeout 4\n  Non-2xx or 3xx responses: 10\n"
        run = wrk.parse(REPORT.format(avg="1ms", p50="1ms", p99="2ms", extra=extra))
        self.assertEqual(run.errors, 20)

    def test_a_report_without_percentiles_is_refused(self):
        without = "\n".join(line for line in REPORT.splitlines() if "%" not in line or "Stdev" in line)
        with self.assertRaises(ValueError):
            wrk.parse(without.format(avg="1ms", extra=""))


def medians_of(figures):
    """Three repetitions of each target: its figure once, twice and three times (median: twice)."""
    runs = []
    for target, value in figures.items():
        for factor in (1, 2, 3):
            runs.append({"repetition": factor, "target": target, "measure": "m", "errors": 0,
                         "figures": {"x": value * factor}})
    return report.medians(runs)


class Ratios(unittest.TestCase):
    FIGURES = {"brevlo": 10.0, "nginx": 8.0, "haproxy": 5.0, "nginx-k32": 20.0, "haproxy-default": 4.0,
               "direct": 100.0}

    def test_the_better_peer_depends_on_the_direction(self):
        median = medians_of(self.FIGURES)  # medians: each figure doubled
        cases = [  # higher is better, ÷ better peer, ÷ best in any pool, ÷ nginx
            (True, 20 / 16, 20 / 40, 20 / 16),
            (False, 20 / 10, 20 / 8, 20 / 16),
        ]
        for higher, peer, any_pool, nginx in cases:
            with self.subTest(higher=higher):
                r = report.ratios(report.Measure("x", "x", "u", higher, "nginx"), median)
                self.assertAlmostEqual(r["better peer"], peer)
                self.assertAlmostEqual(r["best peer, any pool"], any_pool)
                self.assertAlmostEqual(r["nginx"], nginx)

    def test_verdicts(self):
        faster = report.Measure("x", "x", "u", True, "better peer", 1.1)
        leaner = report.Measure("x", "x", "u", False, "nginx", 0.8)
        bounded = report.Measure("x", "x", "u", False, "nginx", limit=1024)
        untargeted = report.Measure("x", "x", "u", False, "nginx")
        cases = [  # measure, ratio, service's figure, verdict
            (faster, 1.1, 1, True), (faster, 1.09, 1, False),
            (leaner, 0.8, 1, True), (leaner, 0.81, 1, False),
            (bounded, 0.1, 1023, True), (bounded, 0.1, 1024, False),
            (untargeted, 0.5, 1, None), (faster, None, None, None),
        ]
        for measure, ratio, mine, want in cases:
            with self.subTest(measure=measure, ratio=ratio, mine=mine):
                self.assertIs(report.verdict(measure, ratio, mine), want)

    def test_the_gzip_document_is_compared_with_decoding_peers_only(self):
        # HAProxy passes the compressed document through: less work, so never the peer to beat.
        median = medians_of({"brevlo": 10.0, "nginx": 8.0, "haproxy": 50.0, "nginx-k32": 20.0,
                             "haproxy-default": 100.0, "direct": 1000.0})
        r = report.ratios(report.Measure("x", "x", "u", True, "nginx", decoding_peers=True), median)
        self.assertAlmostEqual(r["better peer"], 10 / 8)
        self.assertAlmostEqual(r["best peer, any pool"], 10 / 20)
        self.assertAlmostEqual(r["nginx"], 10 / 8)

    def test_a_figure_of_the_service_alone_is_divided_by_the_peers_own_measure(self):
        median = {"brevlo": {"calls_loops": 15.0, "calls": 12.0}, "nginx": {"calls": 6.0}}
        r = report.ratios(report.Measure("calls_loops", "x", "calls", False, "nginx", against="calls"), median)
        self.assertAlmostEqual(r["nginx"], 2.5)

    def test_only_measured_rows_are_reported(self):
        median = {"brevlo": {"syscalls_2": 11.0}, "nginx": {"syscalls_2": 6.6}}
        self.assertEqual([m.key for m in report.measured(median)], ["syscalls_2"])
        table = report.markdown(median, {})
        self.assertEqual(len(table.splitlines()), 3)
        self.assertIn("| 11 | 6.6 |", table)
        self.assertIn("| 1.67 |", table)

    def test_a_missing_figure_gives_no_ratio(self):
        median = medians_of({"brevlo": 1.0, "haproxy": 2.0})
        r = report.ratios(report.Measure("x", "x", "u", True, "nginx"), median)
        self.assertAlmostEqual(r["better peer"], 0.5)
        self.assertIsNone(r["nginx"])
        self.assertIsNone(report.ratios(report.Measure("y", "y", "u", True, "nginx"), median)["better peer"])

    def test_every_proxy_row_has_a_distinct_port(self):
        ports = [t.port for t in targets.ALL]
        self.assertEqual(len(set(ports)), len(ports))


class GzipExpectations(unittest.TestCase):
    def test_decoding_targets_must_answer_the_decoded_document(self):
        cont = content.Content(b"small", b"plain document", b"compressed", 0)
        cases = [  # target, body, Content-Encoding
            (targets.SERVICE, b"plain document", None), (targets.NGINX, b"plain document", None),
            (targets.NGINX_USUAL, b"plain document", None), (targets.HAPROXY, b"compressed", "gzip"),
            (targets.HAPROXY_USUAL, b"compressed", "gzip"), (targets.DIRECT, b"compressed", "gzip"),
        ]
        for target, body, encoding in cases:
            with self.subTest(target=target.key):
                self.assertIn((content.DOC, body, encoding), checks.expectations(target, cont))

    def test_nginx_asks_for_gzip_and_decodes_it(self):
        conf = targets.nginx_conf("/w", targets.NGINX, 2, 1000)
        self.assertIn("proxy_set_header Accept-Encoding gzip;", conf)
        self.assertIn("gunzip on;", conf)


# An answer framed by its length, and a chunked one with a chunk extension.
LENGTH = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
CHUNKED = b"HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"


class AnswerFraming(unittest.TestCase):
    def test_where_the_first_answer_ends(self):
        cases = [  # bytes, end, status
            (LENGTH, len(LENGTH), 200),
            (LENGTH + CHUNKED, len(LENGTH), 200),
            (CHUNKED + LENGTH, len(CHUNKED), 503),
            (LENGTH[:-1], None, None),
            (LENGTH[:20], None, None),
            (CHUNKED[:-2], None, None),
            (CHUNKED[:-9], None, None),
            (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 38, 200),
        ]
        for data, end, status in cases:
            with self.subTest(data=data):
                self.assertEqual(fixedload.answer_end(data), (end, status))

    def test_unframed_or_garbled_answers_are_refused(self):
        for data in (b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody", b"SSH-2.0\r\n\r\n"):
            with self.subTest(data=data), self.assertRaises(ValueError):
                fixedload.answer_end(data)


class CountingServer:
    """A keep-alive HTTP server on loopback that counts the requests it gets; every seventh is
    answered 503, and with answer=False none is answered at all."""

    def __init__(self, answer=True):
        self.requests = 0
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        with conn:
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
                while b"\r\n\r\n" in data:
                    _, data = data.split(b"\r\n\r\n", 1)
                    with self.lock:
                        self.requests += 1
                        n = self.requests
                    if self.answer:
                        conn.sendall(CHUNKED if n % 7 == 0 else LENGTH)

    def close(self):
        self.listener.close()


class FixedLoad(unittest.TestCase):
    def test_sends_exactly_the_count_over_every_connection(self):
        cases = [(1, 1), (4, 57), (64, 10), (3, 300)]  # connections, requests
        for connections, count in cases:
            with self.subTest(connections=connections, count=count):
                server = CountingServer()
                try:
                    failed = fixedload.run(server.port, "/small", connections, count, seconds=30)
                    time.sleep(0.05)  # nothing more may arrive after the last answer
                    self.assertEqual(server.requests, count)
                    self.assertEqual(failed, count // 7)
                finally:
                    server.close()

    def test_gives_up_when_the_time_runs_out(self):
        server = CountingServer(answer=False)
        try:
            started = time.monotonic()
            with self.assertRaises(RuntimeError):
                fixedload.run(server.port, "/small", 2, 10, seconds=0.5)
            self.assertLess(time.monotonic() - started, 3)
        finally:
            server.close()


# A dump as callgrind writes it with --demangle=no: names compressed to "(id)" after their first use,
# operator new calling malloc, posix_memalign going through glibc's inner function to malloc.
CALLGRIND = """# callgrind format
version: 1
creator: callgrind-3.19.0
positions: line
events: Ir
summary: 123456
ob=(1) /usr/bin/proxy
fl=(1) ???
fn=(1) handle
0 100
cob=(2) /usr/lib/libstdc++.so.6
cfn=(2) _Znwm
calls=30 0
0 900
cfn=(3) malloc
calls=4 0
0 80
cfn=(4) posix_memalign
calls=2 0
0 60
cfn=(5) memcpy
calls=50 0
0 500
fn=(2)
0 10
cfn=(3)
calls=30 0
0 600
fn=(4)
0 5
cfn=(6) _mid_memalign.constprop.0
calls=2 0
0 50
fn=(6)
cfn=(3)
calls=2 0
0 40
fn=(7) parse'2
cfn=(8) calloc
calls=1 0
0 30
cfn=(2)
calls=3 0
0 90
totals: 123456
"""

STRACE = """    calls    errors syscall
--------- --------- ----------------
    39700           recvfrom
    20000         3 epoll_ctl
       12        12 accept
--------- --------- ----------------
    59712        15 total
"""


class CountParsing(unittest.TestCase):
    def test_callgrind_allocations_count_once_each(self):
        # handle: 30 new + 4 malloc + 2 posix_memalign; parse: 1 calloc + 3 new. The 32 calls into
        # malloc from within the allocator are the same allocations.
        self.assertEqual(counting.parse_callgrind(CALLGRIND), (123456, 40))

    def test_callgrind_without_summary_is_refused(self):
        with self.assertRaises(ValueError):
            counting.parse_callgrind(CALLGRIND.replace("summary: 123456\n", ""))

    def test_strace_summary(self):
        self.assertEqual(counting.parse_strace(STRACE), {"recvfrom": 39700, "epoll_ctl": 20000, "accept": 12})
        with self.assertRaises(ValueError):
            counting.parse_strace(STRACE.splitlines()[0])

    def test_the_backend_is_told_by_where_the_service_waits(self):
        def doc(calls):
            return {"counting": {"system_calls_per_request": {"brevlo": {"2": calls}}}}

        self.assertEqual(counting.service_backend(doc({"io_uring_enter": 1.0, "epoll_wait": 0.0001})), "io_uring")
        self.assertEqual(counting.service_backend(doc({"epoll_wait": 1.9, "recvfrom": 3})), "epoll")
        self.assertIsNone(counting.service_backend(doc({"recvfrom": 3})))
        self.assertIsNone(counting.service_backend({}))


class ProcessTree(unittest.TestCase):
    def test_cpu_of_a_grandchild_counts(self):
        # A parent that only waits, for a child that burns CPU: what nginx's master and worker do.
        burn = "import time\nt = time.process_time()\nwhile time.process_time() - t < 0.3: pass\ntime.sleep(5)"
        parent = subprocess.Popen([sys.executable, "-c", f"import subprocess, sys; subprocess.run([sys.executable, '-c', {burn!r}])"])
        try:
            deadline = time.time() + 5
            while time.time() < deadline and procs.cpu_ticks(parent.pid) < 0.25 * procs.TICKS_PER_SECOND:
                time.sleep(0.05)
            self.assertGreaterEqual(len(procs.tree(parent.pid)), 2)
            self.assertGreaterEqual(procs.cpu_ticks(parent.pid), 0.25 * procs.TICKS_PER_SECOND)
            self.assertGreater(procs.rss_kib(parent.pid), procs._status_kib(parent.pid, "VmRSS"))
        finally:
            for pid in reversed(procs.tree(parent.pid)):
                os.kill(pid, 9)
            parent.wait()


if __name__ == "__main__":
    unittest.main()
