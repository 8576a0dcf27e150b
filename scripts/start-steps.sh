# shellcheck shell=bash
# The steps of ./run.sh that the host sees, as functions (sourced by run.sh and by
# its test): each step's output goes to a log file, and only a failure speaks.

# run_step LOG WHAT COMMAND...: runs the command with its output appended to LOG.
# When it fails, says which step failed, names LOG and shows the step's last
# lines on standard error; returns the command's status.
run_step() {
  local log=$1 what=$2
  shift 2
  printf '\n== %s: %s\n' "$what" "$*" >>"$log"
  local from status=0
  from=$(($(wc -c <"$log") + 1))
  "$@" </dev/null >>"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    {
      echo "Kovira: $what failed (exit status $status). Its full output is in $log; the last lines:"
      tail -c "+$from" "$log" | tail -n 30 | sed 's/^/  /'
    } >&2
  fi
  return "$status"
}

# wait_until_answering PID URL SECONDS: polls URL until it answers with a success
# status. Returns 0 once it does, 1 when the process PID has ended first, 2 when
# SECONDS have passed.
wait_until_answering() {
  local pid=$1 url=$2 deadline=$((SECONDS + $3))
  while kill -0 "$pid" 2>/dev/null; do
    if curl -fsS -o /dev/null --max-time 5 "$url" 2>/dev/null; then return 0; fi
    if [ "$SECONDS" -ge "$deadline" ]; then return 2; fi
    sleep 0.2
  done
  return 1
}
