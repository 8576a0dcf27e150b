#!/usr/bin/env bash
# ./run.sh itself, with the programs of a test build (its first argument) in place of
# its installs and build: a port that answers already (another program, or a Kovira
# server running), the try-out's data folder beside the real one, and the stand-in
# cloud ending with the server when the whole process group gets SIGTERM.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
built=$(cd "$1" && pwd -P)
for program in localserver/app/kovira-server localserver/cloud/tools/kovira-stand-in-cloud; do
  if [ ! -x "$built/$program" ]; then
    echo "no $built/$program: build it first"
    exit 1
  fi
done

# shellcheck source=scripts/tests/checks.sh
. "$here/checks.sh"
absent() { [ ! -e "$1" ]; }
# process_with PROGRAM TEXT: the id of a process of PROGRAM whose command line holds TEXT.
process_with() {
  local d
  for d in /proc/[0-9]*; do
    if [ "$(readlink "$d/exe" 2>/dev/null)" = "$1" ] && tr '\0' ' ' <"$d/cmdline" | grep -qF -- "$2"; then
      echo "${d#/proc/}"
      return
    fi
  done
}

export XDG_DATA_HOME="$tmp/data"
export KOVIRA_RUN_BUILT="$built"
mkdir -p "$XDG_DATA_HOME"
unset KOVIRA_STAND_IN_CLOUD

# Listeners that print their port: "http" answers every request with a page of its
# own, "tcp" accepts and closes at once, "hold" only keeps the port bound (not
# listening, with address reuse, as the server binds) so that no one else takes it.
cat >"$tmp/listener.py" <<'EOF'
import http.server, socket, sys, time
kind = sys.argv[1]
if kind == "http":
    class H(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b'{"name": "another program"}'
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        def log_message(self, *a):
            pass
    srv = http.server.HTTPServer(("127.0.0.1", 0), H)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 0))
print(s.getsockname()[1], flush=True)
if kind == "hold":
    while True:
        time.sleep(60)
s.listen()
while True:
    c, _ = s.accept()
    c.close()
EOF
# listener KIND: starts one; its port in $port.
listener() {
  python3 "$tmp/listener.py" "$1" >"$tmp/$1.port" &
  pids+=($!)
  until_true test -s "$tmp/$1.port"
  port=$(head -n 1 "$tmp/$1.port")
}

# run_in NAME COMMAND...: runs it, its status in $status, its output in $tmp/NAME.out
# and $tmp/NAME.err.
run_in() {
  local name=$1
  shift
  status=0
  "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null || status=$?
}
# run_sh NAME ARGS...: ./run.sh with ARGS, as run_in.
run_sh() { run_in "$1" "$repo/run.sh" "${@:2}"; }

