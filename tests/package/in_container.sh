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

# A broken configuration: exit status 1, and no restart after the pause (3 s) has passed.
cp "$conf" /tmp/conf.yml
printf 'proxy:\n\tport: 8080\n' >"$conf"
systemctl restart "$unit"
sleep 5
systemctl show "$unit" -p ActiveState -p ExecMainStatus -p NRestarts >"$out/after-broken"
cp /tmp/conf.yml "$conf"

journalctl -u "$unit" -o cat --no-pager >"$out/journal"
