"""One wrk run, and what its report says: requests, rate, latency percentiles and errors."""
import re
import subprocess
from dataclasses import dataclass

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}  # to milliseconds


@dataclass
class Run:
    requests: int
    rps: float
    p50_ms: float
    p99_ms: float
    errors: int  # answers other than 2xx or 3xx, and failed connects, reads, writes and timeouts


def _ms(text):
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(number) * _UNITS[unit]


def parse(report):
    """Reads the report of `wrk --latency`; raises ValueError when a figure is missing."""
    def find(pattern):
        match = re.search(pattern, report, re.MULTILINE)
        if not match:
            raise ValueError(f"wrk report without {pattern!r}:\n{report}")
        return match.group(1)

    errors = 0
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", report)
    if non_2xx:
        errors += int(non_2xx.group(1))
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", report)
    if sockets:
        errors += sum(int(n) for n in sockets.groups())
    return Run(requests=int(find(r"^\s*(\d+) requests in ")), rps=float(find(r"^Requests/sec:\s+([\d.]+)")),
               p50_ms=_ms(find(r"^\s*50%\s+(\S+)")), p99_ms=_ms(find(r"^\s*99%\s+(\S+)")), errors=errors)


def run(port, path, connections, seconds, cpu):
    # One thread: the load generator has one CPU of its own. wrk sends no Accept-Encoding.
    argv = ["taskset", "-c", str(cpu), "wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency",
            f"http://127.0.0.1:{port}{path}"]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    if done.returncode != 0:
        raise RuntimeError(f"wrk failed: {done.stderr.strip()}")
    return parse(done.stdout)
