#!/usr/bin/env bash
# Measures a scan of a karaoke library against reading and hashing the same bytes
# once with `openssl dgst -sha256`.
#
#   bench/scan_bench.sh LIBRARY [--zip TAG] [--db]
#
# LIBRARY  any folder (bench/make_library.py writes one).
# --zip    the archive strategy's tag; default IGNORE, the first choice the host
#          console offers. With an unpacking strategy the archives count among
#          the files read.
# --db     store the songs in a fresh song database in a temporary folder;
#          otherwise the batches are discarded.
#
# The scan driver is $KOVIRA_SCAN_BENCH, by default build/bench/bench/kovira_scan_bench;
# build it with -DCMAKE_BUILD_TYPE=Release -DKOVIRA_BENCH=ON (target kovira_scan_bench).
#
# The scan runs once on every core and once on one core (taskset), warm, and the
# same again cold when the page cache can be dropped (root only). It prints files
# per second (every file the walk lists), MB per second (the bytes the scan reads:
# the MP3 and MP4 files, and the archives when they are unpacked), and the ratio of
# the scan's time to openssl's over those bytes.
set -euo pipefail

usage() {
  echo "usage: $0 LIBRARY [--zip TAG] [--db]" >&2
  exit 2
}

[[ $# -ge 1 ]] || usage
library=$1
shift
zip=IGNORE
use_db=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --zip) [[ $# -ge 2 ]] || usage; zip=$2; shift 2 ;;
    --db) use_db=1; shift ;;
    *) usage ;;
  esac
done
[[ -d $library ]] || { echo "not a folder: $library" >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
driver=${KOVIRA_SCAN_BENCH:-$root/build/bench/bench/kovira_scan_bench}
[[ -x $driver ]] || { echo "no scan driver at $driver (set KOVIRA_SCAN_BENCH)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The files the scan reads, as the walk finds them (ten levels, links not followed).
read_set=$work/read.list
name_test=(-iname '*.mp3' -o -iname '*.mp4')
case $zip in
  IGNORE | PARSE_FILENAME_ONLY) ;;
  *) name_test+=(-o -iname '*.zip') ;;
esac
find "$library" -maxdepth 10 -type f \( "${name_test[@]}" \) -print0 >"$read_set"
files=$(find "$library" -maxdepth 10 -type f | wc -l)
read_files=$(tr -cd '\0' <"$read_set" | wc -c)
read_bytes=$(xargs -0 -r stat -c %s <"$read_set" | awk '{s += $1} END {print s + 0}')

now() { date +%s.%N; }

openssl_seconds() {
  local t0 t1
  t0=$(now)
  xargs -0 -r -n 256 openssl dgst -sha256 <"$read_set" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}'
}

db_count=0
scan_seconds() {  # [taskset cpu list]
  local args=(--zip "$zip")
  if [[ $use_db == 1 ]]; then
    db_count=$((db_count + 1))
    args+=(--db "$work/songs$db_count")
  fi
  local line
  if [[ $# -gt 0 ]]; then
    line=$(taskset -c "$1" "$driver" "${args[@]}" "$library")
  else
    line=$("$driver" "${args[@]}" "$library")
  fi
  line=$(grep "^files " <<<"$line")
  echo "$line" >>"$work/scan.log"
  # "files N songs M threads T seconds S"
  awk '{print $8}' <<<"$line"
}

can_drop_caches() {
  [[ $(id -u) == 0 ]] && [[ -w /proc/sys/vm/drop_caches ]] && { sync; echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null
}
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

report() {  # label scan_seconds openssl_seconds
  awk -v label="$1" -v s="$2" -v o="$3" -v files="$files" -v bytes="$read_bytes" 'BEGIN {
    printf "%-22s %8.2f s %10.1f files/s %8.1f MB/s   scan/openssl %.2f (openssl %.2f s)\n",
      label, s, files / s, bytes / 1e6 / s, s / o, o
  }'
}

cores=$(nproc)
echo "library: $library"
echo "files walked: $files; read by the scan: $read_files files, $((read_bytes / 1000000)) MB"
echo "zip strategy: $zip; store: $([[ $use_db == 1 ]] && echo 'song database' || echo discard)"
echo "cores: $cores"

if can_drop_caches; then
  drop_caches
  o=$(openssl_seconds)
  drop_caches
  s=$(scan_seconds)
  report "cold, $cores cores" "$s" "$o"
  drop_caches
  s=$(scan_seconds 0)
  report "cold, 1 core" "$s" "$o"
else
  echo "cold: not measured (dropping the page cache needs root)"
fi

openssl_seconds >/dev/null  # warms the cache
o=$(openssl_seconds)
s=$(scan_seconds)
report "warm, $cores cores" "$s" "$o"
s=$(scan_seconds 0)
report "warm, 1 core" "$s" "$o"
echo "driver lines:"
sed 's/^/  /' "$work/scan.log"
