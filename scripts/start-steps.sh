# shellcheck shell=bash
# The steps of ./run.sh that the host sees, as functions (sourced by run.sh and by
# its test): each step's output goes to a log file; the terminal shows one line that
# keeps up with the step, and a failure shows the step's last lines.

# How often a running step's line is written: on a terminal it is written over
# every second; elsewhere (a log, a pipe) a new line every half minute.
step_line_seconds_terminal=1
step_line_seconds_other=30

# duration SECONDS: "45s" or "3m05s".
duration() {
  if [ "$1" -lt 60 ]; then printf '%ds' "$1"; else printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); fi
}

# step_count LOG FROM: the last step count of the build tool ("[412/1023]") that LOG
# holds from byte FROM on, looking at its last 64 KiB; nothing when there is none.
step_count() {
  local size take
  size=$(stat -c %s "$1" 2>/dev/null) || return 0
  take=$((size - $2 + 1))
  if [ "$take" -gt 65536 ]; then take=65536; fi
  if [ "$take" -le 0 ]; then return 0; fi
  tail -c "$take" "$1" | grep -ao '^\[[0-9]*/[0-9]*\]' | tail -n 1 || true
}

# step_progress LOG FROM WHAT STARTED TERMINAL: writes the running step's line (the
# step, the build tool's count, the time since STARTED, in $SECONDS) until its standard
# input ends: the shell that runs the step holds the other end, and closes it when the
# step ends (or goes with it, however it ends).
step_progress() {
  local log=$1 from=$2 what=$3 started=$4 terminal=$5
  local count="" found line written=$4 waited
  while :; do
    found=$(step_count "$log" "$from")
    if [ -n "$found" ]; then count=" $found"; fi
    line="Kovira: $what$count, $(duration $((SECONDS - started))) so far"
    if [ "$terminal" = 1 ]; then
      printf '\r%s\033[K' "$line"
    elif [ $((SECONDS - written)) -ge "$step_line_seconds_other" ]; then
      printf '%s\n' "$line"
      written=$SECONDS
    fi
    # A time-out (a status past 128) goes on; the input's end ends the line.
    waited=0
    read -r -t "$step_line_seconds_terminal" _ || waited=$?
    if [ "$waited" -le 128 ]; then return 0; fi
  done
}

# run_step LOG WHAT COMMAND...: runs the command with its output appended to LOG,
# while standard output shows how far it is (see step_progress), and then how long
# it took. When it fails, says which step failed, names LOG and shows the step's
# last lines on standard error; returns the command's status. The command and the
# processes it starts hold the start's lock with this shell (see hold_start_lock),
# unless step_frees_lock=1 is set for the call.
run_step() {
  local log=$1 what=$2
  shift 2
  printf '\n== %s: %s\n' "$what" "$*" >>"$log"
  local from status=0 started=$SECONDS terminal=0 progress line_end
  from=$(($(wc -c <"$log") + 1))
  if [ -t 1 ]; then terminal=1; else printf 'Kovira: %s...\n' "$what"; fi
  # The line's process holds no lock (see hold_start_lock) and ends when this shell
  # closes its input, not with a signal: a process that a signal reaches before it has
  # run runs the traps of the shell it was made from.
  exec {line_end}> >(step_progress "$log" "$from" "$what" "$started" "$terminal" 9>&-)
  progress=$!
  # Ctrl+C ends the step and the script as before, below the step's line.
  trap 'kill "$progress" 2>/dev/null; [ "$terminal" = 0 ] || echo; trap - INT; kill -INT "$BASHPID"' INT
  if [ -n "${start_lock:-}" ] && [ "${step_frees_lock:-0}" = 0 ]; then
    # The lock file names the step's process, for a start that meets the lock once this
    # one has ended and its step runs on.
    (
      printf '%s\n%s %s\n' "$$" "$BASHPID" "$what" >"$start_lock"
      exec "$@" {line_end}>&-
    ) </dev/null >>"$log" 2>&1 || status=$?
    echo "$$" >"$start_lock"
  else
    "$@" </dev/null >>"$log" 2>&1 9>&- {line_end}>&- || status=$?
  fi
  trap - INT
  exec {line_end}>&-
  wait "$progress" 2>/dev/null || true
  if [ "$terminal" = 1 ]; then printf '\r\033[K'; fi
  if [ "$status" -ne 0 ]; then
    {
      echo "Kovira: $what failed (exit status $status). Its full output is in $log; the last lines:"
      tail -c "+$from" "$log" | tail -n 30 | sed 's/^/  /'
    } >&2
  else
    printf 'Kovira: %s: done in %s\n' "$what" "$(duration $((SECONDS - started)))"
  fi
  return "$status"
}

# port_owner BASE: who answers at BASE ("http://host:port") before a server is
# started there: "none" when nothing listens, "kovira" when a Kovira server answers
# its "/getinfo", "other" for any other program.
port_owner() {
  local body status=0
  body=$(curl -sS --max-time 5 "$1/getinfo" 2>/dev/null) || status=$?
  case "$status" in
    0) ;;
    # The host cannot be resolved, or nothing accepts the connection.
    6 | 7) echo none; return ;;
    *) echo other; return ;;
  esac
  case "$body" in
    *'"appPublishVersion"'*) case "$body" in *'"useLac"'*) echo kovira; return ;; esac ;;
  esac
  echo other
}

