#!/usr/bin/env bash
# Streams a plain upload (default 1 GiB) into a receiver process and reports the receiver's peak resident
# memory, from /proc (VmHWM) and from /usr/bin/time -v where available.
#   bench/receive_upload_memory.sh <build-dir> [bytes]
set -euo pipefail
build=${1:?build directory}
bytes=${2:-1073741824}
bin="$build/receive_upload_memory"
[ -x "$bin" ] || { echo "build it first: ninja -C $build receive_upload_memory" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out="$work/receiver.out"
timer=()
[ -x /usr/bin/time ] && timer=(/usr/bin/time -v -o "$work/time.txt")
"${timer[@]}" "$bin" receive "$work" >"$out" &
receiver=$!
for _ in $(seq 1 200); do grep -q '^port ' "$out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^port /{print $2}' "$out")
"$bin" send "$port" "$bytes"
wait "$receiver"
cat "$out"
[ -f "$work/time.txt" ] && grep -E "Maximum resident" "$work/time.txt"
ls -l "$work/Downloads/VexlorReceived/" | grep bench
