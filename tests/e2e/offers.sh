#!/usr/bin/env bash
# A send to an address typed by hand, before any announcement from it, becomes a pull offer: taken by a
# serving host, pulled by id, refused by the peer, or left untaken until the sender's time limit.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/cli.sh"
CLI="$1/vexlor-cli"
netns_setup a b
WORK=$(mktemp -d)
trap 'netns_teardown; rm -rf "$WORK"' EXIT
for n in 1 2 3 4; do head -c $((10 * 1024 * 1024 + n)) /dev/urandom >"$WORK/file$n.bin"; done

send_offer() {
  local out="$1"
  shift
  ip netns exec "$NS_a" "$CLI" send --json --wait 0 --state-dir "$WORK/a/state" "$@" >"$out" 2>"$out.err"
}
on_b() { ip netns exec "$NS_b" "$CLI" "$@" --json --wait 0 --state-dir "$WORK/b/state" --receive-dir "$WORK/b/recv"; }
offered() { grep -q '"status":"queued"' "$1"; }

# --- a serving host with --accept-offers takes it ---
start_serve b "$NS_b" --accept-offers
status=0
send_offer "$WORK/s1.out" --timeout 60 "$IP_b" "$WORK/file1.bin" || status=$?
[ "$status" -eq 0 ] || fail "offer to a serving host exited $status: $(cat "$WORK/s1.out.err")"
[ "$(events "$WORK/s1.out" target platform)" = unknown ] || fail "the address was not used as a device added by hand"
offered "$WORK/s1.out" || fail "the send did not become an offer"
wait_for 10 grep -q '"direction":"receiving","status":"completed"' "$WORK/b.out" || fail "b did not finish the pull"
[ "$(sha "$WORK/b/recv/file1.bin")" = "$(sha "$WORK/file1.bin")" ] || fail "pulled file differs"
[ "$(history_count "$WORK/b/state/received_history.json")" -eq 1 ] || fail "the pull is not one history entry"
stop_serve "$SERVE_PID"

# --- listed and pulled by id ---
send_offer "$WORK/s2.out" --timeout 60 "$IP_b" "$WORK/file2.bin" &
sender=$!
wait_for 10 offered "$WORK/s2.out" || fail "no offer published"
on_b offers "$IP_a" >"$WORK/offers.out"
id=$(events "$WORK/offers.out" offer id)
[ "$(events "$WORK/offers.out" offer name)" = file2.bin ] || fail "offers listed: $(cat "$WORK/offers.out")"
status=0
on_b pull "$IP_a" "$id" >"$WORK/pull.out" || status=$?
[ "$status" -eq 0 ] || fail "pull exited $status"
[ "$(sha "$WORK/b/recv/file2.bin")" = "$(sha "$WORK/file2.bin")" ] || fail "file pulled by id differs"
status=0
wait "$sender" || status=$?
[ "$status" -eq 0 ] || fail "the offering send exited $status after its offer was taken"
status=0
on_b pull "$IP_a" no-such-offer >/dev/null 2>"$WORK/pull2.err" || status=$?
[ "$status" -eq 1 ] || fail "pulling an unknown offer exited $status"

# --- refused by the peer: the sender's task is cancelled ---
send_offer "$WORK/s3.out" --timeout 60 "$IP_b" "$WORK/file3.bin" &
sender=$!
wait_for 10 offered "$WORK/s3.out" || fail "no offer published"
on_b offers "$IP_a" >"$WORK/offers3.out"
id=$(events "$WORK/offers3.out" offer id)
ip netns exec "$NS_b" bash -c "exec 3<>/dev/tcp/$IP_a/40446 && printf 'POST /offer-complete?id=$id&rejected=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n' >&3 && timeout 3 cat <&3 >/dev/null; exit 0"
wait_for 10 bash -c "! kill -0 $sender 2>/dev/null" || fail "a refused offer kept the sender running"
status=0
wait "$sender" || status=$?
[ "$status" -eq 1 ] || fail "a refused offer exited $status"
grep -q '"status":"canceled".*对方已拒绝接收' "$WORK/s3.out" || fail "the refusal did not cancel the task"
[ ! -e "$WORK/b/recv/file3.bin" ] || fail "a refused file was received"

# --- nobody takes it ---
status=0
send_offer "$WORK/s4.out" --timeout 1 "$IP_b" "$WORK/file4.bin" || status=$?
[ "$status" -eq 1 ] || fail "an untaken offer exited $status"
grep -q "not taken within 1 s" "$WORK/s4.out.err" || fail "untaken offer reported as: $(cat "$WORK/s4.out.err")"
echo "offers: ok"
