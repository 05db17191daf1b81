#!/bin/bash
# galera-bench.sh [-r RATE] [-d SECONDS] [-K KILL_AT]: two daemons at RATE lines/s each
# (default 1000) for SECONDS (30), each writing through its own node of a fresh
# three-node Galera cluster on 127.0.0.1 (scripts/test-servers galera-start), node 1 (daemon
# A's) killed with SIGKILL at KILL_AT s (10) and started again after the load.
# Both daemons receive the same lines (the perf harness's udpload, same sequence), so
# their rows are identical and their transactions meet in the cluster's certification.
# Reports: rows per call (each exactly 2), the three nodes' checksums, relayed lines and
# relay latency p50/p99/longest per daemon (udpsink), conflicts run again (the daemons'
# standard error), event-log entries, and the machine's load.
# Run as root from anywhere; about 2-3 minutes. Not part of the test suite.
# Variables: PERF (the harness folder), TELVANE_TEST_DIR / TELVANE_TEST_MYSQL_PORT /
# TELVANE_TEST_GALERA_PORT / TELVANE_TEST_GALERA_GROUP_PORT (the cluster's folder and
# ports; default a set of its own in /tmp/telvane-galera-bench), TELVANE_SERVICE (the
# daemon; default the Release build in build-service-rel, built if missing).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
perf=${PERF:-$(cd "$top/../shared/perf" && pwd)}
RATE=1000 DUR=30 KILL_AT=10
while getopts "r:d:K:" o; do
    case $o in r) RATE=$OPTARG ;; d) DUR=$OPTARG ;; K) KILL_AT=$OPTARG ;; *) sed -n '2,15p' "$0"; exit 2 ;; esac
done

export TELVANE_TEST_DIR=${TELVANE_TEST_DIR:-/tmp/telvane-galera-bench}
export TELVANE_TEST_MYSQL_PORT=${TELVANE_TEST_MYSQL_PORT:-3345}
export TELVANE_TEST_GALERA_PORT=${TELVANE_TEST_GALERA_PORT:-3346}
export TELVANE_TEST_GALERA_GROUP_PORT=${TELVANE_TEST_GALERA_GROUP_PORT:-4580}
servers=$top/scripts/test-servers

if [ -z "${TELVANE_SERVICE:-}" ]; then
    cmake -S "$top" -B "$top/build-service-rel" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTELVANE_TESTS=OFF -DTELVANE_BENCH=OFF >/dev/null
    ninja -C "$top/build-service-rel" TelvaneService >/dev/null
    TELVANE_SERVICE=$top/build-service-rel/bin/TelvaneService
fi
BIN=/tmp/perfbench/bin
"$perf/build.sh" "$BIN" >/dev/null

work=$(mktemp -d /tmp/galera-bench.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    "$servers" galera-stop || true
}
trap cleanup EXIT

echo "load before: $(cat /proc/loadavg)"
mkdir -p "$TELVANE_TEST_DIR"
"$servers" galera-start >"$work/cluster.log" 2>&1 || { tail -30 "$work/cluster.log"; exit 1; }
n1=127.0.0.1:$TELVANE_TEST_GALERA_PORT
n2=127.0.0.1:$((TELVANE_TEST_GALERA_PORT + 1))
n3=127.0.0.1:$((TELVANE_TEST_GALERA_PORT + 2))
sock() { echo "$TELVANE_TEST_DIR/galera/node$1/mysqld.sock"; }
sql() { mariadb --no-defaults -uroot --socket="$(sock "$1")" -N -B galbench -e "$2"; }
"$top/scripts/create-db" --engine mysql --database galbench --host "$(sock 1)" \
    --user telvane --password telvane >"$work/create-db.log" 2>&1

# The scrambled Passwd of "telvane" with the default key (0x5A).
passwd=$(s=telvane; for ((i = 0; i < ${#s}; i++)); do printf '%04d' $(($(printf '%d' "'${s:i:1}") ^ 0x5A)); done)
start_daemon() { # NAME IN OUT HOSTLIST
    mkdir -p "$work/$1"
    cat >"$work/$1/sr.ini" <<INI
[General]
PortBegin=$2
PortEnd=$3
SendAddr=127.0.0.1
LogHost=yes
SpoolDir=$work/$1/spool

[Database]
Driver=1
HostName=$4
DatabaseName=galbench
Id=telvane
Passwd=$passwd
INI
    "$TELVANE_SERVICE" --config "$work/$1/sr.ini" --event-log "$work/$1/event.log" \
        --open-delay 0 2>"$work/$1/stderr.log" &
    pids+=($!)
    for _ in $(seq 1 100); do grep -q "database open" "$work/$1/stderr.log" && return 0; sleep 0.1; done
    echo "daemon $1 did not open the database:"; cat "$work/$1/stderr.log"; exit 1
}
start_daemon A 5514 5515 "$n1,$n2,$n3"
start_daemon B 5524 5525 "$n2,$n3,$n1"

count=$((RATE * DUR))
"$BIN/udpsink" -p 5515 -n "$count" -i 15 -W $((DUR + 120)) >"$work/sinkA.out" &
sinkA=$!
"$BIN/udpsink" -p 5525 -n "$count" -i 15 -W $((DUR + 120)) >"$work/sinkB.out" &
sinkB=$!
sleep 0.5
"$BIN/udpload" -p 5514 -n "$count" -r "$RATE" >"$work/loadA.out" &
loadA=$!
"$BIN/udpload" -p 5524 -n "$count" -r "$RATE" >"$work/loadB.out" &
loadB=$!
sleep "$KILL_AT"
"$servers" galera-kill 1
echo "node 1 killed at ${KILL_AT} s; load during the run: $(cat /proc/loadavg)"
wait "$loadA" "$loadB"
wait "$sinkA" "$sinkB" || true
echo "load after the load: $(cat /proc/loadavg)"

# Every call written: 2 rows per number (one per daemon), and nothing else.
for _ in $(seq 1 60); do
    [ "$(sql 2 "select count(*) from TSyslog")" -ge $((2 * count)) ] && break
    sleep 1
done
"$servers" galera-restart 1 >>"$work/cluster.log" 2>&1
kill -TERM "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
pids=()

echo "== rows (node 2)"
sql 2 "select sum(n) as rows_total, count(*) as numbers,
       sum(case when n = 2 then 1 else 0 end) as numbers_twice,
       sum(case when n <> 2 then 1 else 0 end) as numbers_not_twice
       from (select TelNo, count(*) as n from TSyslog group by TelNo) t" | tr '\t' ' '
echo "(rows, numbers, numbers with 2 rows, numbers without) expected: $((2 * count)) $count $count 0"
echo "== checksums (TSyslog, TSyslogBatch) per node"
for n in 1 2 3; do
    echo "node $n: $(sql "$n" "checksum table TSyslog" | cut -f2) $(sql "$n" "checksum table TSyslogBatch" | cut -f2)"
done
for d in A B; do
    echo "== daemon $d"
    cat "$work/sink$d.out"
    grep -h "conflicting transactions run again" "$work/$d/stderr.log" || echo "0 conflicting transactions run again"
    echo "event log:"; cat "$work/$d/event.log" 2>/dev/null || true
done
echo "work folder: $work"
