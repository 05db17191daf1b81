#!/bin/bash
# failover-bench.sh [-k KILLS] [-r RATE] [-c CYCLE_S]: two daemons at RATE calls/s each
# (default 100) through the test servers' three-node Galera cluster (scripts/test-servers
# galera-start; daemon A lists the nodes 1,2,3, daemon B 2,3,1), and KILLS (20) SIGKILLs,
# one node after the other (1, 2, 3, 1, ...), each node started again 4 s after its kill
# (its state transfer runs under the load). Per kill and daemon whose node died: the time
# from the kill to its first call sent after the kill being in a surviving node's TSyslog,
# the calls it spooled meanwhile, and its event-log entries during the cycle (those of the
# other daemon too: a rejoining node must not make an outage of either). At the end:
# every call exactly once, the three nodes' checksums, every line relayed once, and
# p50/p99/max of the failover times.
# Run as root from anywhere; about KILLS x CYCLE_S (15) s. Not part of the test suite.
# Variables: PERF (the harness folder), TELVANE_TEST_DIR / TELVANE_TEST_MYSQL_PORT (the
# test servers and their cluster), TELVANE_SERVICE (the daemon; default the Release build in
# build-service-rel, built if missing).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
perf=${PERF:-$(cd "$top/../shared/perf" && pwd)}
KILLS=20 RATE=100 CYCLE=15
while getopts "k:r:c:" o; do
    case $o in k) KILLS=$OPTARG ;; r) RATE=$OPTARG ;; c) CYCLE=$OPTARG ;; *) sed -n '2,15p' "$0"; exit 2 ;; esac
done
servers=$top/scripts/test-servers
if [ -z "${TELVANE_SERVICE:-}" ]; then
    cmake -S "$top" -B "$top/build-service-rel" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTELVANE_TESTS=OFF -DTELVANE_BENCH=OFF >/dev/null
    ninja -C "$top/build-service-rel" TelvaneService >/dev/null
    TELVANE_SERVICE=$top/build-service-rel/bin/TelvaneService
fi
BIN=${BIN:-/tmp/perfbench/bin}
"$perf/build.sh" "$BIN" >/dev/null

