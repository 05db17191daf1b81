#!/bin/bash
# The daemon under the perf harness (../shared/perf/bench.sh): writes sr.ini into $WORK
# from the variables the harness exports and execs TelvaneService.
#   TELVANE_BENCH_ENGINE  mariadb (default: the harness's private MariaDB over its socket)
#                         mariadb-tcp (the same over 127.0.0.1:$DB_PORT)
#                         firebird-embedded (a fresh embedded database in $WORK; run the
#                         harness with -D, then fbrows.py counts the rows)
#                         firebird-server (a fresh database on the Firebird server at
#                         TELVANE_BENCH_FB_SERVER (host/port), made in TELVANE_BENCH_FB_DIR as SYSDBA with
#                         ISC_PASSWORD; run the harness with -D -N, fbrows.py counts the rows)
#   TELVANE_SERVICE       the executable (default: the Release build in build-service-rel)
#   TELVANE_BENCH_NO_TOTALS  set: the call totals' triggers dropped after create-db (the
#                         daemon's cost without them, for a before/after on one machine)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
exe=${TELVANE_SERVICE:-$top/build-service-rel/bin/TelvaneService}
engine=${TELVANE_BENCH_ENGINE:-mariadb}

# The scrambled Passwd format with the default key (0x5A): four digits per byte.
encode() {
    local s=$1 out= i c
    for ((i = 0; i < ${#s}; i++)); do
        printf -v c '%d' "'${s:i:1}"
        printf -v c '%04d' $((c ^ 0x5A))
        out+=$c
    done
    printf '%s' "$out"
}

case $engine in
mariadb | mariadb-tcp)
    host=$DB_SOCK
    [ "$engine" = mariadb-tcp ] && host=$DB_HOST:$DB_PORT
    # The harness's table brought up to the project's schema, as create-db upgrades an
    # office's database: TelNo widened, and the call totals' triggers on every row.
    # The harness's database holds TSyslog alone: create-db's steps after the call totals
    # (the record of master changes' triggers on TTelNo and MTokui, the customer id counter
    # from MTokui) have no master tables there, and the daemon reads none. Any other failure
    # stops the run.
    "$top/scripts/create-db" --engine mysql --database "$DB_NAME" --host "$DB_SOCK" \
        --user "$DB_USER" --password "$DB_PASS" >"$WORK/create-db.log" 2>&1 || {
        grep -Eq "could not (add the record of master changes|set the customer id counter).*\.(TTelNo|MTokui)' doesn't exist" \
            "$WORK/create-db.log"
    } || {
        cat "$WORK/create-db.log" >&2
        exit 1
    }
    if [ -n "${TELVANE_BENCH_NO_TOTALS:-}" ]; then
        mariadb --socket="$DB_SOCK" -u"$DB_USER" -p"$DB_PASS" "$DB_NAME" -e "DROP TRIGGER IF EXISTS
            TSyslog_TotalsInsert; DROP TRIGGER IF EXISTS TSyslog_TotalsDelete; DROP TRIGGER IF
            EXISTS TSyslog_TotalsUpdate"
    fi
    db="Driver=1
HostName=$host
DatabaseName=$DB_NAME
Id=$DB_USER
Passwd=$(encode "$DB_PASS")"
    ;;
firebird-embedded)
    unset FIREBIRD FIREBIRD_LOCK
    "$top/scripts/create-db" --engine firebird --database "$WORK/telvane.fdb" >"$WORK/create-db.log" 2>&1
    if [ -n "${TELVANE_BENCH_NO_TOTALS:-}" ]; then
        printf 'DROP TRIGGER TSyslog_Totals;\nCOMMIT;\n' | isql-fb -q -user SYSDBA "$WORK/telvane.fdb"
    fi
    db="Driver=0
DatabaseName=$WORK/telvane.fdb
Id=SYSDBA"
    ;;
firebird-server)
    dir=${TELVANE_BENCH_FB_DIR:?the folder of the bench databases on the Firebird server}
    fdb=${TELVANE_BENCH_FB_SERVER:?the Firebird server, host/port}:$dir/bench-$(date +%s%N).fdb
    "$top/scripts/create-db" --engine firebird --database "$fdb" --user SYSDBA \
        --password "${ISC_PASSWORD:?}" >"$WORK/create-db.log" 2>&1
    echo "$fdb" >"$WORK/database"
    db="Driver=0
DatabaseName=$fdb
Id=SYSDBA
Passwd=$(encode "$ISC_PASSWORD")"
    ;;
*)
    echo "telvane-wrapper: unknown TELVANE_BENCH_ENGINE '$engine'" >&2
    exit 2
    ;;
esac

cat >"$WORK/sr.ini" <<INI
[General]
PortBegin=$IN_PORT
PortEnd=$OUT_PORT
SendAddr=127.0.0.1
LogHost=yes
SpoolDir=$WORK/spool

[Database]
$db
INI

# The database opens at once instead of 5 s after start: the harness sends 0.5 s after the
# daemon listens. Lines before the open would wait in the spool and be written then.
exec "$exe" --config "$WORK/sr.ini" --event-log "$WORK/event.log" --open-delay 0
