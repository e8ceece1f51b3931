# Test hosts for end-to-end runs: network namespaces on one private bridge, made and removed by the test.
# Nothing here touches the machine's own networks: every host lives in its own namespace on 10.213.x.0/24.
# Source this file; call netns_setup HOSTS..., then use "$NS_<host>" and "$IP_<host>"; teardown is automatic.

netns_skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}

netns_setup() {
  [ "$(id -u)" -eq 0 ] || netns_skip "network namespaces need root"
  command -v ip >/dev/null || netns_skip "iproute2 is not installed"
  NETNS_TAG="vx$$"
  NETNS_BRIDGE="${NETNS_TAG}br"
  NETNS_SUBNET="10.213.$(( $$ % 200 + 20 ))"
  NETNS_HOSTS=()
  trap netns_teardown EXIT
  ip netns add "${NETNS_TAG}probe" 2>/dev/null || netns_skip "ip netns add is not permitted here"
  ip netns del "${NETNS_TAG}probe"
  ip link add "$NETNS_BRIDGE" type bridge || netns_skip "cannot create a bridge"
  ip link set "$NETNS_BRIDGE" up
  local n=1 host
  for host in "$@"; do
    local ns="${NETNS_TAG}-${host}" veth="${NETNS_TAG}v${n}"
    ip netns add "$ns"
    ip link add "$veth" type veth peer name "${veth}p"
    ip link set "$veth" master "$NETNS_BRIDGE" up
    ip link set "${veth}p" netns "$ns"
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "${veth}p" name eth0
    ip -n "$ns" addr add "${NETNS_SUBNET}.$((n + 1))/24" broadcast "${NETNS_SUBNET}.255" dev eth0
    ip -n "$ns" link set eth0 up
    printf -v "NS_${host}" '%s' "$ns"
    printf -v "IP_${host}" '%s' "${NETNS_SUBNET}.$((n + 1))"
    NETNS_HOSTS+=("$ns")
    n=$((n + 1))
  done
}

netns_teardown() {
  local ns pid
  for ns in "${NETNS_HOSTS[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  ip link del "$NETNS_BRIDGE" 2>/dev/null || true
}

# Runs a command inside a host's namespace.
on_host() {
  local ns="$1"
  shift
  ip netns exec "$ns" "$@"
}

# Waits until a command succeeds, at most the given seconds.
wait_for() {
  local seconds="$1"
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
