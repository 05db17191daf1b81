#!/bin/bash
# run-bench.sh [-k REPEATS] [-d SECONDS] [SERIES...]: the daemon's throughput and latency under
# the perf harness (../shared/perf), with the rsyslog anchor measured in the same run.
# Run as root from anywhere; takes 15-30 minutes for all series. Not part of the test suite.
# RATES_DB, RATES_FB, RATES_RSYSLOG: the rates of the MariaDB, Firebird (embedded and
# server) and rsyslog series; PERF: the harness folder; BENCH_OPTS: more options for bench.sh (on a
# busy machine "-q 5 -c 0": do not wait for quiet, keep every run, read other_pct).
#   SERIES: rsyslog-default rsyslog-tuned telvane-mariadb telvane-fbembedded telvane-fbserver
#   (default: all). telvane-fbserver uses the test servers' Firebird server (on its own
#   port, started if it is not running) and so runs in this network namespace (-N); the
#   server's CPU shows under "other cpu %".
# Results: /tmp/perfbench/<series>-<date>/results.tsv and one summary table at the end.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
perf=${PERF:-$(cd "$top/../shared/perf" && pwd)}
REPEATS=3 DUR=5
while getopts "k:d:" o; do
    case $o in k) REPEATS=$OPTARG ;; d) DUR=$OPTARG ;; *) sed -n '2,7p' "$0"; exit 2 ;; esac
done
shift $((OPTIND - 1))
series=("$@")
[ ${#series[@]} -gt 0 ] || series=(rsyslog-default rsyslog-tuned telvane-mariadb telvane-fbembedded telvane-fbserver)

# The rsyslog anchor's programs, installed here only (scripts/install-deps bench: the
# system rsyslog is left off, rsyslog-mysql's mysql.conf not kept); the harness runs a
# private rsyslogd.
for s in "${series[@]}"; do
    case $s in rsyslog-*) "$top/scripts/install-deps" bench; break ;; esac
done

# The daemon as it ships: a Release build without sanitizers.
cmake -S "$top" -B "$top/build-service-rel" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTELVANE_TESTS=OFF -DTELVANE_BENCH=OFF >/dev/null
ninja -C "$top/build-service-rel" TelvaneService >/dev/null
export TELVANE_SERVICE=$top/build-service-rel/bin/TelvaneService

rates_db=${RATES_DB:-"1000 5000 10000 20000 35000 50000"}
rates_fb=${RATES_FB:-"1000 2000 5000 10000 15000 20000"}
rates_rs=${RATES_RSYSLOG:-"1000 2000 5000 10000 20000 50000"}
stamp=$(date +%Y%m%d-%H%M%S)
results=()
for s in "${series[@]}"; do
    out=/tmp/perfbench/$s-$stamp
    case $s in
    rsyslog-*)
        "$perf/bench.sh" ${BENCH_OPTS:-} -l "$s" -k "$REPEATS" -d "$DUR" -o "$out" -r "$rates_rs" \
            -- "$perf/rsyslog/run.sh ${s#rsyslog-}"
        ;;
    telvane-mariadb)
        TELVANE_BENCH_ENGINE=mariadb "$perf/bench.sh" ${BENCH_OPTS:-} -l "$s" -k "$REPEATS" -d "$DUR" -o "$out" \
            -r "$rates_db" -- "$here/telvane-wrapper.sh"
        ;;
    telvane-fbembedded)
        TELVANE_BENCH_ENGINE=firebird-embedded "$perf/bench.sh" ${BENCH_OPTS:-} -D -l "$s" -k "$REPEATS" -d "$DUR" \
            -o "$out" -r "$rates_fb" -- "$here/telvane-wrapper.sh"
        python3 "$here/fbrows.py" "$out/results.tsv"
        ;;
    telvane-fbserver)
        "$top/scripts/test-servers" start >/dev/null
        # shellcheck disable=SC1091
        . "${TELVANE_TEST_DIR:-/tmp/telvane-test}/env"
        TELVANE_BENCH_ENGINE=firebird-server TELVANE_BENCH_FB_DIR=$TELVANE_TEST_FB_SERVER_DIR \
            TELVANE_BENCH_FB_SERVER=$TELVANE_TEST_FB_SERVER \
            ISC_PASSWORD=$TELVANE_TEST_FB_PASSWORD "$perf/bench.sh" ${BENCH_OPTS:-} -D -N -l "$s" \
            -k "$REPEATS" -d "$DUR" -o "$out" -r "$rates_fb" -- "$here/telvane-wrapper.sh"
        ISC_PASSWORD=$TELVANE_TEST_FB_PASSWORD python3 "$here/fbrows.py" "$out/results.tsv"
        rm -f "$TELVANE_TEST_FB_SERVER_DIR"/bench-*.fdb # runs repeated for noise
        ;;
    *) echo "run-bench.sh: unknown series $s" >&2; exit 2 ;;
    esac
    results+=("$out/results.tsv")
done
echo
python3 "$perf/summarize.py" "${results[@]}"
