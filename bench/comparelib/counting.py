"""The counting pass: what one request of the small body costs a proxy in user-space instructions,
heap allocations and system calls, over an exact number of requests and apart from the timed runs.

Each figure comes from a proxy started for it alone, warmed up first, then measured over a fixed
count of requests sent by fixedload, and divided by that count:

- instructions and allocations from one callgrind run with instrumentation off at the start,
  switched on by callgrind_control once the warm-up is answered and dumped once the counted
  requests are; the total Ir over the count, and the calls into the allocator made by the program;
- system calls from `strace -c -f` attached to every process and thread of the proxy once the
  warm-up is answered and detached once the counted requests are (the closing of the load's
  connections counted in)."""
import glob
import os
import re
import signal
import subprocess
import time

from . import fixedload, procs, targets
from . import content as files

WARM_UP = 1000
COUNT = 10000
CALLGRIND_CONNECTIONS = 2
SYSCALL_CONNECTIONS = [2, 64]

# The allocator's entry points. A call into one of them from the program counts once; a call from one
# of them into another (operator new calls malloc, realloc may call malloc) is the same allocation
# and is not counted again. Names as callgrind gives them with --demangle=no.
_ALLOCATORS = {"malloc", "calloc", "realloc", "posix_memalign", "aligned_alloc", "memalign", "valloc",
               "pvalloc", "__libc_malloc", "__libc_calloc", "__libc_realloc", "__libc_memalign",
               "__posix_memalign"}
_NEW = ("_Znwm", "_Znam")  # operator new and new[], with every overload (aligned, nothrow)
# glibc's inner functions, which memalign and posix_memalign go through on their way to malloc; a call
# they make is part of the allocation that called them. Names may carry a compiler's suffix such as
# ".constprop.0".
_INNER = ("_mid_memalign", "_int_")


def is_allocator(name):
    """Whether a call to the function is an allocation."""
    return name.split(".")[0] in _ALLOCATORS or name.startswith(_NEW)


def _inside_allocator(name):
    return is_allocator(name) or name.startswith(_INNER)


def parse_callgrind(text):
    """(instructions, allocations) from a callgrind output file with the single event Ir:
    the summary's total, and the calls into an allocator entry point from outside the allocator."""
    names = {}  # callgrind's name compression: "(id) name" the first time, "(id)" after

    def name_of(value):
        match = re.fullmatch(r"\((\d+)\)(?: (.*))?", value.strip())
        if not match:
            return re.sub(r"'\d+$", "", value.strip())
        if match.group(2) is not None:
            names[match.group(1)] = re.sub(r"'\d+$", "", match.group(2))
        return names[match.group(1)]

    instructions = None
    allocations = 0
    caller = callee = None
    for line in text.splitlines():
        if line.startswith("fn="):
            caller = name_of(line[3:])
        elif line.startswith("cfn="):
            callee = name_of(line[4:])
        elif line.startswith("calls="):
            if is_allocator(callee) and not _inside_allocator(caller):
                allocations += int(line[6:].split()[0])
        elif line.startswith("summary:"):
            instructions = int(line.split()[1])
    if instructions is None:
        raise ValueError("a callgrind output without a summary line")
    return instructions, allocations


def parse_strace(text):
    """{system call: calls} from the summary of `strace -c -U calls,errors,name`, without the total."""
    calls = {}
    for line in text.splitlines():
        fields = line.split()
        if not fields or not fields[0].isdigit() or fields[-1] == "total":
            continue
        calls[fields[-1]] = int(fields[0])
    if not calls:
        raise ValueError(f"no system calls in the strace summary:\n{text}")
    return calls


def _load(target, connections, count):
    # Bounded in time as well: under valgrind a request costs the proxy some milliseconds.
    failed = fixedload.run(target.port, files.SMALL, connections, count, seconds=60 + count * 0.05)
    if failed:
        raise RuntimeError(f"{target.label}: {failed} of {count} answers were not 200")


def callgrind(lab, target):
    """Instructions and allocations per request at CALLGRIND_CONNECTIONS connections."""
    out = os.path.join(lab.work, f"callgrind.{target.key}")
    wrapper = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--demangle=no", f"--callgrind-out-file={out}"]
    proc = lab.start_alone(target, wrapper)
    try:
        _load(target, CALLGRIND_CONNECTIONS, WARM_UP)
        _control(proc.pid, "--instr=on")
        _load(target, CALLGRIND_CONNECTIONS, COUNT)
        _control(proc.pid, "--dump")
        dumps = glob.glob(out + ".*")
        if not dumps:
            raise RuntimeError(f"{target.label}: callgrind wrote no dump")
        with open(max(dumps, key=os.path.getmtime)) as f:
            instructions, allocations = parse_callgrind(f.read())
    finally:
        targets.stop(proc, seconds=60)
    return {"instructions": instructions / COUNT, "allocations": allocations / COUNT}


