#!/usr/bin/env bash
# The Debian package, end to end: build it from an existing build directory, lint it, install it into
# a throw-away copy of this system, check its unit, boot that copy under systemd and watch the service
# run on the shipped configuration, then remove and purge the package.
#
# The throw-away system is an overlay over / in private mount and network namespaces: dpkg sees this
# machine's package database (so the computed dependencies are met), every write lands in a tmpfs,
# and nothing is left behind when the namespaces end.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail

if [ "${BREVLO_DEB_WORK:-}" = "" ]; then
  for tool in cpack dpkg dpkg-deb dpkg-shlibdeps lintian systemd-analyze systemd-nspawn unshare curl python3; do
    command -v "$tool" >/dev/null || { echo "deb_test: $tool is not installed; skipping"; exit 77; }
  done
  [ "$(id -u)" -eq 0 ] || { echo "deb_test: needs root for namespaces"; exit 1; }
  work=$(mktemp -d /tmp/brevlo-deb-XXXXXX)
  status=0
  BREVLO_DEB_WORK=$work unshare --mount --net --propagation private "$0" "$@" || status=$?
  rmdir "$work"
  exit "$status"
fi

fail() { echo "deb_test: FAIL: $*"; exit 1; }
# Everything below mounts over system paths: only ever in a mount namespace of our own.
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] || fail "not in a private mount namespace"
build=$(realpath "$1")
work=$BREVLO_DEB_WORK
here=$(dirname "$(realpath "$0")")
name=brevlo-proxy-ostrel
mount -t tmpfs tmpfs "$work"

# --- build and lint -------------------------------------------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(echo "$work"/out/*.deb)
[ -f "$deb" ] || fail "no .deb in $work/out"
echo "deb_test: built $(basename "$deb")"

lintian --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
echo "deb_test: lintian says:"
sed 's/^/  /' "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi

# --- what the archive holds -----------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort >"$work/files"
cat >"$work/want" <<EOF
-rw------- root/root ./etc/default/$name
-rw-r--r-- root/root ./etc/$name/conf.yml
-rw-r--r-- root/root ./lib/systemd/system/$name.service
-rw-r--r-- root/root ./usr/share/doc/$name/README.md
-rw-r--r-- root/root ./usr/share/doc/$name/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/$name/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/$name
-rw-r--r-- root/root ./usr/share/man/man8/$name.8.gz
-rwxr-xr-x root/root ./usr/sbin/$name
EOF
diff -u "$work/want" "$work/files" || fail "the archive's files differ"
if dpkg-deb -c "$deb" | grep -q ' \./usr/local'; then fail "the archive ships something under /usr/local"; fi
printf '/etc/%s/conf.yml\n/etc/default/%s\n' "$name" "$name" >"$work/want-conffiles"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | diff -u "$work/want-conffiles" - ||
  fail "the conffiles differ"
dpkg-deb -f "$deb" Depends | grep -q 'libyaml' || fail "Depends lacks the shared libraries"

# --- the throw-away system ------------------------------------------------------------------------
mkdir "$work/upper" "$work/ovl" "$work/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/ovl" "$work/root"
root=$work/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"  # no /run/systemd/system: the scripts see no running systemd
mount -t tmpfs tmpfs "$root/tmp"
# Whatever this machine has installed from source stays out of the copy.
mount -t tmpfs tmpfs "$root/usr/local"
# A package of the same name already on this machine would make the test an upgrade.
if dpkg-query -W "$name" >/dev/null 2>&1; then dpkg --root="$root" --purge "$name" >/dev/null; fi

dpkg --root="$root" -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$name")" = "install ok installed" ] ||
  fail "not installed"
[ -d "$root/usr/local/$name" ] || fail "postinst did not create /usr/local/$name"
[ -z "$(ls -A "$root/usr/local/$name")" ] || fail "/usr/local/$name is not empty"

# --- the unit -------------------------------------------------------------------------------------
unit=/lib/systemd/system/$name.service
chroot "$root" systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify warns"; }
# The exposure figure is out of 10; --threshold takes it times ten.
chroot "$root" systemd-analyze security --offline=true --threshold=15 --no-pager "$unit" >"$work/security.log" 2>&1 ||
  { tail -5 "$work/security.log"; fail "exposure above 1.5"; }
echo "deb_test: $(grep -o 'Overall exposure level.*' "$work/security.log")"

# --- the service under systemd --------------------------------------------------------------------
# The copy boots in a container with a network of its own, into a target that starts the service on
# the shipped configuration (upstream 127.0.0.1:80), a small upstream there, and the checks of
# in_container.sh, after which (whatever their outcome) the container powers off.
umount -R "$root/proc" "$root/dev"
mkdir -p "$work/results" "$root/srv/upstream"
cp "$here/in_container.sh" "$work/results/"
echo "answer from the upstream" >"$root/srv/upstream/hello"
printf '%s\n' '[Service]' \
  'ExecStart=/usr/bin/python3 -m http.server 80 --bind 127.0.0.1 --directory /srv/upstream' \
  >"$root/etc/systemd/system/test-upstream.service"
