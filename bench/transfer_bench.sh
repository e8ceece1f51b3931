#!/usr/bin/env bash
# Throughput and peak memory of moving one 1 GiB random file between two network namespaces:
# vexlor-cli push, the same file pulled as an offer, scp with ChaCha20-Poly1305 (sshd in the receiving
# namespace), a plain unencrypted TCP copy as what the path takes at all, and openssl's single-core
# ChaCha20-Poly1305 speed as the cipher's limit. Prints one table with rates, peak memory and CPU time.
# Usage (as root): [RUNS=3] bench/transfer_bench.sh BUILD_DIR   (the folder holding vexlor-cli; rates are the
# median of RUNS runs)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
CLI="$(cd "${1:?usage: transfer_bench.sh BUILD_DIR}" && pwd)/vexlor-cli"
[ -x "$CLI" ] || { echo "no vexlor-cli in $1" >&2; exit 1; }
source "$root/tests/e2e/lib/netns.sh"
source "$root/tests/e2e/lib/cli.sh"

if ! command -v sshd >/dev/null || ! command -v scp >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openssh-server openssh-client >/dev/null
fi
SSHD=$(command -v sshd)

netns_setup a b
WORK=$(mktemp -d)
trap 'netns_teardown; rm -rf "$WORK"' EXIT
size=$((1024 * 1024 * 1024))
head -c "$size" /dev/urandom >"$WORK/big.bin"
expected=$(sha "$WORK/big.bin")
# On this VM, memory that the guest has freed is handed back to the host within seconds, and writing into it
# again costs the hypervisor's page faults (a page-cache write of 1 GiB: ~0.15 s right after freeing, ~2 s a
# few seconds later). So that no run pays for that and all pay alike, memory is touched and freed right
# before each measured run (vexlor and scp the same), and each received copy is deleted once checked.
warm() { head -c "$((3 * size / 2))" /dev/zero >"$WORK/warm.bin" && rm -f "$WORK/warm.bin"; }

