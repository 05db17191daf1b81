#!/bin/bash
# telvane-lan.sh up [DELAY] | delay DELAY | rtt [COUNT] | run COMMAND... | env | down
#
# An office LAN on one machine, for the desk benchmarks: the database servers (MariaDB
# and the Firebird server, started by scripts/test-servers) in one network namespace
# (198.51.100.1), the benchmark in another (198.51.100.2), joined through a third that
# delays both directions (this kernel has no netem). DELAY is milliseconds each way with
# optional jitter (uniform): 0.25+0.05 (default: an office LAN) or 1+0.2 (a slow office).
# The wire is lanwire.c (microseconds), or with TELVANE_LAN_WIRE=vde a vde_switch hub and
# Debian's wirefilter, whose delay and jitter count whole milliseconds only (0.25 is no
# delay at all; 1+0.2 is 0 or 1 ms).
#
#   up      makes the namespaces and the wire, starts the servers and a UDP echo there
#   delay   puts another delay (and TELVANE_LAN_WIRE) on the wire; the servers keep running
#   rtt     COUNT UDP round trips desk -> servers (default 200): p50, p99, max
#   run     runs COMMAND in the desk's namespace with the test servers' variables
#           pointing at the servers over the wire (TCP only: the socket is another
#           namespace's), while a probe measures the round trip under that load
#   env     prints the desk's variables
#   down    stops the servers and removes the namespaces
#
# Settings: TELVANE_LAN_NAME (namespace prefix, default tvlan), TELVANE_LAN_DIR (the
# servers' folder, default /tmp/telvane-lan-$TELVANE_LAN_NAME), TELVANE_TEST_MYSQL_PORT
# and TELVANE_TEST_FB_PORT (their ports inside the servers' namespace). Run as root; needs
# gcc, and for TELVANE_LAN_WIRE=vde vde-switch and vde-wirefilter (apt-get install
# vde-switch vde-wirefilter). No traffic leaves the namespaces made here.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
name=${TELVANE_LAN_NAME:-tvlan}
dir=${TELVANE_LAN_DIR:-/tmp/telvane-lan-$name}
mysql_port=${TELVANE_TEST_MYSQL_PORT:-3316}
fb_port=${TELVANE_TEST_FB_PORT:-$((mysql_port + 10000))}
echo_port=9
db=${name}-db desk=${name}-desk wire=${name}-wire
db_ip=198.51.100.1 desk_ip=198.51.100.2
me=telvane-lan
wire_kind=${TELVANE_LAN_WIRE:-lanwire}

die() { echo "$me: $*" >&2; exit 1; }
servers() {
    ip netns exec "$db" env TELVANE_TEST_DIR="$dir/servers" TELVANE_TEST_MYSQL_PORT="$mysql_port" \
        TELVANE_TEST_FB_PORT="$fb_port" TELVANE_TEST_BIND_ADDRESS=0.0.0.0 "$top/scripts/test-servers" "$@"
}
# The processes of a namespace made here with the given command name (by pid).
ns_pids() {
    local pid
    for pid in $(ip netns pids "$1" 2>/dev/null); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] && echo "$pid"
    done
    return 0
}

start_wire() {
    local delay=$1
    if [ "$wire_kind" = vde ]; then
        ip netns exec "$wire" vde_switch --daemon --hub --tap tA --sock "$dir/sw" </dev/null >"$dir/vde.log" 2>&1
        ip netns exec "$wire" setsid -f sh -c "sleep infinity | wirefilter -v $dir/sw:tap://tB -d $delay" \
            </dev/null >"$dir/wirefilter.log" 2>&1
    else
        ip netns exec "$wire" setsid -f "$dir/lanwire" tA tB "${delay%%+*}" "$(
            [[ $delay == *+* ]] && echo "${delay#*+}" || echo 0)" </dev/null >"$dir/lanwire.log" 2>&1
    fi
    echo "$delay ($wire_kind)" >"$dir/delay"
    # The link answers once the wire has joined the taps.
    for _ in $(seq 1 20); do
        ip netns exec "$desk" python3 "$here/udp-rtt.py" ping "$db_ip" "$echo_port" 1 >/dev/null 2>&1 &&
            return 0
        sleep 0.2
    done
    die "the wire does not carry packets (see $dir/*.log)"
}

stop_wire() {
    local pid
    for pid in $(ns_pids "$wire" wirefilter) $(ns_pids "$wire" sleep) $(ns_pids "$wire" lanwire) \
        $(ns_pids "$wire" vde_switch); do
        kill "$pid" 2>/dev/null || true
    done
    # The taps are free again once their holders are gone.
    for _ in $(seq 1 20); do
        [ -z "$(ns_pids "$wire" lanwire)$(ns_pids "$wire" vde_switch)$(ns_pids "$wire" wirefilter)" ] && return 0
        sleep 0.1
    done
}

