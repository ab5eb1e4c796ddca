#!/usr/bin/env python3
"""Memory per idle keep-alive connection: RSS of the service before and after N idle connections.

Runs the binary inside fresh network and mount namespaces (root needed), as the tests do, so the fixed
configuration path and the port are private to this run. Usage: bench/idle_memory.py BINARY [N]
"""
import os
import resource
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from comparelib import idle  # noqa: E402
from comparelib.targets import wait_port  # noqa: E402

# Answered by the service itself, so no upstream is needed.
REQUEST = b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"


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
        if not wait_port(8080):
            sys.exit("idle_memory: the service did not open its port")
        per_conn, before, after = idle.bytes_per_connection(service.pid, 8080, count, REQUEST)
        print(f"connections: {count}")
        print(f"RSS before: {before} KiB, after: {after} KiB")
        print(f"per idle connection: {per_conn:.0f} bytes")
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