peak_mib() { awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$1"; }
mib_per_s() { awk -v b="$1" -v ms="$2" 'BEGIN { printf "%.0f", b / 1048576 / (ms / 1000) }'; }
# Milliseconds between a task's first event with one status and its first event with another.
span_ms() {
  python3 - "$@" <<'PY'
import json, sys
path, direction, first, last = sys.argv[1:]
times = {}
for line in open(path, encoding="utf-8"):
    if not line.startswith("{"):
        continue
    e = json.loads(line)
    if e.get("event") == "transfer" and e.get("direction") == direction:
        times.setdefault(e["status"], e["time"])
print(times[last] - times[first])
PY
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
max_peak() { for f in "$@"; do peak_mib "$f"; echo; done | sort -n | tail -1; }
# Mean CPU seconds (user + system, with waited-for children) over the runs.
mean_cpu() { awk '/User time|System time/ { t += $NF } END { printf "%.2f", t / (ARGC - 1) }' "$@"; }
RUNS=${RUNS:-3}

# --- push ---
push_once() { # run number
  local n=$1
  warm
  ip netns exec "$NS_b" /usr/bin/time -v -o "$WORK/push.recv.$n.time" "$CLI" serve --json --state-dir "$WORK/b/state" \
    --receive-dir "$WORK/b/recv" >"$WORK/b.out" 2>"$WORK/b.err" &
  local receiver=$!
  wait_for 10 grep -q '"event":"ready"' "$WORK/b.out"
  ip netns exec "$NS_a" /usr/bin/time -v -o "$WORK/push.send.$n.time" "$CLI" send --json --state-dir "$WORK/a/state" \
    "$IP_b" "$WORK/big.bin" >"$WORK/push.out"
  # time(1) is the background job; the signal goes to the vexlor-cli it runs.
  kill -TERM "$(pgrep -P "$receiver")"
  wait "$receiver"
  [ "$(sha "$WORK/b/recv/big.bin")" = "$expected" ] || { echo "push: received file differs" >&2; exit 1; }
  rm -rf "$WORK/b"
  span_ms "$WORK/push.out" sending connecting completed >>"$WORK/push.ms"
}

# --- pull of the same file as an offer ---
pull_once() { # run number
  local n=$1
  warm
  ip netns exec "$NS_a" /usr/bin/time -v -o "$WORK/pull.offer.$n.time" "$CLI" send --json --wait 0 --timeout 600 \
    --state-dir "$WORK/a2/state" "$IP_b" "$WORK/big.bin" >"$WORK/offer.out" 2>&1 &
  local offering=$!
  wait_for 10 grep -q '"status":"queued"' "$WORK/offer.out"
  ip netns exec "$NS_b" /usr/bin/time -v -o "$WORK/pull.recv.$n.time" "$CLI" pull --json --wait 0 "$IP_a" \
    --state-dir "$WORK/b2/state" --receive-dir "$WORK/b2/recv" >"$WORK/pull.out"
  wait "$offering"
  [ "$(sha "$WORK/b2/recv/big.bin")" = "$expected" ] || { echo "pull: received file differs" >&2; exit 1; }
  rm -rf "$WORK/b2" "$WORK/a2"
  span_ms "$WORK/pull.out" receiving connecting completed >>"$WORK/pull.ms"
}

for n in $(seq "$RUNS"); do
  push_once "$n"
  pull_once "$n"
done
echo "push runs (ms): $(tr '\n' ' ' <"$WORK/push.ms")" >&2
echo "pull runs (ms): $(tr '\n' ' ' <"$WORK/pull.ms")" >&2
push_ms=$(median <"$WORK/push.ms")
pull_ms=$(median <"$WORK/pull.ms")

# --- scp with ChaCha20-Poly1305 to an sshd in the receiving namespace ---
mkdir -p "$WORK/ssh" && chmod 700 "$WORK/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/host"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/client"
cp "$WORK/ssh/client.pub" "$WORK/ssh/authorized_keys"
mkdir -p /run/sshd
cat >"$WORK/ssh/sshd_config" <<CONF
Port 22
ListenAddress $IP_b
HostKey $WORK/ssh/host
AuthorizedKeysFile $WORK/ssh/authorized_keys
PermitRootLogin yes
PasswordAuthentication no
StrictModes no
UsePAM no
PidFile $WORK/ssh/sshd.pid
Subsystem sftp internal-sftp
CONF
ip netns exec "$NS_b" "$SSHD" -f "$WORK/ssh/sshd_config"
wait_for 10 ip netns exec "$NS_a" bash -c "exec 3<>/dev/tcp/$IP_b/22"
for n in $(seq "$RUNS"); do
  warm
  scp_start=$(date +%s%3N)
  ip netns exec "$NS_a" /usr/bin/time -v -o "$WORK/scp.send.$n.time" scp -q -c chacha20-poly1305@openssh.com \
    -i "$WORK/ssh/client" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    "$WORK/big.bin" "root@$IP_b:$WORK/scp.bin"
  echo $(($(date +%s%3N) - scp_start)) >>"$WORK/scp.ms"
  [ "$(sha "$WORK/scp.bin")" = "$expected" ] || { echo "scp: received file differs" >&2; exit 1; }
  rm -f "$WORK/scp.bin"
done
echo "scp runs (ms): $(tr '\n' ' ' <"$WORK/scp.ms")" >&2
scp_ms=$(median <"$WORK/scp.ms")
kill "$(cat "$WORK/ssh/sshd.pid")" 2>/dev/null || true

# --- what the path takes without any encryption: a plain TCP copy into a file (python3, sendfile) ---
cat >"$WORK/plain_recv.py" <<'PY'
import socket, sys
server = socket.create_server((sys.argv[1], 5001))
print("ready", flush=True)
conn, _ = server.accept()
buffer = memoryview(bytearray(4 << 20))
with open(sys.argv[2], "wb", buffering=0) as out:
    while (n := conn.recv_into(buffer)):
        out.write(buffer[:n])
PY
for n in $(seq "$RUNS"); do
  warm
  ip netns exec "$NS_b" /usr/bin/time -v -o "$WORK/plain.recv.$n.time" python3 "$WORK/plain_recv.py" "$IP_b" "$WORK/plain.bin" >"$WORK/plain.out" &
  plain_receiver=$!
  wait_for 10 grep -q ready "$WORK/plain.out"
  plain_start=$(date +%s%3N)
  ip netns exec "$NS_a" /usr/bin/time -v -o "$WORK/plain.send.$n.time" python3 -c '
import os, socket, sys
with socket.create_connection((sys.argv[1], 5001)) as conn, open(sys.argv[2], "rb") as f:
    os.sendfile(conn.fileno(), f.fileno(), 0, os.path.getsize(sys.argv[2]))' "$IP_b" "$WORK/big.bin"
  wait "$plain_receiver"
  echo $(($(date +%s%3N) - plain_start)) >>"$WORK/plain.ms"
  [ "$(sha "$WORK/plain.bin")" = "$expected" ] || { echo "plain copy: received file differs" >&2; exit 1; }
  rm -f "$WORK/plain.bin"
done
echo "plain copy runs (ms): $(tr '\n' ' ' <"$WORK/plain.ms")" >&2
plain_ms=$(median <"$WORK/plain.ms")

# --- the cipher's single-core limit ---
cipher=$(openssl speed -evp chacha20-poly1305 -seconds 3 -bytes 16384 2>/dev/null |
  awk '/^ChaCha20-Poly1305|^chacha20-poly1305/ { v = $NF; sub(/k$/, "", v); printf "%.0f", v * 1000 / 1048576 }')

scp_rate=$(mib_per_s "$size" "$scp_ms")
push_rate=$(mib_per_s "$size" "$push_ms")
pull_rate=$(mib_per_s "$size" "$pull_ms")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
echo "median of $RUNS runs each; peaks are the largest of the runs; CPU is the mean per run (user + system)"
row() { printf '| %-40s | %8s | %7s | %11s | %13s | %10s | %12s |\n' "$@"; }
row "1 GiB between two namespaces" "MiB/s" "vs scp" "sender peak" "receiver peak" "sender CPU" "receiver CPU"
row "----------------------------------------" "--------" "-------" "-----------" "-------------" "----------" "------------"
row "vexlor-cli send (push)" "$push_rate" "$(ratio "$push_rate" "$scp_rate")" \
  "$(max_peak "$WORK"/push.send.*.time) MiB" "$(max_peak "$WORK"/push.recv.*.time) MiB" \
  "$(mean_cpu "$WORK"/push.send.*.time) s" "$(mean_cpu "$WORK"/push.recv.*.time) s"
row "vexlor-cli pull of an offer" "$pull_rate" "$(ratio "$pull_rate" "$scp_rate")" \
  "$(max_peak "$WORK"/pull.offer.*.time) MiB" "$(max_peak "$WORK"/pull.recv.*.time) MiB" \
  "$(mean_cpu "$WORK"/pull.offer.*.time) s" "$(mean_cpu "$WORK"/pull.recv.*.time) s"
row "scp -c chacha20-poly1305@openssh.com" "$scp_rate" "1.00x" "$(max_peak "$WORK"/scp.send.*.time) MiB" "not measured" \
  "$(mean_cpu "$WORK"/scp.send.*.time) s" "not measured"
plain_rate=$(mib_per_s "$size" "$plain_ms")
row "plain TCP copy, no encryption (python3)" "$plain_rate" "$(ratio "$plain_rate" "$scp_rate")" \
  "$(max_peak "$WORK"/plain.send.*.time) MiB" "$(max_peak "$WORK"/plain.recv.*.time) MiB" \
  "$(mean_cpu "$WORK"/plain.send.*.time) s" "$(mean_cpu "$WORK"/plain.recv.*.time) s"
row "openssl speed chacha20-poly1305 (16 KiB)" "$cipher" "$(ratio "$cipher" "$scp_rate")" "" "" "" ""
