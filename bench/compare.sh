#!/usr/bin/env bash
# This service against nginx and HAProxy in front of one nginx upstream: requests per second, latency,
# CPU time per request, a 100 MiB stream, a gzip document and memory per idle connection, then the
# instructions, allocations and system calls per request (valgrind, strace), written to
# bench/results.md, bench/results.json and bench/compare.png. Installs what it lacks from Debian, then
# runs bench/compare.py in private network and mount namespaces (root needed; loopback only).
# Usage: bench/compare.sh [BINARY] [--quick] [--one-cpu] [--reps N] [--seconds S] [--idle N] [--out DIR]
#                         [--count-only]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../scripts/setup" nginx haproxy wrk python3-matplotlib valgrind strace
exec env BREVLO_BENCH_INSIDE=1 unshare --mount --net /usr/bin/python3 "$here/compare.py" "$@"
