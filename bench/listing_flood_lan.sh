#!/bin/sh
# Runs kovira_bench_listing_flood with many machines of the network (--addresses N) in a
# network namespace of its own: the namespace's loopback is the host's, and one end of a
# veth pair in it (both ends are in the namespace; a kernel without the dummy interface
# has veth) holds the N attackers' addresses and the honest device's after them,
# 10.77.0.1 on. Nothing leaves the namespace, which goes (with its interfaces) at the end.
# Needs root (ip netns).
#
#   bench/listing_flood_lan.sh [path/to/kovira_bench_listing_flood] [bench options]
#
# The options are the bench's own (--addresses 8 unless given; --from is set here).
set -eu

bench=build/bench/bench/kovira_bench_listing_flood
case "${1:-}" in
  --*|'') ;;
  *) bench=$1; shift ;;
esac
addresses=8
prev=
for a in "$@"; do
  [ "$prev" = --addresses ] && addresses=$a
  prev=$a
done
case " $* " in
  *" --addresses "*) ;;
  *) set -- --addresses "$addresses" "$@" ;;
esac
if [ ! -x "$bench" ]; then
  echo "no bench at $bench (build the target kovira_bench_listing_flood, or name its path)" >&2
  exit 2
fi
if [ "$addresses" -gt 250 ]; then
  echo "at most 250 addresses" >&2
  exit 2
fi

ns=kovira-flood-$$
ip netns add "$ns"
trap 'ip netns delete "$ns"' EXIT INT TERM
ip -n "$ns" link set lo up
ip -n "$ns" link add kvbench0 type veth peer name kvbench1
ip -n "$ns" link set kvbench1 up
ip -n "$ns" link set kvbench0 up
i=1
while [ "$i" -le $((addresses + 1)) ]; do
  ip -n "$ns" addr add "10.77.0.$i/24" dev kvbench0
  i=$((i + 1))
done
ip netns exec "$ns" "$bench" --from 10.77.0.1 "$@"
