#!/usr/bin/env bash
# Two network namespaces joined by a veth pair, for tests that need real, non-loopback UDP:
#   netns.sh up NAME     NAMEa: vA 192.0.2.1/24 fd00::1/64   NAMEb: vB 192.0.2.2/24 fd00::2/64
#   netns.sh down NAME
#   netns.sh exec NAME a|b COMMAND...
#   netns.sh loss NAME PERCENT   drops that share of the UDP each side receives, at random
# Only these test addresses are used; nothing is routed outside the pair.
set -euo pipefail

cmd=${1:?usage: netns.sh up|down|exec NAME ...}
name=${2:?usage: netns.sh up|down|exec NAME ...}
a="${name}a"
b="${name}b"

case "$cmd" in
  up)
    ip netns add "$a"
    ip netns add "$b"
    ip link add "${name}vA" netns "$a" type veth peer name "${name}vB" netns "$b"
    ip -n "$a" link set "${name}vA" name vA
    ip -n "$b" link set "${name}vB" name vB
    ip -n "$a" addr add 192.0.2.1/24 dev vA
    ip -n "$b" addr add 192.0.2.2/24 dev vB
    ip -n "$a" -6 addr add fd00::1/64 dev vA nodad
    ip -n "$b" -6 addr add fd00::2/64 dev vB nodad
    for ns in "$a" "$b"; do
      ip -n "$ns" link set lo up
    done
    ip -n "$a" link set vA up
    ip -n "$b" link set vB up
    # Multicast (mDNS) stays on the pair's link.
    ip -n "$a" route add 224.0.0.0/4 dev vA
    ip -n "$b" route add 224.0.0.0/4 dev vB
    # A veth is only running (operstate UP) a moment after both ends are up; some programs
    # (libnice) skip interfaces that are not running yet.
    for _ in $(seq 100); do
      if ip -n "$a" link show vA | grep -q "state UP" && ip -n "$b" link show vB | grep -q "state UP"; then
        exit 0
      fi
      sleep 0.05
    done
    echo "netns.sh: veth did not come up" >&2
    exit 1
    ;;
  down)
    ip netns del "$a" 2>/dev/null || true
    ip netns del "$b" 2>/dev/null || true
    ;;
  exec)
    side=${3:?usage: netns.sh exec NAME a|b COMMAND...}
    shift 3
    exec ip netns exec "${name}${side}" "$@"
    ;;
  loss)
    percent=${3:?usage: netns.sh loss NAME PERCENT}
    # The kernels the tests run on may lack netem; nftables' random numbers do the same here. On
    # input only: a datagram dropped on output fails its sender's call instead of vanishing.
    for ns in "$a" "$b"; do
      ip netns exec "$ns" nft add table inet loss
      ip netns exec "$ns" nft add chain inet loss input "{ type filter hook input priority 0; }"
      ip netns exec "$ns" nft add rule inet loss input meta l4proto udp numgen random mod 100 '<' "$percent" drop
    done
    ;;
  *)
    echo "unknown command: $cmd" >&2
    exit 2
    ;;
esac
