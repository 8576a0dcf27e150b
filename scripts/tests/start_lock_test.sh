#!/usr/bin/env bash
# The steps' commands are sh scripts of their own, in single quotes.
# shellcheck disable=SC2016
# The start's lock: a start beside one under way fails, naming what holds the lock.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/start-steps.sh
. "$here/../start-steps.sh"

# shellcheck source=scripts/tests/checks.sh
. "$here/checks.sh"

log="$tmp/run.log"

# The start's lock: a start beside one that holds it fails, naming it, and leaves the
# lock file as it is; once the holder has ended, however, the lock is free.
lock="$tmp/run.lock"
bash -c '. "$1"; hold_start_lock "$2" || exit; exec sleep 600' holder "$here/../start-steps.sh" "$lock" &
holder=$!
pids+=("$holder")
check "a start takes the lock and writes its id" until_true holds "$lock" "$holder"
status=0
(hold_start_lock "$lock") 2>"$tmp/err" || status=$?
check "a start beside it fails" [ "$status" = 1 ]
check "naming the start under way" holds "$tmp/err" "Kovira: another start is under way here (pid $holder)"
check "and leaves its id" [ "$(cat "$lock")" = "$holder" ]
kill -KILL "$holder"
wait "$holder" 2>/dev/null
status=0
(hold_start_lock "$lock") 2>"$tmp/err" || status=$?
check "the lock of a start that was killed is free" [ "$status" = 0 ]
check "and the next start's id is written" [ "$(cat "$lock")" = "$$" ]
exec 9>&-

# A step holds the lock with its start: a start killed during it leaves the lock to the
# step, which a start beside it names, until the step ends. A step run with
# step_frees_lock=1 holds none.
cat >"$tmp/killed_start.sh" <<'EOF'
. "$1"
hold_start_lock "$2" || exit
step_frees_lock=$3 run_step "$4" "building the server" sh -c 'sleep 600 & echo "$$ $!" >"$0"; wait' "$5"
echo "went on"
EOF
for frees in 0 1; do
  rm -f "$tmp/step.pids"
  bash "$tmp/killed_start.sh" "$here/../start-steps.sh" "$lock" "$frees" "$log" "$tmp/step.pids" >/dev/null 2>&1 &
  start=$!
  pids+=("$start")
  check "a start's step runs ($frees)" until_true test -s "$tmp/step.pids"
  read -r step child <"$tmp/step.pids"
  pids+=("$step" "$child")
  kill -KILL "$start"
  wait "$start" 2>/dev/null
  # Its step's line, a process of the start's script, ends with it.
  check "the killed start's line ends ($frees)" until_true eval '! pgrep -f -- "$tmp/killed_start.sh" >/dev/null'
  status=0
  (hold_start_lock "$lock") 2>"$tmp/err" || status=$?
  if [ "$frees" = 1 ]; then
    check "a step that frees the lock keeps none once its start was killed" [ "$status" = 0 ]
    kill "$child" "$step"
    continue
  fi
  check "a start beside a step whose start was killed fails" [ "$status" = 1 ]
  check "naming the step" holds "$tmp/err" \
    "Kovira: a start here has ended, but its step \"building the server\" still runs (pid $step); wait until it ends, or stop it"
  # The step's own process gone, a process it started holds the lock on.
  kill -KILL "$step"
  until_true ended "$step"
  status=0
  (hold_start_lock "$lock") 2>"$tmp/err" || status=$?
  check "a process the step started keeps the lock" [ "$status" = 1 ]
  check "and is named" holds "$tmp/err" \
    "Kovira: a start here has ended, but a process of its steps still runs (pid $child, sleep); wait until it ends, or stop it"
  kill "$child"
  until_true ended "$child"
  status=0
  (hold_start_lock "$lock") 2>"$tmp/err" || status=$?
  check "once the step's processes have ended the lock is free" [ "$status" = 0 ]
done

# A lock that is a folder, or that cannot be read while it is held, is said to be so.
mkdir "$tmp/folder.lock"
status=0
(hold_start_lock "$tmp/folder.lock") 2>"$tmp/err" || status=$?
check "a lock that is a folder fails the start" [ "$status" = 1 ]
check "saying so" holds "$tmp/err" \
  "Kovira: the start's lock $tmp/folder.lock cannot be opened (Is a directory); remove it if no start is under way here"
check "and leaves it" test -d "$tmp/folder.lock"

# Write-only for the one who starts. Root reads any file, so as root the start is another
# user's (nobody's), with a copy of the start's script in the test's folder: the checkout
# may sit in a folder that no one else may enter (root's home, a mktemp -d folder).
as=()
steps="$here/../start-steps.sh"
mkdir "$tmp/locks"
chmod 777 "$tmp/locks"
if [ "$(id -u)" = 0 ]; then
  as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chmod o+x "$tmp"
  cp "$steps" "$tmp/locks/start-steps.sh"
  chmod 644 "$tmp/locks/start-steps.sh"
  steps="$tmp/locks/start-steps.sh"
fi
if ! "${as[@]}" test -r "$steps"; then
  echo "skipped: a lock that cannot be read: nobody may not read $steps," \
    "as the test's folder sits in a folder it may not enter (TMPDIR=${TMPDIR:-})"
else
  unreadable="$tmp/locks/run.lock"
  "${as[@]}" sh -c ': >"$0"; chmod 200 "$0"' "$unreadable"
  bash -c 'exec 8>>"$0" && flock 8 && exec sleep 600' "$unreadable" &
  pids+=($!)
  # (Opened for writing, as the start can.)
  check "an unreadable lock is held" until_true bash -c 'exec 7>>"$0" && ! flock -n 7' "$unreadable"
  status=0
  "${as[@]}" bash -c '. "$1"; hold_start_lock "$2"' steps "$steps" "$unreadable" 2>"$tmp/err" || status=$?
  check "a start beside it fails" [ "$status" = 1 ]
  check "saying that the lock cannot be read" holds "$tmp/err" \
    "Kovira: the start's lock $unreadable is held but cannot be read (Permission denied): another start may be under way here"
fi

checks_done
