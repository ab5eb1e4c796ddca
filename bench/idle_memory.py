#!/usr/bin/env python3
"""Memory per idle keep-alive connection: RSS of the service before and after N idle connections.

Runs the binary inside fresh network and mount namespaces (root needed), as the tests do, so the fixed
configuration path and the port are private to this run. Usage: bench/idle_memory.py BINARY [N]
"""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def inside(binary, count):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    conf_dir = tempfile.mkdtemp(prefix="brevlo-bench-")
    with open(os.path.join(conf_dir, "conf.yml"), "w") as f:
        f.write("proxy:\n  port: 8080\nostrel:\n  host: 127.0.0.1\n  port: 9\n")
    install = "/usr/local/brevlo-proxy-ostrel"
    if not os.path.isdir(install):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/usr/local"], check=True)
        os.mkdir(install)
    subprocess.run(["mount", "--bind", conf_dir, install], check=True)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1000), hard))

    service = subprocess.Popen([binary], stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 5
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        # One warm-up request so that per-thread pools exist before the baseline.
        s = socket.create_connection(("127.0.0.1", 8080))
        s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(4096)
        s.close()
        time.sleep(0.5)
        before = rss_kib(service.pid)
        conns = []
        for i in range(count):
            c = socket.create_connection(("127.0.0.1", 8080))
            # Each connection has served one request, then stays idle, as a keep-alive client would.
            c.sendall(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
            conns.append(c)
        for c in conns:
            c.settimeout(5)
            c.recv(4096)
        time.sleep(1.0)
        after = rss_kib(service.pid)
        print(f"connections: {count}")
        print(f"RSS before: {before} KiB, after: {after} KiB")
        print(f"per idle connection: {(after - before) * 1024 / count:.0f} bytes")
        for c in conns:
            c.close()
    finally:
        service.kill()
        service.wait()


def main():
    binary = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    if os.environ.get("BREVLO_BENCH_INSIDE") == "1":
        inside(binary, count)
        return
    env = dict(os.environ, BREVLO_BENCH_INSIDE="1")
    sys.exit(subprocess.run(["unshare", "--mount", "--net", sys.executable, __file__, binary, str(count)],
                            env=env).returncode)


if __name__ == "__main__":
    main()
