#!/bin/sh
# Runs a bench that plays other machines of the network (kovira_bench_listing_flood,
# kovira_bench_mixed_load or kovira_bench_held_sessions) in a network namespace of its
# own: the namespace's loopback is the host's, and one end of a veth pair in it (both
# ends are in the namespace; a kernel without the dummy interface has veth) holds the
# machines' addresses, 10.77.0.1 on: the --addresses N of the bench, the 8 churning machines of the mixed load's
# --churn (--churn-addresses), and the honest device's and the TV's after them. Nothing
# leaves the namespace, which goes (with its interfaces) at the end. Needs root
# (ip netns).
#
#   bench/listing_flood_lan.sh [path/to/bench] [bench options]
#
# The options are the bench's own (for the listing flood --addresses 8 unless given;
# --from is set here).
set -eu

bench=build/bench/bench/kovira_bench_listing_flood
case "${1:-}" in
  --*|'') ;;
  *) bench=$1; shift ;;
esac
addresses=
churn=0
churners=8
prev=
for a in "$@"; do
  case "$prev" in
    --addresses) addresses=$a ;;
    --churn) churn=$a ;;
    --churn-addresses) churners=$a ;;
  esac
  prev=$a
done
[ "$churn" -gt 0 ] || churners=0
case "$(basename "$bench")" in
  kovira_bench_listing_flood)
    if [ -z "$addresses" ]; then
      addresses=8
      set -- --addresses "$addresses" "$@"
    fi ;;
esac
if [ ! -x "$bench" ]; then
  echo "no bench at $bench (build the target kovira_bench_listing_flood, or name its path)" >&2
  exit 2
fi
# The machines, the honest device and the TV.
count=$((${addresses:-0} + churners + 2))
if [ "$count" -gt 250 ]; then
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
while [ "$i" -le "$count" ]; do
  ip -n "$ns" addr add "10.77.0.$i/24" dev kvbench0
  i=$((i + 1))
done
ip netns exec "$ns" "$bench" --from 10.77.0.1 "$@"
