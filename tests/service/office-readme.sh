#!/usr/bin/env bash
# office-readme.sh TELVANESERVICE: the README's "Installing in an office" followed on a
# small office made of network namespaces: the server 192.168.1.10 (a bridge), the router
# 192.168.1.1, a desk 192.168.1.20 and a stranger 192.168.1.66 on the same LAN. The
# README's own marked code blocks (<!-- office-test: NAME -->) are run as they stand,
# read from the README at each run: the MariaDB accounts and grants, the Firebird server's
# database, the server's firewall and the try-out lines. For both engines: the daemon
# records the try-out lines (sent from the server itself, 127.0.0.1) and the router's,
# relays them to the desks' broadcast address, and the stranger's line is dropped.
# Root; MariaDB, Firebird server and nftables programs from scripts/install-deps.
set -euo pipefail

service=${1:?usage: office-readme.sh TELVANESERVICE}
top=${TELVANE_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
readme=$top/README.md
say() { echo "office-readme: $*"; }
fail() { echo "office-readme: FAILED: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "must run as root (network namespaces, port 514)"
for tool in nft ip nsenter mariadbd mariadb-install-db isql-fb python3 setpriv; do
    command -v "$tool" >/dev/null || fail "$tool is missing: scripts/install-deps"
done

work=$(mktemp -d /tmp/telvane-office.XXXXXX)
chmod 0755 "$work"
# Each namespace is held by a process of its own (no `ip netns add`: that needs a
# mount namespace the test may not have, a chroot's say); NAME is that process's netns.
srv= rtr= dsk= str=
pids=()
cleanup() {
    local rc=$? pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
    exit $rc
}
trap cleanup EXIT

# block NAME: the code block after "<!-- office-test: NAME -->", its list indent removed.
block() {
    awk -v name="$1" '
        $0 ~ "<!-- office-test: " name " -->" { want = 1; next }
        want && /^ *```/ { if (inside) exit; inside = 1; match($0, /^ */); indent = RLENGTH; next }
        inside { print substr($0, indent + 1) }' "$readme"
}
for name in mariadb-accounts mariadb-grants firebird-create firewall sample-lines; do
    [ -n "$(block "$name")" ] || fail "the README has no block marked office-test: $name"
done

say "the office: server 192.168.1.10, router .1, desk .20, stranger .66"
new_ns() { # new_ns VARIABLE: a network namespace held by a sleeping process
    unshare --net sleep 100000 &
    pids+=($!)
    printf -v "$1" '/proc/%s/ns/net' "$!"
    for _ in $(seq 50); do [ "$(readlink "${!1}")" != "$(readlink /proc/self/ns/net)" ] && break; sleep 0.05; done
    nsenter --net="${!1}" ip link set lo up
}
new_ns srv; new_ns rtr; new_ns dsk; new_ns str
# nsenter runs the command itself: what runs in the background is started with nsenter
# directly, so that $! is the process to stop.
in_ns() { local ns=$1; shift; nsenter --net="$ns" "$@"; }
in_ns "$srv" ip link add br0 type bridge
in_ns "$srv" ip addr add 192.168.1.10/24 brd 192.168.1.255 dev br0
in_ns "$srv" ip link set br0 up
for peer in "$rtr=192.168.1.1" "$dsk=192.168.1.20" "$str=192.168.1.66"; do
    ns=${peer%%=*} address=${peer#*=} holder=${peer#/proc/}
    in_ns "$srv" ip link add "v${address##*.}" type veth peer name eth0 netns "${holder%%/*}"
    in_ns "$srv" ip link set "v${address##*.}" master br0 up
    in_ns "$ns" ip addr add "$address/24" brd 192.168.1.255 dev eth0
    in_ns "$ns" ip link set eth0 up
done
in_srv() { in_ns "$srv" "$@"; }
# The README's shell lines run as root already: sudo is the command itself.
run_block() { # run_block NAMESPACE NAME
    { echo 'sudo() { "$@"; }'; block "$2"; } > "$work/$2.sh"
    in_ns "$1" bash -euo pipefail "$work/$2.sh" || fail "the README's $2 block failed"
}

# --- the desk: every datagram that reaches its port, one per line ------------------------
nsenter --net="$dsk" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 50000))
out = open(sys.argv[1], "ab", buffering=0)
while True:
    data, _ = s.recvfrom(8192)
    out.write(data + b"\n")' "$work/desk.txt" &
pids+=($!)

# --- MariaDB on the server, as Debian's: socket, port 3306 on every address --------------
say "MariaDB: the README's accounts, telvane-create-db, the README's grants"
mkdir -p "$work/mysql"
chown mysql:mysql "$work/mysql"
mariadb-install-db --no-defaults --user=mysql --datadir="$work/mysql/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$work/mysql/install.log" 2>&1 \
    || { cat "$work/mysql/install.log"; fail "mariadb-install-db"; }
sock=$work/mysql/mysqld.sock
nsenter --net="$srv" mariadbd --no-defaults --user=mysql --datadir="$work/mysql/data" --socket="$sock" \
    --port=3306 --bind-address=0.0.0.0 --log-error="$work/mysql/err.log" \
    --innodb-buffer-pool-size=32M >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 150); do mariadb --no-defaults -uroot --socket="$sock" -e 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.2; done
root_sql() { mariadb --no-defaults -uroot --socket="$sock" "$@"; }
root_sql -e 'SELECT 1' >/dev/null || { tail "$work/mysql/err.log"; fail "MariaDB did not start"; }
block mariadb-accounts | root_sql || fail "the README's mariadb-accounts block"
TELVANE_DB_PASSWORD=the-daemon-password "$top/scripts/create-db" --engine mysql --database telvane \
    --host "$sock" --user telvane >"$work/create-db.log" 2>&1 \
    || { cat "$work/create-db.log"; fail "create-db as the README's daemon account"; }
block mariadb-grants | root_sql || fail "the README's mariadb-grants block"

# --- Firebird server on the server, port 3050, as the README configures it ---------------
say "Firebird server on 127.0.0.1:3050 (RemoteBindAddress = 127.0.0.1), the README's create block"
fbroot=$work/fbroot
fbhome=$(dirname "$(find /usr/lib -path '*firebird/3.0/intl/libfbintl.so' -print -quit)")/..
mkdir -p "$fbroot/intl" "$fbroot/lock" "$work/fbdata" "$work/etc-firebird"
cat > "$fbroot/firebird.conf" <<CONF
UdfAccess = None
ServerMode = Super
RemoteServicePort = 3050
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $fbroot/security3.fdb
CONF
printf 'security.db = %s/security3.fdb\n{\n    RemoteAccess = false\n}\n' "$fbroot" > "$fbroot/databases.conf"
cp "$fbhome/intl/libfbintl.so" "$fbroot/intl/"
cp -f "$fbhome/intl/fbintl.conf" "$fbroot/intl/" 2>/dev/null || true
ln -s "$fbhome/plugins.conf" "$fbroot/plugins.conf"
ln -s "$fbhome/firebird.msg" "$fbroot/firebird.msg"
chown -R firebird:firebird "$fbroot" "$work/fbdata"
fb_password=office-$$
as_firebird() { env -u FIREBIRD_TMP FIREBIRD="$fbroot" FIREBIRD_LOCK="$fbroot/lock" setpriv --reuid=firebird --regid=firebird --init-groups "$@"; }
{
    echo "CREATE DATABASE '$fbroot/security3.fdb';" | as_firebird isql-fb -q -b &&
        as_firebird isql-fb -q -b -user SYSDBA -i /usr/share/firebird/3.0/security.sql "$fbroot/security3.fdb" &&
        printf "CREATE OR ALTER USER SYSDBA PASSWORD '%s';\nCOMMIT;\n" "$fb_password" |
        as_firebird isql-fb -q -b -user SYSDBA "$fbroot/security3.fdb"
} >"$work/fbsecurity.log" 2>&1 || { cat "$work/fbsecurity.log"; fail "the Firebird security database"; }
# Debian's files where the README names them, the SYSDBA password file and the data
# folder, are this test's own in a mount namespace of their own, where the server runs.
printf 'ISC_USER=SYSDBA\nISC_PASSWORD="%s"\n' "$fb_password" > "$work/etc-firebird/SYSDBA.password"
for f in /var/lib/firebird/3.0/data /etc/firebird/3.0/SYSDBA.password; do
    [ -e "$f" ] || fail "$f is missing (firebird3.0-server: scripts/install-deps)"
done
block firebird-create > "$work/firebird-create.sh"
# The installed name of scripts/create-db.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec %s/scripts/create-db "$@"\n' "$top" > "$work/bin/telvane-create-db"
chmod 0755 "$work/bin/telvane-create-db"
cat > "$work/firebird-ns.sh" <<SH
set -euo pipefail
mount --bind "$work/fbdata" /var/lib/firebird/3.0/data
mount --bind "$work/etc-firebird/SYSDBA.password" /etc/firebird/3.0/SYSDBA.password
env -u FIREBIRD_TMP FIREBIRD="$fbroot" FIREBIRD_LOCK="$fbroot/lock" \
    setpriv --reuid=firebird --regid=firebird --init-groups /usr/sbin/firebird >"$work/fbserver.log" 2>&1 &
echo \$! > "$work/fbserver.pid"
for _ in \$(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null && break; sleep 0.1; done
sudo() { "\$@"; }
export -f sudo
PATH="$work/bin:\$PATH" bash -euo pipefail "$work/firebird-create.sh"
SH
in_srv unshare --mount --propagation private bash "$work/firebird-ns.sh" >"$work/fbcreate.log" 2>&1 \
    || { pids+=("$(cat "$work/fbserver.pid" 2>/dev/null || true)"); cat "$work/fbcreate.log" "$work/fbserver.log"; fail "the README's firebird-create block"; }
pids+=("$(cat "$work/fbserver.pid")")
[ -f "$work/fbdata/telvane.fdb" ] || fail "the README's firebird-create block made no /var/lib/firebird/3.0/data/telvane.fdb"

# --- the server's firewall, as the README gives it ---------------------------------------
say "the README's firewall on the server"
run_block "$srv" firewall
in_srv nft list ruleset > "$work/ruleset"
grep -q 'udp dport 514 ip saddr != 192.168.1.1 drop' "$work/ruleset" || fail "ruleset: $(cat "$work/ruleset")"

# --- each engine: the daemon, the README's try-out lines, the router's and a stranger's ---
sr_ini() { # sr_ini DRIVER HOSTNAME DATABASE ID
    printf '[General]\r\nPortBegin=514\r\nPortEnd=50000\r\nSendAddr=192.168.1.255\r\nLogHost=yes\r\nSpoolDir=%s\r\n[Database]\r\nDriver=%s\r\nHostName=%s\r\nDatabaseName=%s\r\nId=%s\r\n' \
        "$work/spool-$1" "$1" "$2" "$3" "$4" > "$work/sr-$1.ini"
    mkdir -p "$work/spool-$1"
}
count_mysql() { root_sql -N -B telvane -e "SELECT COUNT(*) FROM TSyslog WHERE $1"; }
count_firebird() {
    echo "SET HEADING OFF; SELECT COUNT(*) FROM TSyslog WHERE $1;" |
        in_srv env ISC_USER=SYSDBA ISC_PASSWORD="$fb_password" isql-fb -q "127.0.0.1:$work/fbdata/telvane.fdb" 2>&1 |
        awk 'NF == 1 && $1 ~ /^[0-9]+$/ { print $1 }'
}
wait_count() { # wait_count ENGINE WANT WHERE
    local n=
    for _ in $(seq 100); do
        n=$("count_$1" "$3" || true)
        [ "$n" = "$2" ] && return 0
        sleep 0.2
    done
    cat "$work/daemon-$1.log"
    fail "$1: $n rows where $2 were expected: $3"
}

for engine in mysql firebird; do
    if [ $engine = mysql ]; then
        sr_ini 1 "$sock" telvane telvane
        password=the-daemon-password
    else
        sr_ini 0 "" "127.0.0.1:$work/fbdata/telvane.fdb" SYSDBA
        password=$fb_password
    fi
    ini=$work/sr-$([ $engine = mysql ] && echo 1 || echo 0).ini
    "$service" --config "$ini" --set-password <<<"$password" >/dev/null || fail "--set-password"
    : > "$work/desk.txt"
    nsenter --net="$srv" "$service" --config "$ini" --open-delay 0 >"$work/daemon-$engine.log" 2>&1 &
    daemon=$!
    pids+=($daemon)
    for _ in $(seq 100); do grep -q "database open" "$work/daemon-$engine.log" && break; sleep 0.1; done
    grep -q "database open" "$work/daemon-$engine.log" || { cat "$work/daemon-$engine.log"; fail "$engine: the daemon did not open its database"; }

    say "$engine: the README's try-out lines on the server, with the firewall on"
    run_block "$srv" sample-lines
    wait_count $engine 1 "TelNo = '0312345678' AND SR = 'R'"
    wait_count $engine 1 "TelNo = '0612345678' AND SR = 'S' AND Charge = 80"

    say "$engine: the router's line arrives, a stranger's does not"
    in_ns "$str" bash -c "printf '<30>TEL2 InComing Call from 0399990066 ring' > /dev/udp/192.168.1.10/514"
    sleep 1.2
    in_ns "$rtr" bash -c "printf '<30>TEL2 InComing Call from 0399990001 ring' > /dev/udp/192.168.1.10/514"
    wait_count $engine 1 "TelNo = '0399990001'"
    sleep 1
    [ "$("count_$engine" "TelNo = '0399990066'")" = 0 ] || fail "$engine: the stranger's line was recorded through the firewall"
    # Relayed to the desks' broadcast address, each line as it came.
    for line in '<30>TEL2 InComing Call from 0312345678 ring' '<30>TEL1 Calling 0612345678 ok' \
        '<30>TEL1 Charge is 80 yen' '<30>TEL2 InComing Call from 0399990001 ring'; do
        grep -qxF "$line" "$work/desk.txt" || fail "$engine: the desk did not receive '$line': $(cat "$work/desk.txt")"
    done
    ! grep -q 0399990066 "$work/desk.txt" || fail "$engine: the stranger's line was relayed"
    kill "$daemon"
    wait "$daemon" 2>/dev/null || true
done
say "ok"