desk_env() {
    [ -f "$dir/servers/env" ] || die "not up (no $dir/servers/env)"
    # The servers' own variables, their addresses changed to the wire's far end.
    sed -e "s|^export TELVANE_TEST_MYSQL_HOST=.*|export TELVANE_TEST_MYSQL_HOST=$db_ip:$mysql_port|" \
        -e "s|^export TELVANE_TEST_MYSQL_TCP=.*|export TELVANE_TEST_MYSQL_TCP=$db_ip:$mysql_port|" \
        -e "s|^export TELVANE_TEST_FB_SERVER=.*|export TELVANE_TEST_FB_SERVER=$db_ip/$fb_port|" \
        -e "/GALERA/d" "$dir/servers/env"
}

case ${1:-} in
up)
    delay=${2:-0.25+0.05}
    [ "$wire_kind" = lanwire ] || { command -v vde_switch >/dev/null && command -v wirefilter >/dev/null; } ||
        die "needs vde-switch and vde-wirefilter (apt-get install vde-switch vde-wirefilter)"
    ip netns list | grep -qw "$db" && die "$db exists already: $0 down first"
    mkdir -p "$dir"
    for n in "$db" "$desk" "$wire"; do ip netns add "$n"; done
    ip -n "$wire" tuntap add tA mode tap
    ip -n "$wire" tuntap add tB mode tap
    ip -n "$wire" link add brA type bridge
    ip -n "$wire" link add brB type bridge
    ip link add "${name}A" type veth peer name "${name}A0"
    ip link set "${name}A" netns "$db"
    ip link set "${name}A0" netns "$wire"
    ip link add "${name}B" type veth peer name "${name}B0"
    ip link set "${name}B" netns "$desk"
    ip link set "${name}B0" netns "$wire"
    ip -n "$wire" link set "${name}A0" master brA
    ip -n "$wire" link set tA master brA
    ip -n "$wire" link set "${name}B0" master brB
    ip -n "$wire" link set tB master brB
    for d in tA tB brA brB "${name}A0" "${name}B0" lo; do ip -n "$wire" link set "$d" up; done
    ip -n "$db" addr add "$db_ip/24" dev "${name}A"
    ip -n "$desk" addr add "$desk_ip/24" dev "${name}B"
    for n in "$db" "$desk"; do ip -n "$n" link set lo up; done
    ip -n "$db" link set "${name}A" up
    ip -n "$desk" link set "${name}B" up
    # Static neighbours: no ARP exchange inside a measured round trip.
    mac() { ip -n "$1" -o link show "$2" | sed -n 's/.*link\/ether \([^ ]*\).*/\1/p'; }
    ip -n "$db" neigh replace "$desk_ip" lladdr "$(mac "$desk" "${name}B")" dev "${name}A"
    ip -n "$desk" neigh replace "$db_ip" lladdr "$(mac "$db" "${name}A")" dev "${name}B"
    cc -O2 -o "$dir/lanwire" "$here/lanwire.c" || die "cannot build lanwire (gcc)"
    ip netns exec "$db" setsid -f python3 "$here/udp-rtt.py" echo "$echo_port" </dev/null >"$dir/echo.log" 2>&1
    start_wire "$delay"
    servers start >"$dir/servers.log" 2>&1 || { cat "$dir/servers.log" >&2; die "the servers did not start"; }
    # The desk's address may log in as the test user (test-servers grants 127.0.0.1).
    ip netns exec "$db" mariadb --no-defaults -uroot --socket="$dir/servers/mysql/mysqld.sock" -e "
        CREATE USER IF NOT EXISTS 'telvane'@'$desk_ip' IDENTIFIED BY 'telvane';
        GRANT ALL ON *.* TO 'telvane'@'$desk_ip';"
    echo "$me: up: servers $db_ip (MariaDB $mysql_port, Firebird $fb_port) in $db, desk $desk_ip in $desk, $delay ms each way"
    ;;
delay)
    [ -n "${2:-}" ] || die "delay needs a value (e.g. 1+0.2)"
    stop_wire
    start_wire "$2"
    echo "$me: $2 ms each way"
    ;;
rtt)
    ip netns exec "$desk" python3 "$here/udp-rtt.py" ping "$db_ip" "$echo_port" "${2:-200}"
    ;;
run)
    shift
    [ $# -gt 0 ] || die "run needs a command"
    desk_env >"$dir/desk-env"
    ip netns exec "$desk" python3 "$here/udp-rtt.py" ping "$db_ip" "$echo_port" >"$dir/probe.out" 2>&1 &
    probe=$!
    rc=0
    # shellcheck disable=SC2016 # expanded by the inner shell
    ip netns exec "$desk" bash -c 'source "$1"; shift; exec "$@"' run "$dir/desk-env" "$@" || rc=$?
    kill -TERM "$probe" 2>/dev/null || true
    wait "$probe" 2>/dev/null || true
    echo "$me: $(cat "$dir/delay") ms each way; under this load $(cat "$dir/probe.out")"
    exit $rc
    ;;
env)
    desk_env
    ;;
down)
    if ip netns list | grep -qw "$db"; then
        servers stop >/dev/null 2>&1 || true
    fi
    for n in "$db" "$desk" "$wire"; do
        for pid in $(ip netns pids "$n" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    done
    sleep 0.5
    for n in "$db" "$desk" "$wire"; do ip netns del "$n" 2>/dev/null || true; done
    echo "$me: down"
    ;;
*)
    sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
