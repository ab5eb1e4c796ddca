#!/usr/bin/env bash
# Requests per second through this service and through two general-purpose proxies (nginx and
# HAProxy), all in front of the same upstream, measured with wrk in one run. Everything runs inside a
# private network and mount namespace on loopback; each load is bounded in time.
# Usage: bench/compare.sh BINARY [seconds per run]
set -euo pipefail
binary=$(realpath "$1")
secs=${2:-10}

if [ "${BREVLO_BENCH_INSIDE:-}" != 1 ]; then
  for p in nginx haproxy wrk; do
    command -v "$p" >/dev/null || { echo "compare: needs $p (apt-get install nginx haproxy wrk)"; exit 2; }
  done
  exec env BREVLO_BENCH_INSIDE=1 unshare --mount --net "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d)
chmod 755 "$work"  # the nginx workers run as an unprivileged user
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/conf"
head -c 100 /dev/zero | tr '\0' 'a' > "$work/www/small"
head -c 1048576 /dev/zero | tr '\0' 'b' > "$work/www/large"

# The upstream: nginx serving two files.
cat > "$work/upstream.conf" <<CONF
worker_processes 1; daemon off; pid $work/upstream.pid; error_log /dev/null;
events { worker_connections 4096; }
http { access_log off; server { listen 127.0.0.1:8081; root $work/www; keepalive_requests 1000000; } }
CONF
nginx -c "$work/upstream.conf" &

# nginx as a reverse proxy with upstream keep-alive, one worker per core.
cat > "$work/nginx-proxy.conf" <<CONF
worker_processes 2; daemon off; pid $work/proxy.pid; error_log /dev/null;
events { worker_connections 4096; }
http { access_log off;
  upstream up { server 127.0.0.1:8081; keepalive 64; }
  server { listen 127.0.0.1:8082; keepalive_requests 1000000;
    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off; } } }
CONF
nginx -c "$work/nginx-proxy.conf" &

cat > "$work/haproxy.cfg" <<CONF
global
  nbthread 2
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
  option http-keep-alive
frontend f
  bind 127.0.0.1:8083
  default_backend b
backend b
  http-reuse always
  server s 127.0.0.1:8081
CONF
haproxy -f "$work/haproxy.cfg" -db >/dev/null 2>&1 &

mount -t tmpfs tmpfs /usr/local
mkdir -p /usr/local/brevlo-proxy-ostrel
printf 'proxy:\n  port: 8080\nostrel:\n  host: 127.0.0.1\n  port: 8081\n' > /usr/local/brevlo-proxy-ostrel/conf.yml
"$binary" 2>/dev/null &
sleep 1
for port in 8080 8082 8083; do  # every proxy must really relay both files before it is measured
  for f in small large; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/$f")
    want="200 $(stat -c %s "$work/www/$f")"
    [ "$got" = "$want" ] || { echo "compare: port $port /$f gave '$got', not '$want'"; exit 1; }
  done
done

rps() {  # port path connections
  wrk -t2 -c"$3" -d"${secs}s" -H 'Accept-Encoding: identity' "http://127.0.0.1:$1$2" | awk '/Requests\/sec/ {print int($2)}'
}
printf '| path | connections | brevlo req/s | nginx req/s | HAProxy req/s | brevlo / nginx | brevlo / HAProxy |\n'
printf '|---|---|---|---|---|---|---|\n'
for row in "/small 2" "/small 50" "/large 10"; do
  set -- $row
  b=$(rps 8080 "$1" "$2"); n=$(rps 8082 "$1" "$2"); h=$(rps 8083 "$1" "$2")
  printf '| %s | %s | %s | %s | %s | %.2f | %.2f |\n' "$1" "$2" "$b" "$n" "$h" \
    "$(echo "$b / $n" | bc -l)" "$(echo "$b / $h" | bc -l)"
done
