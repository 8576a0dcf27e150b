#!/usr/bin/env bash
# Builds a release build and starts the local server, kovira-server, on port 22280.
#
#   ./run.sh                              # console at http://localhost:22280/
#   ./run.sh -- --localnet --port 8080    # the server's own options after --
#   KOVIRA_STAND_IN_CLOUD=1 ./run.sh      # also a stand-in cloud on loopback
#
# The data (song database, install marker) lives in $XDG_DATA_HOME/kovira, or
# ~/.local/share/kovira, which is also the server's working folder. The output of
# the installs and the build goes to build/run.log; the addresses are printed once
# the server answers. The script becomes the server: Ctrl+C or a SIGTERM to it stops
# the server, and the server's exit status is the script's.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
# shellcheck source=scripts/start-steps.sh
. scripts/start-steps.sh
if [ "${1:-}" = "--" ]; then shift; fi

port=22280
address=""
localnet=0
own_version=0
prev=""
for a in "$@"; do
  case "$prev" in -p|--port) port="$a" ;; -a|--address) address="$a" ;; esac
  case "$a" in
    --port=*) port="${a#--port=}" ;;
    --address=*) address="${a#--address=}" ;;
    -l|--localnet) localnet=1 ;;
    --version|--version=*) own_version=1 ;;
  esac
  prev="$a"
done
# The server reports the package's version (the project's, in CMakeLists.txt) unless told another.
if [ "$own_version" = 0 ]; then
  version=$(sed -n 's/^project(kovira VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
  set -- --version "$version" "$@"
fi
# Where this machine reaches the server, and the host name the console is opened at.
host=localhost
probe=127.0.0.1
if [ "$localnet" = 0 ] && [ -n "$address" ]; then
  case "$address" in
    0.0.0.0) ;;
    ::|'[::]') probe='[::1]' ;;
    *:*) host="[${address#[}"; host="${host%]}]"; probe="$host" ;;
    *) host="$address"; probe="$address" ;;
  esac
fi

data="${XDG_DATA_HOME:-$HOME/.local/share}/kovira"
mkdir -p "$data" build
chmod 700 "$data"
log="$root/build/run.log"
: >"$log"

echo "Kovira: installing what is missing and building the server; the first time this takes several minutes."
echo "  Its progress goes to $log; the console's address follows once the server answers."
run_step "$log" "installing the Debian packages" ./scripts/install-deps.sh || exit
# The pages (installs their locked npm packages when missing), without npm's notices.
run_step "$log" "building the pages" env npm_config_loglevel=error npm_config_update_notifier=false \
  scripts/build-web.sh || exit
targets=(kovira-server)
if [ "${KOVIRA_STAND_IN_CLOUD:-}" = 1 ]; then targets+=(kovira-stand-in-cloud); fi
run_step "$log" "configuring the build" \
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVIRA_TESTS=OFF || exit
run_step "$log" "building the server" cmake --build build/release --target "${targets[@]}" || exit
server="$root/build/release/localserver/app/kovira-server"

cloud_pid=""
if [ "${KOVIRA_STAND_IN_CLOUD:-}" = 1 ]; then
  # The stand-in cloud: its certificates in a folder of the data folder, its address
  # and trust root handed to the server through the environment it prints. It plays a
  # session of its own, and its account page's sign-in goes to this server. In a
  # session of its own, so that Ctrl+C reaches the server alone; it is stopped once
  # the server has ended.
  mkdir -p "$data/stand-in"
  out="$data/stand-in/out.txt"
  setsid "$root/build/release/localserver/cloud/tools/kovira-stand-in-cloud" --cert-dir "$data/stand-in" \
    --session --console "http://localhost:$port/" >"$out" 2>&1 </dev/null &
  cloud_pid=$!
  trap 'kill "$cloud_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 600); do
    if grep -q '^export KOVIRA_RELAY_BASE=' "$out" 2>/dev/null || ! kill -0 "$cloud_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if ! grep -q '^export KOVIRA_RELAY_BASE=' "$out" 2>/dev/null; then
    echo "Kovira: the stand-in cloud did not start. Its output is in $out; the last lines:" >&2
    tail -n 30 "$out" | sed 's/^/  /' >&2
    exit 1
  fi
  # shellcheck disable=SC1090
  source <(grep '^export ' "$out")
fi

# Says where things are once the server answers; stops the stand-in once the server
# has ended. Detached from this shell, which becomes the server below.
announce() {
  # Ctrl+C and a closed terminal are the server's to act on.
  trap '' INT QUIT HUP
  if [ "$port" = 0 ]; then
    echo "Kovira: the server chose a free port; its line \"listening on port\" names it."
  else
    local waited=0
    wait_until_answering "$$" "http://$probe:$port/healthcheck" 300 || waited=$?
    if [ "$waited" = 2 ]; then
      echo "Kovira: the server has not answered at http://$probe:$port/ in 5 minutes; see its messages above." >&2
    elif [ "$waited" = 0 ]; then
      # Together, in one block below the server's first log lines.
      local lines=("Kovira is ready."
        "Kovira host console: http://$host:$port/   player page: http://$host:$port/player"
        "Kovira data folder: $data")
      if [ "$localnet" = 1 ]; then
        lines+=("On this network: http://$(hostname -I 2>/dev/null | awk '{print $1}'):$port/ (log in with the local passcode)")
      fi
      if [ -n "$cloud_pid" ]; then
        lines+=("Stand-in cloud: $KOVIRA_API_BASE (its web site's pages: $KOVIRA_SITE_BASE)"
          "  Sign in from the console's Settings, Account; then Connect under Cloud Connection."
          "  Its session's join code: $(sed -n 's/^stand-in session join code: //p' "$data/stand-in/out.txt")")
      fi
      printf '%s\n' "${lines[@]}"
    fi
  fi
  if [ -n "$cloud_pid" ]; then
    while kill -0 "$$" 2>/dev/null; do sleep 0.5; done
    kill "$cloud_pid" 2>/dev/null || true
  fi
}
# Before the server runs, an answer can only come from another one (a Kovira already
# running), which the server cannot listen beside: it says so itself, and this says
# nothing of being ready.
if [ "$port" != 0 ] && curl -fsS -o /dev/null --max-time 5 "http://$probe:$port/healthcheck" 2>/dev/null; then
  echo "Kovira: another server already answers at http://$host:$port/ (is Kovira running already?)." >&2
  if [ -n "$cloud_pid" ]; then kill "$cloud_pid" 2>/dev/null || true; fi
else
  ( announce & )
fi

trap - EXIT
cd "$data"
exec "$server" "$@"
