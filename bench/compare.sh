#!/usr/bin/env bash
# Requests per second, and the proxy's CPU time per request, through this service and through two
# general-purpose proxies (nginx and HAProxy), all in front of the same upstream, measured with wrk in
# one run. Prints a table and draws both figures into a PNG. Everything runs inside a private network
# and mount namespace on loopback; each load is bounded in time.
# Usage: bench/compare.sh BINARY [seconds per run] [PNG, default bench/compare.png]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "$1")
secs=${2:-10}
png=$(realpath -m "${3:-$here/compare.png}")

if [ "${BREVLO_BENCH_INSIDE:-}" != 1 ]; then
  # The proxies, the load generator and the plotting library come from Debian.
  "$here/../scripts/setup" nginx haproxy wrk bc python3-matplotlib
  machine="$(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores, \
$(awk '/^MemTotal/ {printf "%.0f", $2 / 1048576}' /proc/meminfo) GiB, $(. /etc/os-release && echo "$PRETTY_NAME"), Linux $(uname -r), load average $(cut -d" " -f1 /proc/loadavg) at the start"
  exec env BREVLO_BENCH_INSIDE=1 BREVLO_BENCH_MACHINE="$machine" unshare --mount --net "$0" "$binary" "$secs" "$png"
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
nginx_pid=$!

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
haproxy_pid=$!

mount -t tmpfs tmpfs /usr/local
mkdir -p /usr/local/brevlo-proxy-ostrel
printf 'proxy:\n  port: 8080\nostrel:\n  host: 127.0.0.1\n  port: 8081\n' > /usr/local/brevlo-proxy-ostrel/conf.yml
"$binary" 2>/dev/null &
brevlo_pid=$!
sleep 1
for port in 8080 8082 8083; do  # every proxy must really relay both files before it is measured
  for f in small large; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/$f")
    want="200 $(stat -c %s "$work/www/$f")"
    [ "$got" = "$want" ] || { echo "compare: port $port /$f gave '$got', not '$want'"; exit 1; }
  done
done

# CPU time (user + system, in clock ticks) of a process, its threads and its child processes.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    # Fields 14 and 15 of stat, counted after the parenthesised command name.
    total=$((total + $(sed 's/.*) //' /proc/"$pid"/stat | awk '{print $12 + $13}')))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

run() {  # proxy-name pid port path connections: appends one row to the results
  local before after out requests rps
  before=$(cpu_ticks "$2")
  out=$(wrk -t2 -c"$5" -d"${secs}s" -H 'Accept-Encoding: identity' "http://127.0.0.1:$3$4")
  after=$(cpu_ticks "$2")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/ {print int($2)}' <<<"$out")
  printf '%s, %s conn.\t%s\t%s\t%.1f\n' "$4" "$5" "$1" "$rps" \
    "$(echo "($after - $before) * 1000000 / $hz / $requests" | bc -l)" >>"$work/results.tsv"
}
printf 'load\tproxy\trps\tcpu_us\n' >"$work/results.tsv"
for row in "/small 2" "/small 50" "/large 10"; do
  set -- $row
  run brevlo "$brevlo_pid" 8080 "$1" "$2"
  run nginx "$nginx_pid" 8082 "$1" "$2"
  run HAProxy "$haproxy_pid" 8083 "$1" "$2"
done

# The table: one line per load, each proxy's requests per second and CPU microseconds per request.
awk -F'\t' 'NR > 1 { rps[$1, $2] = $3; cpu[$1, $2] = $4; if (!($1 in seen)) { seen[$1]; order[++n] = $1 } }
  END {
    print "| load | brevlo req/s | nginx req/s | HAProxy req/s | brevlo CPU µs/req | nginx CPU µs/req | HAProxy CPU µs/req |"
    print "|---|---|---|---|---|---|---|"
    for (i = 1; i <= n; i++) { l = order[i]
      printf "| %s | %d | %d | %d | %.0f | %.0f | %.0f |\n", l, rps[l, "brevlo"], rps[l, "nginx"], rps[l, "HAProxy"],
        cpu[l, "brevlo"], cpu[l, "nginx"], cpu[l, "HAProxy"] } }' "$work/results.tsv"
/usr/bin/python3 "$here/plot_compare.py" "$work/results.tsv" "$png" \
  "${BREVLO_BENCH_MACHINE:-}; wrk, the three proxies and the upstream share the cores; ${secs} s per bar"
echo "compare: wrote $png"