# Another program on the port, however the port is given.
listener http
http_port=$port
listener tcp
tcp_port=$port
for args in "-- --port $http_port" "-- --port=$http_port" "-- -p $http_port" "-- -p$http_port" \
  "--port $http_port" "-- --localnet --port $http_port" "-- --port $tcp_port"; do
  taken=${args##*[ =p]}
  # shellcheck disable=SC2086
  run_sh other $args
  check "another program: run.sh $args fails" [ "$status" = 1 ]
  check "and says so" holds "$tmp/other.err" \
    "Kovira: another program listens on $taken; start with \`./run.sh -- --port N\`"
  check "and starts no server" absent "$XDG_DATA_HOME/kovira"
done

# A Kovira server answering already, in a folder of its own.
mkdir -p "$tmp/running"
(cd "$tmp/running" && exec "$built/localserver/app/kovira-server" --port 0) >"$tmp/running.out" 2>&1 &
pids+=($!)
until_true holds "$tmp/running.out" "listening on port"
ours=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$tmp/running.out" | head -n 1)
until_true curl -fsS -o /dev/null "http://127.0.0.1:$ours/healthcheck"
run_sh ours -- --port "$ours"
check "a Kovira running: run.sh fails" [ "$status" = 1 ]
check "and names its console" holds "$tmp/ours.err" \
  "Kovira already runs here; its console is at http://localhost:$ours/"
check "and starts no server" absent "$XDG_DATA_HOME/kovira"
run_sh ours -- --address 127.0.0.1 --port "$ours"
check "at the address it was given" holds "$tmp/ours.err" "its console is at http://127.0.0.1:$ours/"
KOVIRA_STAND_IN_CLOUD=1 run_sh ours_try_out -- --port "$ours"
check "nor a try-out beside it" [ "$status" = 1 ]
check "which makes no data folder" absent "$XDG_DATA_HOME/kovira-try-out"

# launch NAME ARGS...: ./run.sh ARGS in a process group of its own (as a supervisor
# starts it); its id (the server's, and the group's) in $started.
launch() {
  local name=$1
  shift
  setsid "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null &
  started=$!
  groups+=("$started")
}
# start NAME ARGS...: launches it, until it says it is ready.
start() {
  launch "$@"
  until_true holds "$tmp/$1.out" "Kovira is ready." || { cat "$tmp/$1.out" "$tmp/$1.err"; return 1; }
}
# stop ID: SIGTERM to its whole group; its exit status in $status.
stop() {
  kill -TERM -- "-$1"
  status=0
  wait "$1" || status=$?
}

listener hold
free=$port

# The try-out: its data apart; the stand-in ends with the server.
check "the try-out starts" start try_out env KOVIRA_STAND_IN_CLOUD=1 "$repo/run.sh" -- --port "$free"
try_out="$XDG_DATA_HOME/kovira-try-out"
check "it names its own data folder" holds "$tmp/try_out.out" "Kovira data folder: $try_out"
check "which holds its database" until_true test -e "$try_out/zdevdb-4"
check "and the stand-in's certificates" test -e "$try_out/stand-in/ca.pem"
check "and the real one is not made" absent "$XDG_DATA_HOME/kovira"
cloud=$(process_with "$built/localserver/cloud/tools/kovira-stand-in-cloud" "--cert-dir $try_out/stand-in ")
check "the stand-in runs" [ -n "$cloud" ]
pids+=("${cloud:-}")
check "in a session of its own, which Ctrl+C does not reach" \
  [ "$(stat_field "${cloud:-0}" 4)" = "${cloud:-}" ]
stop "$started"
check "SIGTERM to the group stops the try-out with status 0" [ "$status" = 0 ]
check "and the stand-in ends with it" until_true ended "${cloud:-0}"

# A plain start afterwards keeps to the real data folder.
check "a plain start after it" start plain "$repo/run.sh" -- --port "$free"
check "names the real data folder" holds "$tmp/plain.out" "Kovira data folder: $XDG_DATA_HOME/kovira"
check "with a database of its own" until_true test -e "$XDG_DATA_HOME/kovira/zdevdb-4"
check "and no stand-in" test ! -e "$XDG_DATA_HOME/kovira/stand-in"
stop "$started"
check "and stops with status 0" [ "$status" = 0 ]

# Port 0: the ready block names the port the server bound.
check "a start on port 0" start any_port "$repo/run.sh" -- --port 0
bound=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$tmp/any_port.err" | head -n 1)
check "the server names the port it bound" [ "${bound:-0}" != 0 ]
check "and the ready block names it" holds "$tmp/any_port.out" \
  "Kovira host console: http://localhost:$bound/   player page: http://localhost:$bound/player"
stop "$started"
check "and it stops with status 0" [ "$status" = 0 ]

# Starts that install and build, in a checkout of the script alone whose steps are
# stand-ins: the installs wait until told to go on (for up to two minutes), the build
# puts this build's server in place.
checkout="$tmp/checkout"
mkdir -p "$checkout/scripts" "$tmp/bin"
cp "$repo/run.sh" "$repo/CMakeLists.txt" "$checkout/"
cp "$repo/scripts/start-steps.sh" "$checkout/scripts/"
cat >"$checkout/scripts/install-deps.sh" <<EOF
#!/bin/sh
if [ "\${1:-}" = --check ]; then exit 0; fi
echo "installing for the start \$PPID"
echo "\$PPID" >>"$tmp/installs"
i=0
until [ -e "$tmp/go" ]; do
  i=\$((i + 1))
  if [ "\$i" -gt 1200 ]; then echo "never told to go on"; exit 1; fi
  sleep 0.1
done
EOF
printf '#!/bin/sh\n' >"$checkout/scripts/build-web.sh"
# While $tmp/hold-build exists the build names itself in $tmp/build.pid and waits
# (for up to two minutes). With $tmp/silent-server it puts that in the server's place.
cat >"$tmp/bin/cmake" <<EOF
#!/bin/sh
if [ "\$1" = --build ]; then
  if [ -e "$tmp/hold-build" ]; then
    echo "\$\$" >"$tmp/build.pid"
    i=0
    while [ -e "$tmp/hold-build" ] && [ "\$i" -lt 1200 ]; do i=\$((i + 1)); sleep 0.1; done
  fi
  server="$built/localserver/app/kovira-server"
  if [ -e "$tmp/silent-server" ]; then server="$tmp/silent-server"; fi
  mkdir -p build/release/localserver/app
  ln -sfn "\$server" build/release/localserver/app/kovira-server
fi
EOF
# That checkout's ./run.sh, which installs and builds.
built_here="$tmp/built-here"
cat >"$built_here" <<EOF
#!/bin/sh
exec env -u KOVIRA_RUN_BUILT PATH="$tmp/bin:\$PATH" "$checkout/run.sh" "\$@"
EOF
chmod +x "$checkout/scripts/"*.sh "$tmp/bin/cmake" "$built_here"
: >"$tmp/installs"
installs() { [ "$(wc -l <"$tmp/installs")" = "$1" ]; }
log="$checkout/build/run.log"

# A second start while the first installs: it ends at once and touches nothing.
launch first "$built_here" -- --port "$free"
first=$started
check "a start that installs" until_true installs 1
cp "$log" "$tmp/first.log"
# (Within two minutes: a start that went on would serve until stopped.)
run_in second timeout 120 "$built_here" -- --port "$free"
check "a second start beside it fails" [ "$status" = 1 ]
check "saying that the first is under way, with its id" holds "$tmp/second.err" \
  "Kovira: another start is under way here (pid $first)"
check "it installs nothing" installs 1
check "nor builds" absent "$checkout/build/release"
check "and leaves the first's log as it was" cmp -s "$log" "$tmp/first.log"
touch "$tmp/go"
check "the first goes on to serve" until_true holds "$tmp/first.out" "Kovira is ready."
check "on its port" curl -fsS -o /dev/null "http://127.0.0.1:$free/healthcheck"
check "its log holds its installs" holds "$log" "installing for the start $first"
# Once it serves, a start beside it meets the port's rule, as before.
run_in third timeout 120 "$built_here" -- --port "$free"
check "a start once it serves fails" [ "$status" = 1 ]
check "saying that Kovira runs" holds "$tmp/third.err" \
  "Kovira already runs here; its console is at http://localhost:$free/"
stop "$first"
check "the first stops with status 0" [ "$status" = 0 ]

# A start killed while it installs holds the checkout no longer, though its installs go on.
rm "$tmp/go"
launch killed "$built_here" -- --port "$free"
check "a start that will be killed installs" until_true installs 2
kill -KILL "$started"
wait "$started" 2>/dev/null
touch "$tmp/go"
check "a start after it" start after_killed "$built_here" -- --port "$free"
check "installs and serves" installs 3
stop "$started"

# A start killed during its build: the build runs on and keeps the checkout, which a
# start beside it says, building nothing; once the build has ended, the next start serves.
touch "$tmp/hold-build"
launch killed_build "$built_here" -- --port "$free"
check "a start that will be killed builds" until_true test -s "$tmp/build.pid"
build=$(cat "$tmp/build.pid")
kill -KILL "$started"
wait "$started" 2>/dev/null
run_in beside_build timeout 120 "$built_here" -- --port "$free"
check "a start beside the build fails" [ "$status" = 1 ]
check "naming the build that runs on" holds "$tmp/beside_build.err" \
  "Kovira: a start here has ended, but its step \"building the server\" still runs (pid $build); wait until it ends, or stop it"
check "it installs nothing" installs 4
rm "$tmp/hold-build"
check "the build ends" until_true ended "$build"
check "a start after it" start after_build "$built_here" -- --port "$free"
check "installs and serves" installs 5
stop "$started"

# While a start waits for its server to answer (one that never does here), a start
# beside it says that the first is under way.
printf '#!/bin/sh\nexec sleep 600\n' >"$tmp/silent-server"
chmod +x "$tmp/silent-server"
launch waiting "$built_here" -- --port "$free"
waiting=$started
check "a start whose server does not answer builds it" until_true holds "$log" "== building the server"
runs_program() { [ "$(readlink "/proc/$1/exe")" = "$2" ]; }
check "and waits for it" until_true runs_program "$waiting" "$(readlink -f "$(command -v sleep)")"
run_in beside_waiting timeout 120 "$built_here" -- --port "$free"
check "a start beside it fails" [ "$status" = 1 ]
check "saying that the first is under way" holds "$tmp/beside_waiting.err" \
  "Kovira: another start is under way here (pid $waiting)"
stop "$waiting"
rm "$tmp/silent-server"

# A lock that is a folder is said to be one.
rm "$checkout/build/run.lock"
mkdir "$checkout/build/run.lock"
run_in folder_lock timeout 120 "$built_here" -- --port "$free"
check "a start whose lock is a folder fails" [ "$status" = 1 ]
check "saying so" holds "$tmp/folder_lock.err" \
  "Kovira: the start's lock $checkout/build/run.lock cannot be opened (Is a directory)"
check "and installs nothing" installs 6

# A port that is no number is the server's to refuse, not another program's.
run_sh bad -- --port 22x
check "a port that is no number" [ "$status" = 2 ]
check "is refused by the server" holds "$tmp/bad.err" "expected a number from 0 to 65535: 22x"
check "and not taken for another program's" lacks "$tmp/bad.err" "another program"

checks_done
