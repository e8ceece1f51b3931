#!/usr/bin/env bash
# Pushes between hosts: a whole 256 MiB file, a push that resumes after the receiver was killed, a second
# receiver on a taken port, and a receiver that keeps serving after garbage on both of its ports.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/cli.sh"
CLI="$1/vexlor-cli"
netns_setup a b x
WORK=$(mktemp -d)
trap 'netns_teardown; rm -rf "$WORK"' EXIT
size=$((256 * 1024 * 1024))
head -c "$size" /dev/urandom >"$WORK/big.bin"
expected=$(sha "$WORK/big.bin")

send() {
  local out="$1"
  shift
  ip netns exec "$NS_a" "$CLI" send --json --state-dir "$WORK/a/state" --receive-dir "$WORK/a/recv" "$@" >"$out" 2>"$out.err"
}

# --- a whole push ---
start_serve b "$NS_b"
status=0
send "$WORK/push.out" "$IP_b" "$WORK/big.bin" || status=$?
[ "$status" -eq 0 ] || fail "push exited $status: $(cat "$WORK/push.out.err")"
[ "$(events "$WORK/push.out" target platform)" = linux ] || fail "the receiver was not used as a discovered computer"
[ "$(sha "$WORK/b/recv/big.bin")" = "$expected" ] || fail "received file differs"
[ "$(history_count "$WORK/b/state/received_history.json")" -eq 1 ] || fail "history does not hold exactly one entry"
[ -z "$(find "$WORK/b/recv" -name '*.part')" ] || fail "a partial file was left behind"
[ ! -e "$WORK/b/state/receive_directory.json" ] || fail "--receive-dir was written to the settings"

# --- a second receiver on the same ports ---
status=0
ip netns exec "$NS_b" timeout 20 "$CLI" serve --state-dir "$WORK/b2/state" --receive-dir "$WORK/b2/recv" \
  >"$WORK/b2.out" 2>"$WORK/b2.err" || status=$?
[ "$status" -eq 1 ] || fail "a second serve exited $status"
[ "$(wc -l <"$WORK/b2.err")" -eq 1 ] && grep -q "port 40446" "$WORK/b2.err" || fail "port in use was reported as: $(cat "$WORK/b2.err")"
stop_serve "$SERVE_PID"

# --- the receiver is killed mid-push; the send resumes from its partial file ---
# Slowed to about 50 MB/s so the kill lands in the middle.
ip netns exec "$NS_a" tc qdisc add dev eth0 root tbf rate 400mbit burst 512kb latency 100ms
start_serve r "$NS_b"
send "$WORK/resume.out" --retries 1 --timeout 60 "$IP_b" "$WORK/big.bin" &
sender=$!
partial_size() {
  local part
  part=$(find "$WORK/r/recv" -name '*.part' 2>/dev/null | head -1)
  [ -n "$part" ] && stat -c %s "$part" || echo 0
}
wait_for 60 bash -c "[ \$(find '$WORK/r/recv' -name '*.part' -size +64M | wc -l) -gt 0 ]" || fail "the push never got going"
kill -9 "$SERVE_PID"
wait "$SERVE_PID" 2>/dev/null || true
wait_for 20 grep -q '"event":"retry"' "$WORK/resume.out" || fail "the sender did not notice the receiver's death"
held=$(partial_size)
[ "$held" -gt 0 ] && [ "$held" -lt "$size" ] || fail "partial file holds $held bytes"
before=$(tx_bytes "$NS_a")
start_serve r "$NS_b"
wait_for 120 bash -c "! kill -0 $sender 2>/dev/null" || fail "the resumed push did not end"
status=0
wait "$sender" || status=$?
[ "$status" -eq 0 ] || fail "resumed push exited $status: $(cat "$WORK/resume.out.err")"
sent=$(($(tx_bytes "$NS_a") - before))
missing=$((size - held))
# Everything missing crossed the wire once; the held bytes did not cross again (the slack is headers,
# chunk envelopes and announcements, far below the held part).
[ "$sent" -ge "$missing" ] || fail "only $sent bytes sent for $missing missing"
[ "$sent" -lt $((missing + 4 * 1024 * 1024)) ] || fail "$sent bytes sent for $missing missing: held bytes were sent again"
echo "resume: $held bytes held, $sent bytes on the wire for $missing missing"
[ "$(sha "$WORK/r/recv/big.bin")" = "$expected" ] || fail "resumed file differs"
[ "$(history_count "$WORK/r/state/received_history.json")" -eq 1 ] || fail "resumed receive is not one history entry"
ip netns exec "$NS_a" tc qdisc del dev eth0 root

# --- garbage on both ports, then a real transfer ---
ip netns exec "$NS_x" bash -c "
  printf 'junk' >/dev/udp/$IP_b/40445
  printf '\\xff\\xfe\\x00' >/dev/udp/$IP_b/40445
  printf '{\"app\":\"vexlor\",\"version\":1,\"deviceId\":7}' >/dev/udp/$IP_b/40445
  printf '{\"app\":\"vexlor\",\"version\":1,\"deviceId\":\"z\",\"port\":\"x\"}' >/dev/udp/$IP_b/40445
  printf '[1,2,3]' >/dev/udp/$IP_b/40445"
requests=(
  'GARBAGE\r\n\r\n'
  '\x00\x01\x02\x03\xff\r\n\r\n'
  'GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n'
  'POST /upload-chunk?id=../../escape&name=../../escape&size=10&offset=zz&encrypted=1 HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc'
  'POST /upload?name=x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nnot hex\r\n'
  'GET /offer-chunk?id=nope&offset=-1 HTTP/1.1\r\n\r\n'
  'POST /offer-complete HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n'
  'GET /upload-status?id=%zz&size=abc HTTP/1.1\r\n\r\n'
)
for request in "${requests[@]}"; do
  ip netns exec "$NS_x" bash -c "exec 3<>/dev/tcp/$IP_b/40446 && printf '$request' >&3 && timeout 3 cat <&3 >/dev/null; exit 0"
done
kill -0 "$SERVE_PID" || fail "the receiver died of garbage"
[ -z "$(find "$WORK" -maxdepth 2 -name 'escape*')" ] || fail "a request wrote outside the receive folder"
head -c $((9 * 1024 * 1024 + 7)) /dev/urandom >"$WORK/after.bin"
status=0
send "$WORK/after.out" --wait 10 "$IP_b" "$WORK/after.bin" || status=$?
[ "$status" -eq 0 ] || fail "push after garbage exited $status: $(cat "$WORK/after.out.err")"
[ "$(sha "$WORK/r/recv/after.bin")" = "$(sha "$WORK/after.bin")" ] || fail "file pushed after garbage differs"
stop_serve "$SERVE_PID"
echo "push: ok"
