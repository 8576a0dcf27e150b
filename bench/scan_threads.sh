#!/usr/bin/env bash
# Measures a scan that stores its songs, as the host's first scan of a library
# does (a fresh song database each run), on a library of many short files, on
# one of fewer long files, and on one of files that are listed but not read (the
# short library's CD+G files alone). Each library is scanned:
#
#   stored, N threads   on every core, storing in a fresh song database
#   stored, 1 thread    the same on one core (taskset)
#   discarded           on every core, the batches counted and discarded: the
#                       scanner alone
#   openssl             the floor: `openssl dgst -sha256` on one core over the
#                       files the scan reads (the MP3 files)
#
# and prints the median and the best of `runs` of each (the four take turns, so
# that a change in what else the machine does meets them alike), with the ratios
# of the medians and of the best
#   threads = stored N threads / stored 1 thread   (below 1: the threads pay off)
#   store   = stored N threads / discarded         (1: storing costs nothing)
#   floor   = stored N threads / openssl
# The processor time (user and system) of the median stored run is printed beside
# it: on a machine busy with other work the wall time of many threads is
# distorted, the processor time still shows what the threads cost. The machine's
# load average is printed first.
#
#   bench/scan_threads.sh [--small-pairs 10000] [--large-pairs 300] [--runs 3]
#
# The libraries are written by make_library.py into a temporary folder, and the
# databases beside them. The scan driver is $KOVIRA_SCAN_BENCH, by default
# build/bench/bench/kovira_scan_bench (-DCMAKE_BUILD_TYPE=Release -DKOVIRA_BENCH=ON,
# target kovira_scan_bench).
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
command -v openssl >/dev/null || { echo "openssl is needed for the floor" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

dbs=0
# One scan: "seconds cpu-seconds threads songs".
scan() {  # folder store|discard [taskset cpu list]
  local args=() line
  if [[ $2 == store ]]; then
    dbs=$((dbs + 1))
    args=(--db "$work/db/songs$dbs")
  fi
  if [[ $# -gt 2 ]]; then
    line=$(taskset -c "$3" "$driver" "${args[@]}" "$1" 2>/dev/null | grep '^files ')
  else
    line=$("$driver" "${args[@]}" "$1" 2>/dev/null | grep '^files ')
  fi
  rm -f "$work/db/songs$dbs"-*
  # "files N songs M threads T seconds S cpu C"
  awk '{print $8, $10, $6, $4}' <<<"$line"
}

# The floor: every file the scan reads, digested on one core.
openssl_seconds() {  # list of files (NUL-separated)
  local t0 t1
  t0=$(now)
  taskset -c 0 xargs -0 -r -n 256 openssl dgst -sha256 <"$1" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}'
}

# "median best" of the numbers given, and the second number beside the median
# first one when pairs "a:b" are given.
stats() {
  printf '%s\n' "$@" | sort -t: -k1,1g | awk -F: '{v[NR] = $1; w[NR] = $2}
    END {m = int((NR + 1) / 2); printf "%s %s %s", v[m], v[1], w[m]}'
}

measure() {  # label folder
  local many=() one=() alone=() floor=() threads="" songs="" s c t n
  local read_list="$work/read.list"
  mkdir -p "$work/db"
  find "$2" -maxdepth 10 -type f -iname '*.mp3' -print0 >"$read_list"
  "$driver" "$2" >/dev/null 2>&1  # warms the page cache
  for ((i = 0; i < runs; i++)); do
    read -r s c t n < <(scan "$2" store)
    threads=$t songs=$n
    many+=("$s:$c")
    read -r s c t n < <(scan "$2" store 0)
    one+=("$s:$c")
    read -r s c t n < <(scan "$2" discard)
    alone+=("$s")
    floor+=("$(openssl_seconds "$read_list")")
  done
  awk -v label="$1" -v m="$(stats "${many[@]}")" -v o="$(stats "${one[@]}")" \
      -v a="$(stats "${alone[@]}")" -v f="$(stats "${floor[@]}")" -v t="$threads" -v n="$songs" '
  function ratios(what, m, o, a, f) {
    if (f > 0) printf "  ratios (%s): threads %.2f   store %.2f   floor %.2f\n", what, m / o, m / a, m / f
    else printf "  ratios (%s): threads %.2f   store %.2f   floor - (no file is read)\n", what, m / o, m / a
  }
  BEGIN {
    split(m, M, " "); split(o, O, " "); split(a, A, " "); split(f, F, " ")
    printf "%s: %d songs stored (median / best)\n", label, n
    printf "  stored %2d threads %.3f / %.3f s (cpu %.3f s)   stored 1 thread %.3f / %.3f s (cpu %.3f s)\n", t, M[1], M[2], M[3], O[1], O[2], O[3]
    printf "  discarded %2d threads %.3f / %.3f s   openssl 1 core %.3f / %.3f s\n", t, A[1], A[2], F[1], F[2]
    ratios("medians", M[1], O[1], A[1], F[1])
    ratios("best", M[2], O[2], A[2], F[2])
  }'
}

python3 "$root/bench/make_library.py" "$work/small" --pairs "$small_pairs" --zips 0 --seconds 1
python3 "$root/bench/make_library.py" "$work/large" --pairs "$large_pairs" --zips 0 --seconds 180
cp -r "$work/small" "$work/sidecars"
find "$work/sidecars" -name '*.mp3' -delete
# A host's library is on the disk already: the pages just written would be
# written back during the scans, and hold up the database's syncs.
sync
echo "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg); $runs warm scans of each"
measure "short files ($small_pairs pairs, 1 s)" "$work/small"
measure "long files ($large_pairs pairs, 180 s)" "$work/large"
measure "sidecars alone ($small_pairs CD+G files)" "$work/sidecars"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
