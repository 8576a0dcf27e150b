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

# The best of `runs` scans: "seconds threads cpu-seconds".
best() {  # folder [taskset cpu list]
  local folder=$1 best_s="" threads="" cpu="" line s
  for ((i = 0; i < runs; i++)); do
    if [[ $# -gt 1 ]]; then
      line=$(taskset -c "$2" "$driver" "$folder" | grep '^files ')
    else
      line=$("$driver" "$folder" | grep '^files ')
    fi
    # "files N songs M threads T seconds S cpu C"
    s=$(awk '{print $8}' <<<"$line")
    threads=$(awk '{print $6}' <<<"$line")
    if [[ -z $best_s ]] || awk -v a="$s" -v b="$best_s" 'BEGIN {exit !(a < b)}'; then
      best_s=$s
      cpu=$(awk '{print $10}' <<<"$line")
    fi
  done
  echo "$best_s $threads $cpu"
}

measure() {  # label folder
  "$driver" "$2" >/dev/null  # warms the page cache
  read -r many threads many_cpu < <(best "$2")
  read -r one _ one_cpu < <(best "$2" 0)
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
