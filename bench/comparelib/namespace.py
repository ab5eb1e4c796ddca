"""The private network and mount namespaces a comparison runs in (compare.sh enters them): a loopback
of their own, a memory-backed work directory for the files and configurations, and the service's
configuration mounted over its fixed install directory."""
import os
import resource
import subprocess
import tempfile

from . import targets

INSIDE = "BREVLO_BENCH_INSIDE"


def inside():
    return os.environ.get(INSIDE) == "1"


def prepare():
    """Returns the work directory and the descriptor limit of the processes started from here."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    # Every proxy with a small idle pool opens a new upstream connection for most requests under many
    # clients, and each closed one holds its local port for a while: a wide port range keeps any of
    # them from running out during a run (this namespace's setting only).
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("1024 65535")
    # An outgoing connection must never take a port a target listens on: one left in TIME_WAIT there
    # keeps the next program started on that port from binding it.
    with open("/proc/sys/net/ipv4/ip_local_reserved_ports", "w") as f:
        f.write(",".join(str(t.port) for t in targets.ALL))
    work = tempfile.mkdtemp(prefix="brevlo-compare-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", work], check=True)
    conf = os.path.join(work, "conf")
    os.mkdir(conf)
    with open(os.path.join(conf, "conf.yml"), "w") as f:
        f.write(f"proxy:\n  port: {targets.SERVICE_PORT}\nostrel:\n  host: 127.0.0.1\n  port: {targets.UPSTREAM_PORT}\n")
    if not os.path.isdir(targets.INSTALL):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", os.path.dirname(targets.INSTALL)], check=True)
        os.mkdir(targets.INSTALL)
    subprocess.run(["mount", "--bind", conf, targets.INSTALL], check=True)
    # Every process started here inherits the raised soft limit; the hard one is the namespace's own.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    files = hard if hard != resource.RLIM_INFINITY else 1 << 20
    resource.setrlimit(resource.RLIMIT_NOFILE, (files, hard))
    return work, files


def release(work):
    subprocess.run(["umount", "--lazy", work], check=False)
    os.rmdir(work)
