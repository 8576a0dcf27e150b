#!/usr/bin/env bash
# The steps' commands are sh scripts of their own, in single quotes.
# shellcheck disable=SC2016
# The start script's steps: what reaches the terminal and the log, the statuses, and
# the wait for the server, against a real HTTP listener on loopback.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/start-steps.sh
. "$here/../start-steps.sh"

# shellcheck source=scripts/tests/checks.sh
. "$here/checks.sh"

log="$tmp/run.log"

# The checks' clean-up is this shell's alone: a copy of the shell that runs it (as a
# background job does that a signal ends before it has run, e.g. a step's line killed
# at the step's end) leaves the test's folder and processes.
sleep 600 &
sleeper=$!
pids+=("$sleeper")
(cleanup)
check "a copy of the shell cleans nothing up" test -d "$tmp"
check "and ends no process of the test" kill -0 "$sleeper"

# A step that succeeds: its output, both streams, goes to the log alone; standard
# output (no terminal here) says that it runs and that it is done.
status=0
run_step "$log" "building the pages" sh -c 'echo built-out; echo npm-warn >&2' >"$tmp/out" 2>"$tmp/err" || status=$?
check "a passing step's status" [ "$status" = 0 ]
check "a passing step's start is said" holds "$tmp/out" "Kovira: building the pages..."
check "and its end" grep -qE '^Kovira: building the pages: done in [0-9]+s$' "$tmp/out"
check "a passing step's output stays out of standard output" lacks "$tmp/out" built-out
check "a passing step says nothing on standard error" empty "$tmp/err"
check "a passing step's output is logged" holds "$log" built-out
check "a passing step's errors are logged" holds "$log" npm-warn

# A step that fails: its status, the step and the log named, the log's last lines shown.
status=0
run_step "$log" "building the server" sh -c 'for i in $(seq 1 100); do echo "line $i"; done; echo "CMake Error: broken" >&2; exit 3' \
  >"$tmp/out" 2>"$tmp/err" || status=$?
check "a failing step's status" [ "$status" = 3 ]
check "a failing step's output stays out of standard output" lacks "$tmp/out" "line 1"
check "a failing step is not said to be done" lacks "$tmp/out" "done in"
check "a failing step is named" holds "$tmp/err" "Kovira: building the server failed (exit status 3)"
check "a failing step names the log" holds "$tmp/err" "$log"
check "a failing step shows the log's last lines" holds "$tmp/err" "  CMake Error: broken"
check "and not its first" lacks "$tmp/err" "line 50"
check "the earlier step stays in the log" holds "$log" built-out
check "the log names each step" holds "$log" "== building the server: sh -c"

# A failing step of few lines shows those alone, not the steps' before it.
status=0
run_step "$log" "configuring the build" sh -c 'echo "Parse error"; exit 4' >"$tmp/out" 2>"$tmp/err" || status=$?
check "a short failing step's status" [ "$status" = 4 ]
check "a short failing step shows its lines" holds "$tmp/err" "  Parse error"
check "and no earlier step's" lacks "$tmp/err" "CMake Error: broken"
check "nor the step's own heading" lacks "$tmp/err" "== configuring"

# A step reads nothing from the terminal.
status=0
echo typed | run_step "$log" "Reading" sh -c 'read -r x && echo "read $x"' >/dev/null 2>&1 || status=$?
check "a step's input is empty" [ "$status" != 0 ]

# The step's line keeps up with the build tool's count. The fake build writes ninja's
# lines and goes on to the next only once the line shows the count so far; it gives
# up (status 9) after a minute. Its first argument is the file to watch.
cat >"$tmp/ninja.sh" <<'EOF'
seen() {
  i=0
  until grep -qE -- "$1" "$watched"; do
    i=$((i + 1))
    if [ "$i" -gt 1200 ]; then echo "never shown: $1" >&2; exit 9; fi
    sleep 0.05
  done
}
watched=$1
for k in 1 2 3; do
  echo "[$k/3] Building CXX object part$k.o"
  echo "warning: a line of the compiler's"
  seen "\[$k/3\]"
done
# Silent for a while: the line still changes, its time going on.
seen "\[3/3\], [1-9][0-9]*s so far"
EOF

# On a terminal: one line, written over, under script(1)'s terminal.
cat >"$tmp/on_terminal.sh" <<EOF
. "$here/../start-steps.sh"
run_step "$tmp/tty.log" "building the server" sh "$tmp/ninja.sh" "$tmp/terminal"
EOF
status=0
script -qfec "bash $tmp/on_terminal.sh" "$tmp/terminal" >/dev/null 2>&1 || status=$?
check "a step on a terminal" [ "$status" = 0 ]
sed -n 2,3p "$tmp/terminal" | tr '\r\033' '|~' >"$tmp/shown"
check "its line shows the count" grep -qE '\|Kovira: building the server \[2/3\], [0-9]+s so far~\[K\|' "$tmp/shown"
check "and then the time going on" grep -qE '\[3/3\], [1-9][0-9]*s so far~\[K' "$tmp/shown"
check "the line is written over, on one line" [ "$(sed -n 2p "$tmp/terminal" | grep -c 'so far')" = 1 ]
check "its last is the step's time" grep -qE '~\[KKovira: building the server: done in [0-9]+s\|$' "$tmp/shown"
check "the build's lines stay in the log" lacks "$tmp/terminal" "Building CXX object"
check "the log has them" holds "$tmp/tty.log" "[3/3] Building CXX object part3.o"

