#!/usr/bin/env bash
# Prints the slowest objects of a build from ninja's log, slowest first:
#   scripts/slowest-objects.sh [build dir, default build/test] [count, default 10]
# Only each output's latest build counts; the total is of every object listed in the log.
set -euo pipefail
dir=${1:-build/test}
count=${2:-10}
log=$dir/.ninja_log
[ -f "$log" ] || { echo "no ninja log in $dir" >&2; exit 1; }
awk -F'\t' -v count="$count" '
  /^#/ { next }
  $4 ~ /\.o$/ { ms[$4] = $2 - $1 }
  END {
    total = 0; n = 0
    for (o in ms) { total += ms[o]; n++ }
    printf "%d objects, %.1f s of compiling in all\n", n, total / 1000
    cmd = "sort -rn | head -n " count
    for (o in ms) printf "%8.1f s  %s\n", ms[o] / 1000, o | cmd
    close(cmd)
  }' "$log"
