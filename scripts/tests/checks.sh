# shellcheck shell=bash
# The script tests' checks, sourced by each: a temporary folder ($tmp), the processes
# to end at the exit ($pids, and whole process groups in $groups), and named checks
# counted in $failures, which checks_done reports.
tmp=$(mktemp -d)
pids=()
groups=()
# The clean-up is the test's own shell's. A background job that a signal ends before
# it has run (run_step's line, which the step's end kills, on a loaded machine) runs
# the EXIT trap it was forked with: that copy removes nothing and ends nothing.
cleanup() {
  [ "$BASHPID" = "$$" ] || return 0
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
check() {  # check NAME COMMAND...: the command must succeed
  local name=$1
  shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}
holds() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }
empty() { [ ! -s "$1" ]; }
# until_true COMMAND...: polls the command for up to two minutes.
until_true() {
  for _ in $(seq 1200); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
# stat_field PID N: field N of the process's stat after its name (1: state, 4: session).
stat_field() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d ' ' -f "$2"; }
# A process that has ended (a zombie counts: it is no parent's to reap here).
ended() { [ ! -e "/proc/$1" ] || [ "$(stat_field "$1" 1)" = Z ]; }
# The exit status of the test: 1 when a check failed.
checks_done() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
  fi
}
