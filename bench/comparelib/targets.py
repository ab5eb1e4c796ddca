"""The processes a comparison runs: one nginx upstream, and in front of it this service and the peers,
each a reverse proxy of that upstream on a port of its own, plus the direct path to the upstream.

Every proxy is set up the way its users would for this job, with one worker and no request log, and
each is pinned to the proxies' CPU; the upstream runs on the load generator's CPU. The rows "2 idle"
keep at most 2 idle upstream connections, as this service's transport does; the "usual" rows keep the
pool sizes those programs are usually given.

When a client asks for no encoding, the service asks the upstream for gzip itself and decodes the
answer, as its transport must; nginx is set up to do the same work (it asks for gzip and decodes it),
so that the gzip document compares decoding with decoding. HAProxy cannot decode and passes the
compressed document through."""
import os
import socket
import subprocess
import time
from dataclasses import dataclass

UPSTREAM_PORT = 8081
SERVICE_PORT = 8080
INSTALL = "/usr/local/brevlo-proxy-ostrel"
# Connections each proxy accepts at once: the idle-connection measure holds up to 10,000 clients, and
# upstream connections come on top.
MAX_CONNECTIONS = 12000


@dataclass(frozen=True)
class Target:
    key: str
    label: str
    port: int
    role: str  # "service", "peer" (2 idle upstream connections), "usual" (its usual pool), "ceiling"
    program: str  # what listens on the port
    decodes: bool  # asks the upstream for gzip and answers a client that asked for none with the decoded body


SERVICE = Target("brevlo", "brevlo", SERVICE_PORT, "service", "brevlo", True)
NGINX = Target("nginx", "nginx, 2 idle", 8082, "peer", "nginx", True)
HAPROXY = Target("haproxy", "HAProxy, 2 idle", 8083, "peer", "haproxy", False)
NGINX_USUAL = Target("nginx-k32", "nginx, keepalive 32", 8084, "usual", "nginx", True)
HAPROXY_USUAL = Target("haproxy-default", "HAProxy, default pool", 8085, "usual", "haproxy", False)
DIRECT = Target("direct", "direct to upstream", UPSTREAM_PORT, "ceiling", "upstream", False)
ALL = [SERVICE, NGINX, HAPROXY, NGINX_USUAL, HAPROXY_USUAL, DIRECT]
PROXIES = [t for t in ALL if t.role != "ceiling"]


