"""The service under test, in private network and mount namespaces (root needed), as the end-to-end
tests run it: a fresh loopback where every port is free and nothing leaves the machine, and a
configuration directory mounted over the fixed install directory."""
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

INSTALL = "/usr/local/brevlo-proxy-ostrel"
INSIDE = "BREVLO_SOAK_INSIDE"

LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
# Every form of line the service writes while serving.
LOG_FORMS = [
    ("request", re.compile(r"^Получен запрос \| URL: .* \| Проксирование на \S+:\d+$")),
    ("round-trip failure", re.compile(r"^Ошибка при выполнении прокси-запроса \| Ошибка: .+$")),
    ("creation failure", re.compile(r"^Ошибка при создании прокси-запроса \| Ошибка: .+$")),
    ("start", re.compile(r"^Транслятор brevlo запущен на порту :\d+$")),
    ("accept error", re.compile(r"^http: Accept error: .+; retrying in \d+(\.\d+)?(ms|s)$")),
    ("unsolicited", re.compile(r"^Unsolicited response received on idle HTTP channel starting with \".*\"; err=.+$")),
]


def reexec_inside():
    """Runs this script again in fresh mount and network namespaces; returns its exit status, or
    None when already inside."""
    if os.environ.get(INSIDE) == "1":
        return None
    env = dict(os.environ, **{INSIDE: "1"})
    return subprocess.run(["unshare", "--mount", "--net", sys.executable] + sys.argv, env=env).returncode


def prepare(upstream_host, upstream_port, listen_port=8080):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # The mount namespace starts as a copy; keep our mounts from propagating back to the host.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    conf_dir = tempfile.mkdtemp(prefix="brevlo-soak-")
    with open(os.path.join(conf_dir, "conf.yml"), "w") as f:
        f.write(f"proxy:\n  port: {listen_port}\nostrel:\n  host: {upstream_host}\n  port: {upstream_port}\n")
    if not os.path.isdir(INSTALL):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/usr/local"], check=True)
        os.mkdir(INSTALL)
    subprocess.run(["mount", "--bind", conf_dir, INSTALL], check=True)


def use_name_server(address):
    """Points the system resolver, in this mount namespace only, at the name server given."""
    path = os.path.join(tempfile.mkdtemp(prefix="brevlo-soak-dns-"), "resolv.conf")
    with open(path, "w") as f:
        f.write(f"nameserver {address}\noptions timeout:10 attempts:1\n")
    subprocess.run(["mount", "--bind", path, "/etc/resolv.conf"], check=True)


def raise_file_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, want)), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def wait_port(port, host="127.0.0.1", seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class LogWatch:
    """Reads the service's log as it comes and sorts every line by form."""

    def __init__(self, stream, copy_to=None, marker=None):
        self.marker = marker  # failure lines holding it are counted apart
        self.marked = 0
        self.copy = open(copy_to, "w", encoding="utf-8") if copy_to else None
        self.counts = {name: 0 for name, _ in LOG_FORMS}
        self.foreign = []
        self.foreign_count = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if self.copy:
                self.copy.write(line + "\n")
            m = LOG_PREFIX.match(line)
            form = None
            if m:
                form = next((name for name, rx in LOG_FORMS if rx.match(m.group(1))), None)
            with self.lock:
                if form is None:
                    self.foreign_count += 1
                    if len(self.foreign) < 20:
                        self.foreign.append(line)
                else:
                    self.counts[form] += 1
                    if self.marker and form == "round-trip failure" and self.marker in line:
                        self.marked += 1

    def snapshot(self):
        with self.lock:
            return dict(self.counts), self.foreign_count


class Service:
    """The service process, with its log watched and its descriptors and memory sampled."""

    started = []

    @classmethod
    def kill_all(cls):
        for proc in cls.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def __init__(self, binary, file_limit=None, env=None, log_copy=None, marker=None):
        def limit():
            if file_limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (file_limit, file_limit))
        self.proc = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=limit, env=env)
        Service.started.append(self.proc)
        self.log = LogWatch(self.proc.stderr, log_copy, marker)
        self.samples = []  # (time, fds, rss KiB)
        self._stop = threading.Event()
        self._sampler = threading.Thread(target=self._sample_loop, daemon=True)
        self._sampler.start()

    def fds(self):
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            return -1

    def rss_kib(self):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return -1

    def _sample_loop(self):
        while not self._stop.wait(0.25):
            self.samples.append((time.time(), self.fds(), self.rss_kib()))

    def peak_since(self, t0):
        picked = [s for s in self.samples if s[0] >= t0] or [(0, self.fds(), self.rss_kib())]
        return max(s[1] for s in picked), max(s[2] for s in picked)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self._stop.set()
        crashed = not self.alive()
        if not crashed:
            self.proc.kill()
        self.proc.wait()
        self.log.thread.join(timeout=5)
        if self.log.copy:
            self.log.copy.close()
        return crashed
