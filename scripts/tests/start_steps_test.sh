#!/usr/bin/env bash
# The steps' commands are sh scripts of their own, in single quotes.
# shellcheck disable=SC2016
# The start script's steps: what reaches the terminal and the log, the statuses, and
# the wait for the server, against a real HTTP listener on loopback.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/start-steps.sh
. "$here/../start-steps.sh"

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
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

log="$tmp/run.log"

# A step that succeeds: its output, both streams, goes to the log alone.
status=0
run_step "$log" "building the pages" sh -c 'echo built-out; echo npm-warn >&2' >"$tmp/out" 2>"$tmp/err" || status=$?
check "a passing step's status" [ "$status" = 0 ]
check "a passing step says nothing on standard output" empty "$tmp/out"
check "a passing step says nothing on standard error" empty "$tmp/err"
check "a passing step's output is logged" holds "$log" built-out
check "a passing step's errors are logged" holds "$log" npm-warn

# A step that fails: its status, the step and the log named, the log's last lines shown.
status=0
run_step "$log" "building the server" sh -c 'for i in $(seq 1 100); do echo "line $i"; done; echo "CMake Error: broken" >&2; exit 3' \
  >"$tmp/out" 2>"$tmp/err" || status=$?
check "a failing step's status" [ "$status" = 3 ]
check "a failing step says nothing on standard output" empty "$tmp/out"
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
# Refused until the listener is told to go on: the wait goes on to its limit.
status=0
wait_until_answering "$server" "http://127.0.0.1:$port/healthcheck" 1 || status=$?
check "a refused connection is not an answer" [ "$status" = 2 ]
touch "$tmp/go"
status=0
wait_until_answering "$server" "http://127.0.0.1:$port/healthcheck" 600 || status=$?
check "the wait ends once the server answers" [ "$status" = 0 ]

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

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
