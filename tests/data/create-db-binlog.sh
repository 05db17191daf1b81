#!/usr/bin/env bash
# create-db-binlog.sh: create-db on a MariaDB that keeps a binary log, as an account
# without SUPER (the README's daemon account): the server refuses the triggers with
# ERROR 1419, and create-db says what to do; run as the administrator, as it says, the
# same command makes the database. A private server on a socket only (root).
set -euo pipefail
top=${TELVANE_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
fail() { echo "create-db-binlog: FAILED: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "must run as root"
work=$(mktemp -d /tmp/telvane-binlog.XXXXXX)
server=
cleanup() {
    local rc=$?
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
    exit $rc
}
trap cleanup EXIT
chown mysql:mysql "$work"
mariadb-install-db --no-defaults --user=mysql --datadir="$work/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$work/install.log" 2>&1 \
    || { cat "$work/install.log"; fail "mariadb-install-db"; }
sock=$work/mysqld.sock
mariadbd --no-defaults --user=mysql --datadir="$work/data" --socket="$sock" --skip-networking \
    --log-bin="$work/binlog" --server-id=1 --log-error="$work/err.log" \
    --innodb-buffer-pool-size=32M >/dev/null 2>&1 &
server=$!
for _ in $(seq 150); do mariadb --no-defaults -uroot --socket="$sock" -e 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.2; done
root=(mariadb --no-defaults -uroot --socket="$sock")
[ "$("${root[@]}" -N -B -e 'SELECT @@log_bin')" = 1 ] || fail "the server keeps no binary log"
"${root[@]}" -e "CREATE USER 'telvane'@'localhost' IDENTIFIED BY 'pw';
    GRANT ALL ON telvane.* TO 'telvane'@'localhost';"

if TELVANE_DB_PASSWORD=pw "$top/scripts/create-db" --engine mysql --database telvane --host "$sock" \
    --user telvane >"$work/out" 2>&1; then
    fail "create-db passed as an account without SUPER on a server with a binary log"
fi
cat "$work/out"
grep -q "ERROR 1419" "$work/out" || fail "not refused with 1419"
grep -qF "log_bin_trust_function_creators = 1" "$work/out" || fail "the hint lacks the setting"
grep -qF "as the database's administrator" "$work/out" || fail "the hint lacks the administrator's way"
# The administrator's way, with the command the hint gives (its socket here).
hinted=$(grep -o -- "--engine mysql --database telvane --host [^ ]* --user root" "$work/out") \
    || fail "the hint gives no command"
# shellcheck disable=SC2086
"$top/scripts/create-db" ${hinted/--host \/run\/mysqld\/mysqld.sock/--host $sock} >"$work/out2" 2>&1 \
    || { cat "$work/out2"; fail "create-db as the administrator"; }
[ "$("${root[@]}" -N -B telvane -e "SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema = 'telvane'")" -gt 0 ] \
    || fail "no triggers made"
echo "create-db-binlog: ok"
