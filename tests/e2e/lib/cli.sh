# Helpers for driving vexlor-cli hosts inside the namespaces of netns.sh.
# Source after netns.sh; set CLI to the vexlor-cli binary and WORK to a scratch folder first.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts `vexlor-cli serve --json` on a host with its own state and receive folders under $WORK/<name>.
# The process id (of vexlor-cli itself: ip netns exec replaces itself) is left in SERVE_PID.
start_serve() {
  local name="$1" ns="$2"
  shift 2
  mkdir -p "$WORK/$name"
  ip netns exec "$ns" "$CLI" serve --json --state-dir "$WORK/$name/state" --receive-dir "$WORK/$name/recv" "$@" \
    >>"$WORK/$name.out" 2>>"$WORK/$name.err" &
  SERVE_PID=$!
  wait_for 10 grep -q '"event":"ready"' "$WORK/$name.out" || fail "$name did not start: $(cat "$WORK/$name.err")"
}

# Stops a serve process with SIGTERM and checks that it ends on its own with status 0.
stop_serve() {
  local pid="$1" status=0
  kill -TERM "$pid"
  wait_for 15 bash -c "! kill -0 $pid 2>/dev/null" || fail "process $pid ignored SIGTERM"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "process $pid ended with status $status after SIGTERM"
}

# Prints one field of every JSON event of a kind in an output file, one per line.
events() {
  local file="$1" kind="$2" field="$3"
  python3 - "$file" "$kind" "$field" <<'PY'
import json, sys
path, kind, field = sys.argv[1:]
with open(path, encoding="utf-8") as lines:
    for line in lines:
        line = line.strip()
        if not line.startswith("{"):
            continue
        event = json.loads(line)
        if event.get("event") == kind and field in event:
            print(event[field])
PY
}

# Prints the value of a field of the events of a kind whose other field equals a value.
events_where() {
  local file="$1" kind="$2" key="$3" value="$4" field="$5"
  python3 - "$file" "$kind" "$key" "$value" "$field" <<'PY'
import json, sys
path, kind, key, value, field = sys.argv[1:]
with open(path, encoding="utf-8") as lines:
    for line in lines:
        if not line.startswith("{"):
            continue
        event = json.loads(line)
        if event.get("event") == kind and str(event.get(key)) == value and field in event:
            print(event[field])
PY
}

history_count() {
  python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$1"
}

sha() { sha256sum "$1" | cut -d' ' -f1; }

tx_bytes() { ip netns exec "$1" cat /sys/class/net/eth0/statistics/tx_bytes; }
