"""The measures, each of one target at a time. Every measure returns a dict of named figures.

CPU time per request is the proxy's CPU ticks (utime + stime from /proc, all its threads and
processes) over one timed wrk run, divided by the requests wrk counted in that run; the direct path
has no proxy, so no CPU figure. The same holds for the gzip document, per document."""
from . import checks, idle, procs, wrk
from . import content as files

CONNECTIONS = [1, 2, 16, 64, 256]
CPU_CONNECTIONS = [2, 64]
GZIP_CONNECTIONS = 16
IDLE_REQUEST = f"GET {files.SMALL} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()


def _timed(lab, target, path, connections, seconds):
    pid = lab.pid(target)
    before = procs.cpu_ticks(pid) if pid else 0
    result = wrk.run(target.port, path, connections, seconds, lab.load_cpu)
    after = procs.cpu_ticks(pid) if pid else 0
    cpu_us = (after - before) * 1e6 / procs.TICKS_PER_SECOND / max(result.requests, 1) if pid else None
    return result, cpu_us


def small(lab, target, connections, seconds):
    result, cpu_us = _timed(lab, target, files.SMALL, connections, seconds)
    figures = {f"rps_{connections}": result.rps, f"p50_{connections}": result.p50_ms,
               f"p99_{connections}": result.p99_ms}
    if connections in CPU_CONNECTIONS and cpu_us is not None:
        figures[f"cpu_{connections}"] = cpu_us
    return figures, result.errors


def gzip_doc(lab, target, seconds):
    result, cpu_us = _timed(lab, target, files.DOC, GZIP_CONNECTIONS, seconds)
    figures = {"gzip_rps": result.rps, "gzip_p99": result.p99_ms}
    if cpu_us is not None:
        figures["gzip_cpu"] = cpu_us
    return figures, result.errors


def stream(lab, target, content):
    """One 100 MiB answer on one connection: MB/s (10^6 bytes a second) and the proxy's peak RSS."""
    pid = lab.pid(target)
    if pid:
        procs.reset_peak(pid)
    status, size, seconds = checks.fetch_discarding(target.port, files.STREAM, lab.load_cpu)
    if (status, size) != (200, content.stream_bytes):
        raise checks.CheckFailed(f"{target.label}: the stream gave status {status} and {size} bytes")
    figures = {"stream_mbs": size / seconds / 1e6}
    if pid:
        figures["stream_peak_kib"] = procs.peak_kib(pid)
    return figures, 0


def idle_memory(lab, target, count):
    """Bytes per idle connection, over count connections or as many as the target can hold."""
    count = min(count, lab.idle_capacity(target))
    per_conn, _, _ = idle.bytes_per_connection(lab.pid(target), target.port, count, IDLE_REQUEST)
    return {"idle_bytes": per_conn, "idle_held": count}, 0