printf '%s\n' '[Unit]' "After=$name.service test-upstream.service" '[Service]' 'Type=oneshot' \
  'ExecStart=/bin/bash /results/in_container.sh' 'ExecStopPost=/bin/systemctl poweroff --no-block' \
  >"$root/etc/systemd/system/test-checks.service"
printf '%s\n' '[Unit]' "Wants=systemd-journald.service test-upstream.service $name.service test-checks.service" \
  >"$root/etc/systemd/system/test.target"
mount -t tmpfs tmpfs /run  # systemd-nspawn keeps its lock and propagation directories there
timeout 120 systemd-nspawn --quiet --directory="$root" --private-network --register=no --keep-unit \
  --bind="$work/results:/results" --boot -- systemd.unit=test.target >"$work/boot.log" 2>&1 ||
  { tail -40 "$work/boot.log"; fail "the container did not boot and power off"; }
results=$work/results
[ -f "$results/journal" ] || { tail -40 "$work/boot.log"; fail "the checks did not run"; }
echo "deb_test: the unit's journal in the container:"
sed 's/^/  /' "$results/journal"

[ "$(cat "$results/answer" 2>/dev/null)" = "answer from the upstream" ] || fail "no relayed answer on port 8080"
date='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
grep -Eq "^$date Транслятор brevlo запущен на порту :8080\$" "$results/journal" || fail "no start line"
grep -Eq "^$date Получен запрос \| URL: /hello \| Проксирование на 127\.0\.0\.1:80\$" "$results/journal" ||
  fail "no request line"
# An unprivileged user, no new privileges, a system-call filter, and of all capabilities only
# CAP_NET_BIND_SERVICE (bit 10), also as an ambient one so that it survives the exec.
process=$(cat "$results/process")
grep -Eq '^Uid:\s+[1-9][0-9]*\s' <<<"$process" || fail "runs as root: $process"
grep -Eq '^CapEff:\s+0000000000000400$' <<<"$process" || fail "capabilities: $process"
grep -Eq '^CapAmb:\s+0000000000000400$' <<<"$process" || fail "ambient capabilities: $process"
grep -Eq '^NoNewPrivs:\s+1$' <<<"$process" || fail "new privileges allowed: $process"
grep -Eq '^Seccomp:\s+2$' <<<"$process" || fail "no system-call filter: $process"
grep -qx 'NRestarts=1' "$results/after-crash" && grep -qx 'ActiveState=active' "$results/after-crash" ||
  fail "not restarted after a crash: $(cat "$results/after-crash")"
grep -qx 'port=open' "$results/after-start" || fail "systemctl start returned before the port was open"
# Stopped, the process withholds the watchdog's messages: killed and started again within the watchdog
# period (15 s), the pause (3 s) and 10 s to spare, by a new process that logs its start anew.
stuck=$(cat "$results/after-stuck")
old=$(sed -n 's/^old=//p' <<<"$stuck")
new=$(sed -n 's/^new=//p' <<<"$stuck")
seconds=$(sed -n 's/^seconds=//p' <<<"$stuck")
[ "$new" != "$old" ] && [ "$new" != 0 ] && grep -qx 'ActiveState=active' <<<"$stuck" && [ "$seconds" -le 28 ] ||
  fail "a stopped process was not restarted within 28 s: $stuck"
grep -q 'Watchdog timeout' "$results/journal" || fail "systemd logged no watchdog timeout"
grep -Eq "^$date Транслятор brevlo запущен на порту :8080\$" "$results/stuck-journal" ||
  fail "no start line from the restarted process $new"
# The service never says it is ready, so the restart fails at once and the unit stays down.
grep -Eqx 'restart=[1-9][0-9]*' "$results/after-broken" || fail "systemctl restart succeeded on a broken configuration"
grep -qx 'ActiveState=failed' "$results/after-broken" && grep -qx 'ExecMainStatus=1' "$results/after-broken" &&
  grep -qx 'NRestarts=0' "$results/after-broken" ||
  fail "a broken configuration was not left down: $(cat "$results/after-broken")"
grep -Eq "^$date Ошибка при преобразовании yaml в структуру конфигурации \| Ошибка: yaml: line 2: " \
  "$results/journal" || fail "no failure line for the broken configuration"
echo "deb_test: under systemd the service relayed a request, was ready when its start returned, came" \
  "back after a crash and ${seconds} s after it was stopped, and stayed down after exit status 1"

# --- remove keeps a changed configuration; purge takes it ------------------------------------------
echo "# changed by the administrator" >>"$root/etc/$name/conf.yml"
dpkg --root="$root" -r "$name" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$name")" = "deinstall ok config-files" ] ||
  fail "not in config-files state after remove"
for gone in "/usr/sbin/$name" "$unit" "/usr/local/$name"; do
  [ ! -e "$root$gone" ] || fail "$gone is still there after remove"
done
grep -q '^# changed by the administrator$' "$root/etc/$name/conf.yml" || fail "remove lost the changed configuration"
[ -e "$root/etc/default/$name" ] || fail "remove lost /etc/default/$name"

dpkg --root="$root" --purge "$name" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
[ ! -e "$root/etc/$name" ] && [ ! -e "$root/etc/default/$name" ] || fail "purge left the configuration"
echo "deb_test: removed (changed configuration kept) and purged"
echo "deb_test: passed"
