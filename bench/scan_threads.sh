#!/usr/bin/env bash
# Measures how the scan's reading threads pay off on a library of many short
# files, on one of fewer long files, and on one of files that are listed but not
# read (the short library's CD+G files alone): each library is scanned (warm,
# batches discarded) on every core and on one core, and the ratio of the two
# times is printed. A ratio above 1 means the threads make the scan slower. The processor
# time (user and system, of the best run) is printed beside it: on a machine busy
# with other work the wall time of many threads is distorted, the processor time
# still shows what the threads cost each other.
#
#   bench/scan_threads.sh [--small-pairs 10000] [--large-pairs 300] [--runs 3]
#
# The libraries are written by make_library.py into a temporary folder. The
# scan driver is $KOVIRA_SCAN_BENCH, by default build/bench/bench/kovira_scan_bench
# (-DCMAKE_BUILD_TYPE=Release -DKOVIRA_BENCH=ON, target kovira_scan_bench).
set -euo pipefail

small_pairs=10000
large_pairs=300
runs=3
while [[ $# -gt 0 ]]; do
  case $1 in
    --small-pairs) small_pairs=$2; shift 2 ;;
    --large-pairs) large_pairs=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--small-pairs N] [--large-pairs N] [--runs N]" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
driver=${KOVIRA_SCAN_BENCH:-$root/build/bench/bench/kovira_scan_bench}
[[ -x $driver ]] || { echo "no scan driver at $driver (set KOVIRA_SCAN_BENCH)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One scan: "seconds threads cpu-seconds".
scan() {  # folder [taskset cpu list]
  local line
  if [[ $# -gt 1 ]]; then
    line=$(taskset -c "$2" "$driver" "$1" | grep '^files ')
  else
    line=$("$driver" "$1" | grep '^files ')
  fi
  # "files N songs M threads T seconds S cpu C"
  awk '{print $8, $6, $10}' <<<"$line"
}

# The best of `runs` scans each way. The two ways take turns, so that a change
# in what else the machine does meets both alike.
measure() {  # label folder
  local many="" threads="" many_cpu="" one="" one_cpu="" s t c
  "$driver" "$2" >/dev/null  # warms the page cache
  for ((i = 0; i < runs; i++)); do
    read -r s t c < <(scan "$2")
    threads=$t
    if [[ -z $many ]] || awk -v a="$s" -v b="$many" 'BEGIN {exit !(a < b)}'; then
      many=$s many_cpu=$c
    fi
    read -r s t c < <(scan "$2" 0)
    if [[ -z $one ]] || awk -v a="$s" -v b="$one" 'BEGIN {exit !(a < b)}'; then
      one=$s one_cpu=$c
    fi
  done
  awk -v label="$1" -v m="$many" -v o="$one" -v t="$threads" -v mc="$many_cpu" -v oc="$one_cpu" 'BEGIN {
    printf "%-34s %2d threads %7.3f s   1 thread %7.3f s   ratio %.2f   cpu %.3f s / %.3f s   cpu ratio %.2f\n",
      label, t, m, o, m / o, mc, oc, mc / oc
  }'
}

python3 "$root/bench/make_library.py" "$work/small" --pairs "$small_pairs" --zips 0 --seconds 1
python3 "$root/bench/make_library.py" "$work/large" --pairs "$large_pairs" --zips 0 --seconds 180
cp -r "$work/small" "$work/sidecars"
find "$work/sidecars" -name '*.mp3' -delete
echo "cores: $(nproc); best of $runs warm scans; ratio = many threads / one"
measure "short files ($small_pairs pairs, 1 s)" "$work/small"
measure "long files ($large_pairs pairs, 180 s)" "$work/large"
measure "sidecars alone ($small_pairs CD+G files)" "$work/sidecars"
