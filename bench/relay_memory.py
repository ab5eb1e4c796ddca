#!/usr/bin/env python3
"""Relays 1 GiB through the service in each direction and reports its peak RSS while doing so.

Runs the binary in fresh network and mount namespaces (root needed), with a small upstream of its own on
127.0.0.1:8081 that sends (or swallows) the bytes. Usage: bench/relay_memory.py BINARY [MiB]
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = b"x" * 65536


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def upstream(total):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 8081))
    srv.listen(8)

    def serve(conn):
        buf = b""
        while b"\r\n\r\n" not in buf:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
        head = buf.split(b"\r\n\r\n", 1)[0]
        if head.startswith(b"GET"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % total)
            sent = 0
            while sent < total:
                conn.sendall(CHUNK)
                sent += len(CHUNK)
        else:
            # Swallow the chunked upload until its last chunk, then answer.
            tail = buf[-16:]
            while not (tail.endswith(b"\r\n0\r\n\r\n") or tail == b"0\r\n\r\n"):
                data = conn.recv(1 << 20)
                if not data:
                    return
                tail = (tail + data)[-16:]
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        conn.close()

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def sample(pid, stop, peak):
    while not stop.is_set():
        peak[0] = max(peak[0], rss_kib(pid))
        time.sleep(0.05)


def inside(binary, mib):
    total = mib * 1024 * 1024
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    conf_dir = tempfile.mkdtemp(prefix="brevlo-bench-")
    with open(os.path.join(conf_dir, "conf.yml"), "w") as f:
        f.write("proxy:\n  port: 8080\nostrel:\n  host: 127.0.0.1\n  port: 8081\n")
    install = "/usr/local/brevlo-proxy-ostrel"
    if not os.path.isdir(install):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/usr/local"], check=True)
        os.mkdir(install)
    subprocess.run(["mount", "--bind", conf_dir, install], check=True)
    threading.Thread(target=upstream, args=(total,), daemon=True).start()
    service = subprocess.Popen([binary], stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        base = rss_kib(service.pid)
        for direction in ("download", "upload"):
            stop, peak = threading.Event(), [0]
            t = threading.Thread(target=sample, args=(service.pid, stop, peak))
            t.start()
            start = time.time()
            c = socket.create_connection(("127.0.0.1", 8080))
            if direction == "download":
                c.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n")
                got = 0
                while True:
                    data = c.recv(1 << 20)
                    if not data:
                        break
                    got += len(data)
            else:
                c.sendall(b"POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % total)
                sent = 0
                while sent < total:
                    c.sendall(CHUNK)
                    sent += len(CHUNK)
                got = len(c.recv(4096))
            c.close()
            stop.set()
            t.join()
            secs = time.time() - start
            print(f"{direction}: {mib} MiB in {secs:.1f} s ({mib / secs:.0f} MiB/s), "
                  f"RSS at rest {base} KiB, peak {peak[0]} KiB, received {got} bytes")
    finally:
        service.kill()
        service.wait()


def main():
    binary = os.path.abspath(sys.argv[1])
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    if os.environ.get("BREVLO_BENCH_INSIDE") == "1":
        inside(binary, mib)
        return
    env = dict(os.environ, BREVLO_BENCH_INSIDE="1")
    sys.exit(subprocess.run(["unshare", "--mount", "--net", sys.executable, __file__, binary, str(mib)],
                            env=env).returncode)


if __name__ == "__main__":
    main()
