#!/bin/bash
# burst-bench.sh [-r RATE] [-d SECONDS] [-k REPEATS]: the daemon at RATE lines/s (default
# 20000) for SECONDS (10) on the test servers' MariaDB (scripts/test-servers start), a fresh
# database per run. A database that takes the burst late but answers every statement is
# slow, not down: the event log must stay empty. Per run: lines sent and relayed, rows
# written, the relay latency (udpsink), the spooling periods the daemon's standard error
# counts ("spooled call records written"), and the event-log entries (outages first).
# Run as root from anywhere; REPEATS x (SECONDS + about 10 s). Not part of the test suite.
# Variables: PERF (the harness folder), TELVANE_TEST_DIR / TELVANE_TEST_MYSQL_PORT (the test
# servers), TELVANE_SERVICE (the daemon; default the Release build in build-service-rel,
# built if missing).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
perf=${PERF:-$(cd "$top/../shared/perf" && pwd)}
RATE=20000 DUR=10 REPEATS=3
while getopts "r:d:k:" o; do
    case $o in r) RATE=$OPTARG ;; d) DUR=$OPTARG ;; k) REPEATS=$OPTARG ;; *) sed -n '2,11p' "$0"; exit 2 ;; esac
done

"$top/scripts/test-servers" start >/dev/null
# shellcheck disable=SC1091
. "${TELVANE_TEST_DIR:-/tmp/telvane-test}/env"
if [ -z "${TELVANE_SERVICE:-}" ]; then
    cmake -S "$top" -B "$top/build-service-rel" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTELVANE_TESTS=OFF -DTELVANE_BENCH=OFF >/dev/null
    ninja -C "$top/build-service-rel" TelvaneService >/dev/null
    TELVANE_SERVICE=$top/build-service-rel/bin/TelvaneService
fi
BIN=${BIN:-/tmp/perfbench/bin}
"$perf/build.sh" "$BIN" >/dev/null

work=$(mktemp -d /tmp/burst-bench.XXXXXX)
pid=
cleanup() { [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; }
trap cleanup EXIT
sock=$TELVANE_TEST_MYSQL_HOST
user=$TELVANE_TEST_MYSQL_USER pass=$TELVANE_TEST_MYSQL_PASSWORD
# The scrambled Passwd with the default key (0x5A): four digits per byte.
passwd=$(s=$pass; for ((i = 0; i < ${#s}; i++)); do printf '%04d' $(($(printf '%d' "'${s:i:1}") ^ 0x5A)); done)
count=$((RATE * DUR))
in=$((TELVANE_TEST_MYSQL_PORT + 40)) out=$((TELVANE_TEST_MYSQL_PORT + 41))

echo "rate=$RATE/s for ${DUR}s, $REPEATS runs; load before: $(cat /proc/loadavg)"
printf '%-4s %8s %8s %8s %8s %8s %9s %8s %s\n' run sent relayed rows p50_ms p99_ms max_ms spooled "outage entries / all entries"
for run in $(seq 1 "$REPEATS"); do
    d=$work/run$run db=burst_$$_$run
    mkdir -p "$d"
    mariadb --no-defaults --socket="$sock" -u"$user" -p"$pass" -e "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db"
    "$top/scripts/create-db" --engine mysql --database "$db" --host "$sock" --user "$user" \
        --password "$pass" >"$d/create-db.log" 2>&1 ||
        { echo "create-db failed:"; cat "$d/create-db.log"; exit 1; }
    cat >"$d/sr.ini" <<INI
[General]
PortBegin=$in
PortEnd=$out
SendAddr=127.0.0.1
LogHost=yes
SpoolDir=$d/spool

[Database]
Driver=1
HostName=$sock
DatabaseName=$db
Id=$user
Passwd=$passwd
INI
    "$TELVANE_SERVICE" --config "$d/sr.ini" --event-log "$d/event.log" --open-delay 0 2>"$d/stderr.log" &
    pid=$!
    for _ in $(seq 1 100); do grep -q "database open" "$d/stderr.log" && break; sleep 0.1; done
    "$BIN/udpsink" -p "$out" -n "$count" -i 15 -W $((DUR + 120)) >"$d/sink.out" 2>/dev/null &
    sink=$!
    sleep 0.3
    "$BIN/udpload" -p "$in" -n "$count" -r "$RATE" >"$d/load.out"
    wait "$sink" || true
    rows=0
    for _ in $(seq 1 120); do
        rows=$(mariadb --no-defaults --socket="$sock" -u"$user" -p"$pass" -N -B "$db" -e "select count(*) from TSyslog")
        [ "$rows" -ge "$count" ] && break
        sleep 0.5
    done
    kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; pid=
    kv() { grep -o "$1=[^ ]*" "$d/sink.out" | head -1 | cut -d= -f2; }
    outages=$(grep -c 'データベースに接続できません' "$d/event.log" 2>/dev/null || true)
    entries=$(grep -c . "$d/event.log" 2>/dev/null || true)
    printf '%-4s %8s %8s %8s %8s %8s %9s %8s %s\n' "$run" "$count" "$(kv unique)" "$rows" \
        "$(kv lat_p50_ms)" "$(kv lat_p99_ms)" "$(kv lat_max_ms)" \
        "$(grep -c 'spooled call records written' "$d/stderr.log" || true)" "${outages:-0} / ${entries:-0}"
    mariadb --no-defaults --socket="$sock" -u"$user" -p"$pass" -e "DROP DATABASE $db"
done
echo "load after: $(cat /proc/loadavg); work folder: $work"
