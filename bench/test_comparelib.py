#!/usr/bin/python3
"""Checks of the comparison's own arithmetic and parsing: bench/test_comparelib.py (no root needed)."""
import os
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from comparelib import procs, report, targets, wrk  # noqa: E402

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

    def test_a_missing_figure_gives_no_ratio(self):
        median = medians_of({"brevlo": 1.0, "haproxy": 2.0})
        r = report.ratios(report.Measure("x", "x", "u", True, "nginx"), median)
        self.assertAlmostEqual(r["better peer"], 0.5)
        self.assertIsNone(r["nginx"])
        self.assertIsNone(report.ratios(report.Measure("y", "y", "u", True, "nginx"), median)["better peer"])

    def test_every_proxy_row_has_a_distinct_port(self):
        ports = [t.port for t in targets.ALL]
        self.assertEqual(len(set(ports)), len(ports))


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