# check_port_free PROBE HOST PORT: succeeds when nothing listens on PORT at PROBE (the
# address this machine reaches the server at); otherwise says on standard error
# whose the port is (a Kovira's: its console's address at HOST) and fails. A PORT that
# is no number passes: the server says what is wrong with it.
check_port_free() {
  local probe=$1 host=$2 port=$3
  case "$port" in '' | *[!0-9]*) return 0 ;; esac
  case "$(port_owner "http://$probe:$port")" in
    none) return 0 ;;
    kovira) echo "Kovira already runs here; its console is at http://$host:$port/" >&2 ;;
    *) echo "Kovira: another program listens on $port; start with \`./run.sh -- --port N\`" >&2 ;;
  esac
  return 1
}

# hold_start_lock FILE: takes the lock of FILE for this start, on descriptor 9, and
# writes this start's id into FILE. The lock is held while a process holds that
# descriptor, and goes with the last of them however they end: this shell, and the
# steps that run_step gives it to, so that a build that runs on after its start was
# killed keeps the checkout until it ends. When the lock is held, says on standard
# error who holds it (see start_lock_holder) and fails, leaving FILE as it is; so it
# does when FILE cannot be opened.
hold_start_lock() {
  local why
  if ! { exec 9>>"$1"; } 2>/dev/null; then
    why=$({ : >>"$1"; } 2>&1)
    echo "Kovira: the start's lock $1 cannot be opened (${why##*: }); remove it if no start is under way here" >&2
    return 1
  fi
  if ! flock -n 9; then
    exec 9>&-
    start_lock_holder "$1" >&2
    return 1
  fi
  start_lock=$1
  echo "$$" >"$1"
}

# process_runs PID: whether the process PID runs (one that has ended and waits to be
# reaped does not).
process_runs() {
  local state
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d ' ' -f 1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# start_lock_holder FILE: says who holds the start's lock FILE: the start named in its
# first line while it runs (as the script, or as the server it became while its own
# process waits for the server's answer); else the step named in its second line ("PID
# WHAT") or another process of the start's steps that holds it open.
start_lock_holder() {
  local text start="" step="" what="" holders path
  if ! text=$(cat -- "$1" 2>&1); then
    echo "Kovira: the start's lock $1 is held but cannot be read (${text##*: }): another start may be under way here"
    return
  fi
  { read -r start; read -r step what; } <<<"$text" || true
  # The processes that hold FILE open (a pattern of find's: its wildcards escaped).
  path=$(readlink -f -- "$1" | sed 's/[][\\*?]/\\&/g')
  holders=" $(find /proc/[0-9]*/fd -lname "$path" 2>/dev/null | cut -d / -f 3 | sort -un | tr '\n' ' ')"
  if [ -n "$start" ] && process_runs "$start"; then
    echo "Kovira: another start is under way here (pid $start); wait until it serves, or stop it"
  elif [ -n "$step" ] && [[ "$holders" == *" $step "* ]]; then
    echo "Kovira: a start here has ended, but its step \"$what\" still runs (pid $step); wait until it ends, or stop it"
  elif [ "$holders" != " " ]; then
    local first=${holders# }
    first=${first%% *}
    echo "Kovira: a start here has ended, but a process of its steps still runs (pid $first, $(cat "/proc/$first/comm" 2>/dev/null)); wait until it ends, or stop it"
  else
    echo "Kovira: another start is under way here (pid ${start:-unknown}); wait until it serves, or stop it"
  fi
}

# listening_port PID: the TCP port the process PID listens on (the first, when it
# listens on several); fails while it listens on none.
listening_port() {
  local sockets
  sockets=$(find "/proc/$1/fd" -lname 'socket:\[*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  if [ -z "$sockets" ]; then return 1; fi
  local hex
  # A listening socket's line: its local address and port in hex, state 0A, its inode.
  hex=$(awk -v sockets="$sockets" '
    BEGIN { n = split(sockets, list, "\n"); for (i = 1; i <= n; i++) own[list[i]] = 1 }
    FNR > 1 && $4 == "0A" && ($10 in own) { k = split($2, address, ":"); print address[k]; exit }
  ' "/proc/$1/net/tcp" "/proc/$1/net/tcp6" 2>/dev/null)
  if [ -z "$hex" ]; then return 1; fi
  echo $((16#$hex))
}

# poll_until PID SECONDS COMMAND...: runs COMMAND every fifth of a second until it
# succeeds. Returns 0 once it does, 1 when the process PID has ended first, 2 when
# SECONDS have passed.
poll_until() {
  local pid=$1 deadline=$((SECONDS + $2))
  shift 2
  while kill -0 "$pid" 2>/dev/null; do
    if "$@"; then return 0; fi
    if [ "$SECONDS" -ge "$deadline" ]; then return 2; fi
    sleep 0.2
  done
  return 1
}

# wait_until_answering PID URL SECONDS: polls URL until it answers with a success
# status; returns as poll_until does.
wait_until_answering() {
  poll_until "$1" "$3" curl -fsS -o /dev/null --max-time 5 "$2" 2>/dev/null
}