# Ctrl+C on the terminal ends the step and the script, below the step's line.
cat >"$tmp/interrupted.sh" <<EOF
. "$here/../start-steps.sh"
run_step "$tmp/tty.log" "building the server" sh -c 'echo \$\$ >"$tmp/step.pid"; exec sleep 600'
echo "went on after Ctrl+C"
EOF
# Ctrl+C typed once the step runs and its line shows; the typing goes on until the
# step has ended, as the end of script(1)'s input would end its terminal.
status=0
(
  until_true eval '[ -s "$tmp/step.pid" ] && grep -q "so far" "$tmp/interrupted"'
  printf '\003'
  until_true ended "$(cat "$tmp/step.pid")" || kill "$(cat "$tmp/step.pid")"
) | script -qfec "bash $tmp/interrupted.sh" "$tmp/interrupted" >/dev/null 2>&1 || status=$?
check "Ctrl+C ends the script as SIGINT does" [ "$status" = 130 ]
check "and the step" until_true ended "$(cat "$tmp/step.pid")"
check "the script goes no further" lacks "$tmp/interrupted" "went on"
check "the terminal's next line starts below the step's" \
  grep -qE 'so far.\[K\^C'$'\r''$' "$tmp/interrupted"

# Elsewhere: a line now and then (every second here, for the test), each a line of its own.
status=0
(
  step_line_seconds_other=1
  # The fake build watches what the step writes.
  # shellcheck disable=SC2094
  run_step "$log" "building the server" sh "$tmp/ninja.sh" "$tmp/plain" >"$tmp/plain"
) || status=$?
check "a step without a terminal" [ "$status" = 0 ]
check "says first that it runs" [ "$(head -n 1 "$tmp/plain")" = "Kovira: building the server..." ]
check "then how far it is" grep -qE '^Kovira: building the server \[2/3\], [0-9]+s so far$' "$tmp/plain"
check "then that it is done" grep -qE '^Kovira: building the server: done in [0-9]+s$' "$tmp/plain"
check "and writes nothing over" lacks "$tmp/plain" $'\r'

# The count is the step's own, the last it wrote.
printf '\n== an earlier step\n[7/9] old\n' >"$tmp/count.log"
from=$(($(wc -c <"$tmp/count.log") + 1))
check "no count before the step writes one" [ -z "$(step_count "$tmp/count.log" "$from")" ]
printf '[1/5] a\n  [2/5] quoted\n[3/5] c\nwarning [4/5]\n' >>"$tmp/count.log"
check "the step's last count" [ "$(step_count "$tmp/count.log" "$from")" = "[3/5]" ]
check "times as the line shows them" [ "$(duration 7) $(duration 65) $(duration 3600)" = "7s 1m05s 60m00s" ]

# The wait for the server: a listener that answers only once told to.
cat >"$tmp/server.py" <<'EOF'
import http.server, os, socket, sys, time
go = sys.argv[1]
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while not os.path.exists(go):
    time.sleep(0.05)
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        code = 200 if self.path == "/healthcheck" else 500
        self.send_response(code)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(("127.0.0.1", 0), H, bind_and_activate=False)
srv.socket = s
s.listen()
srv.serve_forever()
EOF
python3 "$tmp/server.py" "$tmp/go" >"$tmp/port" &
server=$!
pids+=("$server")
for _ in $(seq 600); do [ -s "$tmp/port" ] && break; sleep 0.1; done
port=$(head -n 1 "$tmp/port")
# Bound but not listening yet: no port; listening: its port.
check "a socket bound alone is no listening port" eval '! listening_port "$server"'
# Refused until the listener is told to go on: the wait goes on to its limit.
status=0
wait_until_answering "$server" "http://127.0.0.1:$port/healthcheck" 1 || status=$?
check "a refused connection is not an answer" [ "$status" = 2 ]
touch "$tmp/go"
status=0
wait_until_answering "$server" "http://127.0.0.1:$port/healthcheck" 600 || status=$?
check "the wait ends once the server answers" [ "$status" = 0 ]
check "the port it listens on" [ "$(listening_port "$server")" = "$port" ]
check "and none of a process without sockets" eval '! listening_port "$$"'

# An answer that is no success does not end the wait; the limit does.
status=0
wait_until_answering "$server" "http://127.0.0.1:$port/other" 1 || status=$?
check "an error status is not an answer" [ "$status" = 2 ]

# A server that ends before it answers.
sh -c 'exit 1' &
gone=$!
wait "$gone"
status=0
wait_until_answering "$gone" "http://127.0.0.1:$port/healthcheck" 600 || status=$?
check "a server that has ended is not waited for" [ "$status" = 1 ]

checks_done
