#!/bin/bash
# Runs inside the throw-away system that deb_test.sh boots, once systemd has started the service on
# the shipped configuration and a small upstream on 127.0.0.1:80. Records what it sees in /results;
# deb_test.sh judges it.
set -u
unit=brevlo-proxy-ostrel.service
out=/results
conf=/etc/brevlo-proxy-ostrel/conf.yml

# The running service relays a request; -f retries while the upstream is still starting (a 500).
for _ in $(seq 100); do
  curl -sf -m 5 -o "$out/answer" http://127.0.0.1:8080/hello && break
  sleep 0.1
done
pid=$(systemctl show -p MainPID --value "$unit")
grep -E '^(Uid|CapEff|CapAmb|NoNewPrivs|Seccomp):' "/proc/$pid/status" >"$out/process"

# A crash: systemd starts it again after the pause.
kill -SEGV "$pid"
for _ in $(seq 100); do
  [ "$(systemctl show -p NRestarts --value "$unit")" = 1 ] && systemctl -q is-active "$unit" && break
  sleep 0.1
done
systemctl show "$unit" -p ActiveState -p NRestarts >"$out/after-crash"

# Readiness: "systemctl start" returns once the port is open, so one connection right after it, with
# no retry, gets through. For this start the service is run through a shell that waits a second
# first: a start that returned as soon as the process ran would find the port still closed.
dropin=/run/systemd/system/$unit.d
mkdir -p "$dropin"
printf '%s\n' '[Service]' 'ExecStart=' \
  'ExecStart=/bin/sh -c "sleep 1 && exec /usr/sbin/brevlo-proxy-ostrel"' >"$dropin/slow-start.conf"
systemctl daemon-reload
systemctl stop "$unit"
if systemctl start "$unit" && timeout 5 bash -c ': <>/dev/tcp/127.0.0.1/8080'; then
  echo "port=open"
else
  echo "port=closed"
fi >"$out/after-start"
rm -r "$dropin"
systemctl daemon-reload

# A stuck process: stopped on purpose, it no longer says that it is alive, so the watchdog (15 s)
# kills it and systemd starts it again after the pause (3 s). Watched for 28 s at most.
old=$(systemctl show -p MainPID --value "$unit")
kill -STOP "$old"
begin=$(date +%s)
new=$old
for _ in $(seq 300); do
  new=$(systemctl show -p MainPID --value "$unit")
  [ "$new" != "$old" ] && [ "$new" != 0 ] && systemctl -q is-active "$unit" && break
  [ $(($(date +%s) - begin)) -lt 28 ] || break
  sleep 0.1
done
{
  echo "old=$old"
  echo "new=$new"
  echo "seconds=$(($(date +%s) - begin))"
  systemctl show "$unit" -p ActiveState
} >"$out/after-stuck"

# A broken configuration: exit status 1, and no restart after the pause (3 s) has passed. The service
# never says it is ready, so the restart itself fails.
cp "$conf" /tmp/conf.yml
printf 'proxy:\n\tport: 8080\n' >"$conf"
systemctl restart "$unit"
restart=$?
sleep 5
{
  echo "restart=$restart"
  systemctl show "$unit" -p ActiveState -p ExecMainStatus -p NRestarts
} >"$out/after-broken"
cp /tmp/conf.yml "$conf"

journalctl -u "$unit" -o cat --no-pager >"$out/journal"
# What the process started by the watchdog's restart logged.
journalctl -u "$unit" _PID="$new" -o cat --no-pager >"$out/stuck-journal"
