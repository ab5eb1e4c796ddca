#!/usr/bin/python3
"""This service against nginx and HAProxy as reverse proxies of one nginx upstream, and against the
direct path to that upstream; run it through bench/compare.sh, which installs the tools and enters
private network and mount namespaces (root needed; all traffic on loopback).

    bench/compare.sh [BINARY] [--quick] [--one-cpu] [--reps N] [--seconds S] [--idle N] [--out DIR]
                     [--count-only]

Each repetition starts every proxy afresh, checks every target's answers and runs each measure
against every target in turn, then restarts the proxies for the idle connections. A counting pass
follows (alone with --count-only): instructions, allocations and system calls per request of the
service and of nginx, over an exact number of requests. The report holds the medians over
the repetitions and the service's ratios to the peers: a Markdown table on standard output and in
results.md, everything in results.json, the ratios drawn in compare.png. See bench/README.md.
"""
import argparse
import json
import os
import platform
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from comparelib import checks, content, counting, loads, namespace, report, targets  # noqa: E402


def options():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("binary", nargs="?", default=os.path.join(HERE, "..", "build-release", "brevlo-proxy-ostrel"))
    p.add_argument("--quick", action="store_true", help="2 repetitions of 1 s runs, 2,000 idle connections")
    p.add_argument("--one-cpu", action="store_true", help="everything on CPU 0, the load generator too")
    p.add_argument("--reps", type=int, help="repetitions (default 5, 2 with --quick)")
    p.add_argument("--seconds", type=int, help="seconds per wrk run (default 3, 1 with --quick)")
    p.add_argument("--idle", type=int, help="idle connections held (default 10000, 2000 with --quick)")
    p.add_argument("--out", default=HERE, help="directory for results.md, results.json and compare.png")
    p.add_argument("--count-only", action="store_true",
                   help="only the counting pass (instructions, allocations and system calls per request)")
    o = p.parse_args()
    o.reps = o.reps or (2 if o.quick else 5)
    o.seconds = o.seconds or (1 if o.quick else 3)
    o.idle = o.idle or (2000 if o.quick else 10000)
    o.binary = os.path.abspath(o.binary)
    return o


def machine():
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    mem = next(int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemTotal"))
    distro = next((line.split("=", 1)[1].strip().strip('"') for line in open("/etc/os-release")
                   if line.startswith("PRETTY_NAME=")), "?")
    return f"{model}, {os.cpu_count()} cores, {mem / 1048576:.0f} GiB, {distro}, Linux {platform.release()}"


def progress(text):
    print(f"compare: {text}", file=sys.stderr, flush=True)


def repetition(lab, o, cont, rep, runs):
    """One pass over every measure and target; appends a run record per measure and target. The
    stream comes first and the idle connections last, each on proxies that nothing but the checks
    has used, so that neither memory figure carries what an earlier load left allocated."""
    def record(target, measure, result):
        figures, errors = result
        runs.append({"repetition": rep, "target": target.key, "measure": measure, "figures": figures,
                     "errors": errors})

    try:
        lab.start_proxies()
        checks.check_all(cont, lab.load_cpu)
        for t in targets.ALL:
            record(t, "stream", loads.stream(lab, t, cont))
        for c in loads.CONNECTIONS:
            for t in targets.ALL:
                record(t, f"small_{c}", loads.small(lab, t, c, o.seconds))
        for t in targets.ALL:
            record(t, "gzip", loads.gzip_doc(lab, t, o.seconds))
        lab.stop_proxies()
        lab.start_proxies()
        checks.check_all(cont, lab.load_cpu)
        for t in targets.PROXIES:
            record(t, "idle", loads.idle_memory(lab, t, o.idle))
    finally:
        lab.stop_proxies()


def write_outputs(o, doc, table):
    os.makedirs(o.out, exist_ok=True)
    with open(os.path.join(o.out, "results.json"), "w") as f:
        json.dump(doc, f, indent=1, ensure_ascii=False)
    header = (f"Machine: {doc['machine']}; load average {doc['load_average']} at the start.  \n"
              f"Settings: {doc['settings_text']}.\n\n")
    with open(os.path.join(o.out, "results.md"), "w") as f:
        f.write(header + table + "\n")
    png = os.path.join(o.out, "compare.png")
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "plot_compare.py"), os.path.join(o.out, "results.json"), png],
                   check=True)
    return png


