"""What /proc says about a proxy: CPU time and memory of a process together with its threads and its
descendant processes (nginx's workers run the load, its master only waits for them)."""
import os

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def tree(pid):
    """The process and every descendant, found through each thread's list of children."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except FileNotFoundError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
            except FileNotFoundError:
                pass
    return found


def cpu_ticks(pid):
    """utime + stime, in clock ticks, of the whole tree; a process's own figures already hold all of
    its threads. Fields 14 and 15 of stat, counted after the command name, which may hold spaces."""
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total


def _status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} for process {pid}")


def rss_kib(pid):
    """Resident memory of the whole tree, in KiB."""
    return sum(_status_kib(p, "VmRSS") for p in tree(pid))


def reset_peak(pid):
    """Sets each process's high-water mark back to its current RSS (Linux 4.0 and later), so that a
    later peak_kib reads the peak of what happened in between."""
    for p in tree(pid):
        with open(f"/proc/{p}/clear_refs", "w") as f:
            f.write("5")


def peak_kib(pid):
    """The sum of the peaks (VmHWM) of the tree's processes, in KiB."""
    return sum(_status_kib(p, "VmHWM") for p in tree(pid))