def haproxy_max_connections(files):
    """HAProxy refuses to start unless its descriptor limit covers two descriptors per connection
    (the client's and the server's) and a few of its own."""
    return min(MAX_CONNECTIONS, (files - 100) // 2)


def upstream_conf(work, www, files):
    # gzip_static always: /doc.html is answered from doc.html.gz with Content-Encoding: gzip,
    # whatever the request asked for, so every proxy gets the same compressed document.
    return f"""
user root; worker_processes 1; daemon off; pid {work}/upstream.pid; error_log {work}/upstream.err;
worker_rlimit_nofile {files};
events {{ worker_connections {MAX_CONNECTIONS}; }}
http {{ access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000; keepalive_timeout 300s;
  types {{ text/html html; }} default_type application/octet-stream;
  server {{ listen 127.0.0.1:{UPSTREAM_PORT} backlog=4096; root {www};
    location = /doc.html {{ gzip_static always; }} }} }}
"""


def nginx_conf(work, target, idle, files, master=True):
    # Keep-alive toward the upstream needs HTTP/1.1 and an empty Connection header; both limits on
    # requests per connection are raised so that neither side closes a connection during a run.
    # gunzip decodes a gzip answer for a client that did not ask for gzip, and the Accept-Encoding
    # header makes the upstream send gzip whatever the client asked: the service's own behaviour.
    # Without a master process the worker's loop runs in the one process, as under valgrind.
    return f"""
user root; worker_processes 1; daemon off; master_process {'on' if master else 'off'}; pid {work}/{target.key}.pid; error_log {work}/{target.key}.err;
worker_rlimit_nofile {files};
events {{ worker_connections {MAX_CONNECTIONS}; }}
http {{ access_log off; keepalive_requests 1000000; keepalive_timeout 300s;
  client_body_temp_path {work}/{target.key}-body; proxy_temp_path {work}/{target.key}-proxy;
  upstream up {{ server 127.0.0.1:{UPSTREAM_PORT}; keepalive {idle}; keepalive_requests 1000000; keepalive_timeout 300s; }}
  server {{ listen 127.0.0.1:{target.port} backlog=4096;
    location / {{ proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Accept-Encoding gzip; gunzip on; }} }} }}
"""


def haproxy_conf(target, two_idle, files):
    reuse = "  http-reuse always\n" if two_idle else ""
    pool = " pool-max-conn 2" if two_idle else ""
    return f"""
global
  nbthread 1
  maxconn {haproxy_max_connections(files)}
defaults
  mode http
  timeout connect 5s
  timeout client 300s
  timeout server 300s
frontend f
  bind 127.0.0.1:{target.port}
  default_backend b
backend b
{reuse}  server s 127.0.0.1:{UPSTREAM_PORT}{pool}
"""


def wait_port(port, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Lab:
    """Starts and stops the processes; knows which CPU each runs on."""

    def __init__(self, work, files, binary, proxy_cpu, load_cpu):
        self.work, self.files, self.binary = work, files, binary
        self.www = os.path.join(work, "www")
        self.proxy_cpu, self.load_cpu = proxy_cpu, load_cpu
        self.upstream = None
        self.proxies = {}  # target key -> Popen

    def _start(self, cpus, argv, name, port, keep_output=True, seconds=10):
        out = open(os.path.join(self.work, name + ".out") if keep_output else os.devnull, "wb")
        proc = subprocess.Popen(["taskset", "-c", str(cpus)] + argv, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        out.close()
        if not wait_port(port, seconds):
            proc.kill()
            proc.wait()
            said = ""
            if keep_output:
                with open(os.path.join(self.work, name + ".out"), errors="replace") as f:
                    # valgrind's own lines start with "==PID=="; the program's say why it stopped
                    said = ": " + " / ".join([line for line in f.read().splitlines() if not line.startswith("==")][-5:])
            raise RuntimeError(f"{name} did not open port {port}{said}")
        return proc

    def _write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start_upstream(self):
        conf = self._write("upstream.conf", upstream_conf(self.work, self.www, self.files))
        self.upstream = self._start(self.load_cpu, ["nginx", "-c", conf], "upstream", UPSTREAM_PORT)

    def start_proxies(self):
        for target in PROXIES:
            # The service's log, a line per request, would fill memory over a run; it goes nowhere.
            self.proxies[target.key] = self._start(self.proxy_cpu, self._argv(target), target.key, target.port,
                                                   keep_output=target is not SERVICE)

    def start_alone(self, target, wrapper=(), cpus=None):
        """Starts one proxy by itself, under wrapper (valgrind's command line, or nothing), on the
        given CPUs (the proxies' one by default); nginx runs as a single process. The caller stops it
        with stop()."""
        cpus = self.proxy_cpu if cpus is None else cpus
        return self._start(cpus, list(wrapper) + self._argv(target, master=False), target.key, target.port,
                           keep_output=target is not SERVICE, seconds=120 if wrapper else 10)

    def _argv(self, target, master=True):
        if target.program == "brevlo":
            # The service logs one line per request, as it must; the peers log none.
            return [self.binary]
        if target.program == "nginx":
            conf = nginx_conf(self.work, target, 2 if target.role == "peer" else 32, self.files, master)
            return ["nginx", "-c", self._write(target.key + ".conf", conf)]
        conf = haproxy_conf(target, target.role == "peer", self.files)
        return ["haproxy", "-db", "-f", self._write(target.key + ".cfg", conf)]

    def idle_capacity(self, target):
        """How many idle client connections the target can hold, room left for upstream ones."""
        if target.program == "haproxy":
            return haproxy_max_connections(self.files) - 100
        return MAX_CONNECTIONS - 1000

    def pid(self, target):
        """The process whose tree does the target's work: the proxy, or for the direct path none."""
        proc = self.proxies.get(target.key)
        return proc.pid if proc else None

    def stop_proxies(self):
        for proc in self.proxies.values():
            stop(proc)
        self.proxies = {}

    def stop_all(self):
        self.stop_proxies()
        if self.upstream:
            stop(self.upstream)
            self.upstream = None


def stop(proc, seconds=5):
    # taskset execs the program, so the pid is the proxy's own (nginx's master, which takes its
    # workers with it on SIGTERM).
    proc.terminate()
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