"$servers" start >/dev/null
# shellcheck disable=SC1091
. "${TELVANE_TEST_DIR:-/tmp/telvane-test}/env"
work=$(mktemp -d /tmp/failover-bench.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for n in 1 2 3; do "$servers" galera-restart "$n" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT
"$servers" galera-start >"$work/cluster.log" 2>&1 || { tail -30 "$work/cluster.log"; exit 1; }
port() { echo $((TELVANE_TEST_GALERA_PORT + $1 - 1)); }
sock() { echo "$TELVANE_TEST_DIR/galera/node$1/mysqld.sock"; }
sql() { mariadb --no-defaults -uroot --socket="$(sock "$1")" -N -B failbench -e "$2"; }
user=$TELVANE_TEST_MYSQL_USER pass=$TELVANE_TEST_MYSQL_PASSWORD
# The database made once through a node, as the README says.
"$top/scripts/create-db" --engine mysql --database failbench --host "$(sock 1)" \
    --user "$user" --password "$pass" >"$work/create-db.log" 2>&1 ||
    { cat "$work/create-db.log"; exit 1; }

passwd=$(s=$pass; for ((i = 0; i < ${#s}; i++)); do printf '%04d' $(($(printf '%d' "'${s:i:1}") ^ 0x5A)); done)
base_port=$((TELVANE_TEST_MYSQL_PORT + 50))
declare -A in out pid_of
start_daemon() { # NAME INDEX NODES...
    local name=$1 i=$2; shift 2
    local hosts="" n
    for n in "$@"; do hosts+="${hosts:+,}127.0.0.1:$(port "$n")"; done
    in[$name]=$((base_port + 2 * i)) out[$name]=$((base_port + 2 * i + 1))
    mkdir -p "$work/$name"
    cat >"$work/$name/sr.ini" <<INI
[General]
PortBegin=${in[$name]}
PortEnd=${out[$name]}
SendAddr=127.0.0.1
LogHost=yes
SpoolDir=$work/$name/spool

[Database]
Driver=1
HostName=$hosts
DatabaseName=failbench
Id=$user
Passwd=$passwd
INI
    "$TELVANE_SERVICE" --config "$work/$name/sr.ini" --event-log "$work/$name/event.log" \
        --open-delay 0 2>"$work/$name/stderr.log" &
    pid_of[$name]=$!
    pids+=($!)
    for _ in $(seq 1 100); do grep -q "database open" "$work/$name/stderr.log" && return 0; sleep 0.1; done
    echo "daemon $name did not open the database:"; cat "$work/$name/stderr.log"; exit 1
}
start_daemon A 0 1 2 3
start_daemon B 1 2 3 1
for d in A B; do
    "$BIN/udpsink" -p "${out[$d]}" -i 60 -W $((KILLS * CYCLE * 3 + 300)) >"$work/sink$d.out" 2>/dev/null &
    pids+=($!)
done
sleep 0.3

# The node a daemon's connection goes to (its established TCP connections to a node port).
node_of() {
    local p n
    for n in 1 2 3; do
        p=$(port "$n")
        if ss -Htnp state established "( dport = :$p )" 2>/dev/null | grep -q "pid=${pid_of[$1]},"; then
            echo "$n"; return
        fi
    done
    echo "-"
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
entries() { grep -c . "$work/$1/event.log" 2>/dev/null || true; }

sent=0
printf '%-4s %-4s %-6s %-6s %10s %8s %s\n' kill node daemon moved failover_ms spooled "event-log entries (A B) in the cycle"
: >"$work/failover.ms"
for k in $(seq 1 "$KILLS"); do
    node=$(( (k - 1) % 3 + 1 ))
    survivor=$(( node % 3 + 1 ))
    count=$((RATE * CYCLE))
    baseA=$((k * 1000000)) baseB=$((50000000 + k * 1000000))
    eA=$(entries A) eB=$(entries B)
    sA=$(grep -c 'spooled call records written' "$work/A/stderr.log" || true)
    sB=$(grep -c 'spooled call records written' "$work/B/stderr.log" || true)
    t0=$(now_ms)
    "$BIN/udpload" -p "${in[A]}" -s "$baseA" -n "$count" -r "$RATE" >/dev/null &
    loadA=$!
    "$BIN/udpload" -p "${in[B]}" -s "$baseB" -n "$count" -r "$RATE" >/dev/null &
    loadB=$!
    sleep 2
    hit=()
    for d in A B; do [ "$(node_of "$d")" = "$node" ] && hit+=("$d"); done
    "$servers" galera-kill "$node"
    tk=$(now_ms)
    declare -A moved=()
    # The first call of each hit daemon sent after the kill, polled on a surviving node.
    for d in "${hit[@]}"; do
        base=$baseA; [ "$d" = B ] && base=$baseB
        first=$((base + (tk - t0) * RATE / 1000 + 1))
        last=$((base + count))
        (
            while :; do
                n=$(sql "$survivor" "select count(*) from TSyslog where TelNo >= '03$(printf %08d "$first")' and TelNo < '03$(printf %08d "$last")'" 2>/dev/null || echo 0)
                if [ "${n:-0}" -gt 0 ]; then echo $(($(now_ms) - tk)); exit 0; fi
                [ $(($(now_ms) - tk)) -gt 30000 ] && { echo never; exit 0; }
                sleep 0.01
            done
        ) >"$work/moved.$k.$d" &
        moved[$d]=$!
    done
    sleep 4
    "$servers" galera-restart "$node" >>"$work/cluster.log" 2>&1 &
    restart=$!
    for d in "${hit[@]}"; do wait "${moved[$d]}"; done
    wait "$loadA" "$loadB"
    wait "$restart" || echo "node $node did not rejoin within the wait (see $work/cluster.log)"
    sent=$((sent + count))
    sleep 2
    for d in "${hit[@]}"; do
        ms=$(cat "$work/moved.$k.$d")
        [ "$ms" = never ] || echo "$ms" >>"$work/failover.ms"
        s0=$sA; [ "$d" = B ] && s0=$sB
        spooled=$(grep 'spooled call records written' "$work/$d/stderr.log" | tail -n +$((s0 + 1)) |
            grep -o '^[^0-9]*[0-9]*' | grep -o '[0-9]*$' | paste -sd+ | bc 2>/dev/null || echo 0)
        printf '%-4s %-4s %-6s %-6s %10s %8s %s\n' "$k" "$node" "$d" "$survivor" "$ms" "${spooled:-0}" \
            "$(($(entries A) - eA)) $(($(entries B) - eB))"
    done
    [ ${#hit[@]} -gt 0 ] || printf '%-4s %-4s %-6s %-6s %10s %8s %s\n' "$k" "$node" "-" "-" "-" "-" \
        "$(($(entries A) - eA)) $(($(entries B) - eB))"
done

for _ in $(seq 1 60); do
    [ "$(sql 1 "select count(*) from TSyslog")" -ge $((2 * sent)) ] && break
    sleep 1
done
sleep 2
kill -TERM "${pid_of[A]}" "${pid_of[B]}" 2>/dev/null || true
wait "${pid_of[A]}" "${pid_of[B]}" 2>/dev/null || true
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
pids=()
echo "== rows (node 1)"
sql 1 "select count(*) as rows_total, count(distinct TelNo) as numbers from TSyslog" | tr '\t' ' '
echo "(rows, numbers) expected: $((2 * sent)) $((2 * sent))"
echo "== checksums (TSyslog, TSyslogBatch) per node"
for n in 1 2 3; do
    echo "node $n: $(sql "$n" "checksum table TSyslog" | cut -f2) $(sql "$n" "checksum table TSyslogBatch" | cut -f2)"
done
for d in A B; do
    echo "== daemon $d: relayed $(grep -o 'unique=[0-9]* [a-z_]*=[0-9-]* dup=[0-9]*' "$work/sink$d.out") of $sent"
    grep -h "conflicting transactions run again" "$work/$d/stderr.log" || true
    echo "event log:"; cat "$work/$d/event.log" 2>/dev/null || true
done
echo "== failover (ms from the kill to the first later call in a surviving node), $(grep -c . "$work/failover.ms") moves"
python3 - "$work/failover.ms" <<'PY'
import math, sys
v = sorted(int(x) for x in open(sys.argv[1]) if x.strip())
pick = lambda p: v[min(len(v) - 1, max(0, math.ceil(p / 100 * len(v)) - 1))]
print(f"p50={pick(50)} p99={pick(99)} max={v[-1]} ms over {len(v)} moves" if v else "no moves")
PY
echo "work folder: $work"
