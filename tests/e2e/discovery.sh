#!/usr/bin/env bash
# Hosts on one bridge find each other by broadcast, and a listing host sees both.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/cli.sh"
CLI="$1/vexlor-cli"
netns_setup a b c
WORK=$(mktemp -d)
trap 'netns_teardown; rm -rf "$WORK"' EXIT

start_serve a "$NS_a"
pid_a=$SERVE_PID
start_serve b "$NS_b"
pid_b=$SERVE_PID

wait_for 5 grep -q "\"host\":\"$IP_b\"" "$WORK/a.out" || fail "a never heard b"
wait_for 5 grep -q "\"host\":\"$IP_a\"" "$WORK/b.out" || fail "b never heard a"
started=$(events "$WORK/b.out" ready time)
found_by_a=$(events_where "$WORK/a.out" device-found host "$IP_b" time | head -1)
found_by_b=$(events_where "$WORK/b.out" device-found host "$IP_a" time | head -1)
# Measured from the later host's start, by the hosts' own clocks (one machine).
[ $((found_by_a - started)) -le 1000 ] || fail "a found b $((found_by_a - started)) ms after b started"
[ $((found_by_b - started)) -le 1000 ] || fail "b found a $((found_by_b - started)) ms after it started"
[ "$(events_where "$WORK/a.out" device-found host "$IP_b" platform | head -1)" = linux ] || fail "b's platform was not announced"

# A third host listens and announces for two seconds and lists both.
status=0
ip netns exec "$NS_c" "$CLI" devices --wait 2 --json --state-dir "$WORK/c/state" >"$WORK/c.out" 2>"$WORK/c.err" || status=$?
[ "$status" -eq 0 ] || fail "devices exited $status: $(cat "$WORK/c.err")"
hosts=$(events "$WORK/c.out" device host | sort | tr '\n' ' ')
[ "$hosts" = "$IP_a $IP_b " ] || fail "devices listed: $hosts"

# A name that no host announces: exit status 3 and one line saying so.
echo hello >"$WORK/note.txt"
status=0
ip netns exec "$NS_c" "$CLI" send --wait 1 --state-dir "$WORK/c/state" no-such-device "$WORK/note.txt" \
  >"$WORK/c-send.out" 2>"$WORK/c-send.err" || status=$?
[ "$status" -eq 3 ] || fail "send to an unknown name exited $status"
grep -q "target not found: no-such-device" "$WORK/c-send.err" || fail "send to an unknown name said: $(cat "$WORK/c-send.err")"

stop_serve "$pid_a"
stop_serve "$pid_b"
# Each host remembered the other.
grep -q "\"$IP_b\"" "$WORK/a/state/known_devices.json" || fail "a did not remember b"
echo "discovery: ok"