def main():
    o = options()
    if not namespace.inside():
        sys.exit("compare: run me through bench/compare.sh, which gives me namespaces of my own")
    if not os.access(o.binary, os.X_OK):
        sys.exit(f"compare: no executable at {o.binary}; build it first (see bench/README.md)")
    # A termination still stops every process started here, through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("compare: terminated"))
    load_average = open("/proc/loadavg").read().split()[0]
    proxy_cpu, load_cpu = (0, 0) if o.one_cpu else (0, 1)
    pinning = ("everything on CPU 0" if o.one_cpu else
               "the proxies on CPU 0; wrk, curl, the idle clients and the upstream on CPU 1")
    settings = "" if o.count_only else f"{o.reps} repetitions, {o.seconds} s per wrk run (1 thread); "
    settings += (f"{pinning}; counting pass: {counting.COUNT:,} requests after {counting.WARM_UP:,} "
                 f"warm-up ones, each target started afresh")
    work, files = namespace.prepare()
    os.sched_setaffinity(0, {load_cpu})  # this driver is a client too (the idle connections)
    lab = targets.Lab(work, files, o.binary, proxy_cpu, load_cpu)
    started = time.time()
    runs = []
    calls = {}
    try:
        cont = content.make(lab.www)
        lab.start_upstream()
        for rep in range(1, (0 if o.count_only else o.reps) + 1):
            progress(f"repetition {rep} of {o.reps} ({time.time() - started:.0f} s so far)")
            repetition(lab, o, cont, rep, runs)
        lab.start_proxies()
        checks.check_all(cont, lab.load_cpu)  # the counted proxies must answer right as well
        lab.stop_proxies()
        counted, calls = counting.measure_all(lab, progress)
        runs += counted
    except (checks.CheckFailed, RuntimeError, OSError, ValueError) as e:
        sys.exit(f"compare: {e}; nothing measured was kept")
    finally:
        lab.stop_all()
        namespace.release(work)
    median = report.medians(runs)
    errors = report.error_counts(runs)
    if not o.count_only:
        held = "; ".join(f"{t.label}: {median[t.key]['idle_held']:,.0f}" for t in targets.PROXIES)
        settings += f"; idle connections held: {held}"
    table = report.markdown(median, errors)
    doc = report.document(median, runs, errors, {
        "machine": machine(), "load_average": load_average, "settings_text": settings,
        "settings": {"repetitions": o.reps, "seconds": o.seconds, "idle_connections": o.idle, "one_cpu": o.one_cpu,
                     "cpu_per_request": "proxy CPU ticks over each timed run / the requests wrk counted in it",
                     "count_only": o.count_only},
        "counting": {"requests": counting.COUNT, "warm_up": counting.WARM_UP,
                     "instructions": "callgrind's total Ir with instrumentation switched on after the warm-up "
                                     "(callgrind_control --instr=on) and dumped after the counted requests",
                     "allocations": "calls into malloc, calloc, realloc, posix_memalign, aligned_alloc, memalign "
                                    "and operator new from outside those functions",
                     "system_calls": "strace -c -f attached after the warm-up, detached after the counted requests",
                     "system_calls_per_request": calls},
        "started": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(started)),
        "seconds_taken": round(time.time() - started)})
    print(table)
    progress(f"wrote {write_outputs(o, doc, table)} and results.md, results.json beside it "
             f"({time.time() - started:.0f} s)")


if __name__ == "__main__":
    main()