def _control(pid, option):
    # The pid names the process: other programs on the machine may run under valgrind too.
    done = subprocess.run(["callgrind_control", option, str(pid)], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"callgrind_control {option} {pid} failed: {done.stderr.strip() or done.stdout.strip()}")


def syscalls(lab, target, connections, cpus=None):
    """{system call: calls per request} at the given connections, the proxy on the given CPUs (the
    proxies' one by default); strace runs on the same CPUs."""
    cpus = lab.proxy_cpu if cpus is None else cpus
    out = os.path.join(lab.work, f"strace.{target.key}.{connections}")
    proc = lab.start_alone(target, cpus=cpus)
    try:
        _load(target, connections, WARM_UP)
        attach = []
        for pid in procs.tree(proc.pid):
            attach += ["-p", str(pid)]
        tracer = subprocess.Popen(["taskset", "-c", str(cpus), "strace", "-c", "-f", "-U", "calls,errors,name",
                                   "-o", out] + attach, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            _wait_traced(proc.pid, tracer.pid)
            _load(target, connections, COUNT)
            time.sleep(0.3)  # the proxy sees the load's connections close
        finally:
            tracer.send_signal(signal.SIGINT)  # detaches and writes the summary
            try:
                tracer.wait(30)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()
                raise RuntimeError("strace did not detach within 30 s")
        with open(out) as f:
            calls = parse_strace(f.read())
    finally:
        targets.stop(proc)
    return {name: n / COUNT for name, n in calls.items()}


def _wait_traced(pid, tracer, seconds=10):
    """Until every thread of every process of the proxy has the tracer attached."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        tasks = [f"/proc/{p}/task/{t}/status" for p in procs.tree(pid) for t in os.listdir(f"/proc/{p}/task")]
        if all(_tracer_of(path) == tracer for path in tasks):
            return
        time.sleep(0.05)
    raise RuntimeError(f"strace did not attach to every thread of process {pid} within {seconds} s")


def _tracer_of(status_path):
    with open(status_path) as f:
        for line in f:
            if line.startswith("TracerPid:"):
                return int(line.split()[1])
    return 0


def measure_all(lab, progress):
    """The whole pass, for the service and nginx with 2 idle connections: run records as the timed
    measures make them, and each system call's count per request by target and connections. The
    service runs once more on every CPU, where it starts one loop per CPU."""
    runs, calls = [], {}

    def record(target, measure, figures):
        runs.append({"repetition": "count", "target": target.key, "measure": measure, "figures": figures, "errors": 0})

    everywhere = ",".join(str(c) for c in range(os.cpu_count()))
    for target in (targets.SERVICE, targets.NGINX):
        progress(f"counting: {target.label} under callgrind")
        got = callgrind(lab, target)
        c = CALLGRIND_CONNECTIONS
        record(target, "callgrind", {f"instructions_{c}": got["instructions"], f"allocations_{c}": got["allocations"]})
        for c in SYSCALL_CONNECTIONS:
            progress(f"counting: {target.label} under strace, {c} connections")
            calls.setdefault(target.key, {})[c] = per = syscalls(lab, target, c)
            record(target, f"syscalls_{c}", {f"syscalls_{c}": sum(per.values())})
    for c in SYSCALL_CONNECTIONS:
        progress(f"counting: {targets.SERVICE.label} on CPUs {everywhere} under strace, {c} connections")
        calls.setdefault(targets.SERVICE.key + ", a loop per CPU", {})[c] = per = syscalls(lab, targets.SERVICE, c,
                                                                                          everywhere)
        record(targets.SERVICE, f"syscalls_{c}_loops", {f"syscalls_{c}_loops": sum(per.values())})
    return runs, calls


def service_backend(doc):
    """The event loop backend the service ran on, as its counted system calls show: a loop on io_uring
    waits in io_uring_enter, one on epoll in epoll_wait (a loop on io_uring makes a few of those too, for
    its listening socket). None without a counting pass."""
    counted = doc.get("counting", {}).get("system_calls_per_request", {}).get("brevlo", {})
    calls = next(iter(counted.values()), {})
    waits = {name: calls.get(name, 0) for name in ("io_uring_enter", "epoll_wait")}
    if not any(waits.values()):
        return None
    return "io_uring" if waits["io_uring_enter"] >= waits["epoll_wait"] else "epoll"
