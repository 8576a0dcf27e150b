#!/usr/bin/env bash
# Builds a release build and starts the local server, kovira-server, on port 22280.
#
#   ./run.sh                              # console at http://localhost:22280/
#   ./run.sh -- --localnet --port 8080    # the server's own options after --
#   KOVIRA_STAND_IN_CLOUD=1 ./run.sh      # also a stand-in cloud on loopback
#
# The data (song database, install marker) lives in $XDG_DATA_HOME/kovira, or
# ~/.local/share/kovira, which is also the server's working folder; the try-out with
# the stand-in cloud keeps its own in kovira-try-out beside it. A line on the terminal
# follows each step of the installs and the build, whose full output goes to
# build/run.log; the addresses are printed once the server answers (with port 0, at
# the port the server bound). When the port answers already (a Kovira running, or
# another program), it says whose it is and ends with status 1. One start at a time
# per checkout: while another start here installs, builds or waits for its server to
# answer, or a build that a killed start left runs on, it says so and ends with status
# 1. The script becomes the server: Ctrl+C or a SIGTERM to it stops the server, and
# the server's exit status is the script's.
#
# For its tests, KOVIRA_RUN_BUILT=DIR skips the installs and the build and takes the
# programs from the build folder DIR.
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
    -p?*) port="${a#-p}" ;;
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

# Nothing is built or started beside a server that answers already.
if [ "$port" != 0 ]; then check_port_free "$probe" "$host" "$port" || exit 1; fi

try_out=0
if [ "${KOVIRA_STAND_IN_CLOUD:-}" = 1 ]; then try_out=1; fi
# The try-out's sign-in, library and certificates stay in a folder of its own.
data="${XDG_DATA_HOME:-$HOME/.local/share}/kovira"
if [ "$try_out" = 1 ]; then data="$data-try-out"; fi

built="${KOVIRA_RUN_BUILT:-}"
if [ -z "$built" ]; then
  built="$root/build/release"
  mkdir -p build
  # One start at a time here: this one holds the build folder's lock through the
  # installs and the build until its server answers, and the steps that write into
  # the checkout hold it with it, so that a build this start leaves running when it is
  # killed keeps it until the build ends; a start beside either ends at once.
  hold_start_lock "$root/build/run.lock" || exit 1
  log="$root/build/run.log"
  : >"$log"
  echo "Kovira: installing what is missing and building the server; the first time this takes several minutes."
  echo "  Its full output goes to $log; the console's address follows once the server answers."
  # The installs' password prompt comes first, before a step's line could write over it.
  if [ "$(id -u)" != 0 ] && command -v sudo >/dev/null 2>&1 && ! ./scripts/install-deps.sh --check; then
    echo "Kovira: installing the Debian packages needs sudo."
    sudo -v || exit
  fi
  # The installs write nothing here, and a package's service they start may live on.
  step_frees_lock=1 run_step "$log" "installing the Debian packages" ./scripts/install-deps.sh || exit
  # The pages (installs their locked npm packages when missing), without npm's notices.
  run_step "$log" "building the pages" env npm_config_loglevel=error npm_config_update_notifier=false \
    scripts/build-web.sh || exit
  targets=(kovira-server)
  if [ "$try_out" = 1 ]; then targets+=(kovira-stand-in-cloud); fi
  run_step "$log" "configuring the build" \
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVIRA_TESTS=OFF || exit
  # Ninja's count of its steps in each of its lines, as the step's line shows it.
  run_step "$log" "building the server" env NINJA_STATUS='[%f/%t] ' \
    cmake --build build/release --target "${targets[@]}" || exit
  # A server may have started on the port during the build.
  if [ "$port" != 0 ]; then check_port_free "$probe" "$host" "$port" || exit 1; fi
fi
server="$built/localserver/app/kovira-server"
mkdir -p "$data"
chmod 700 "$data"

cloud_pid=""
if [ "$try_out" = 1 ]; then
  # The stand-in cloud: its certificates in a folder of the data folder, its address
  # and trust root handed to the server through the environment it prints. It plays a
  # session of its own, and its account page's sign-in goes to this server. In a
  # session of its own, so that Ctrl+C reaches the server alone. It ends once this
  # process, which becomes the server, has ended, however that ends.
  mkdir -p "$data/stand-in"
  out="$data/stand-in/out.txt"
  setsid "$built/localserver/cloud/tools/kovira-stand-in-cloud" --cert-dir "$data/stand-in" \
    --session --console "http://localhost:$port/" --exit-with "$$" >"$out" 2>&1 </dev/null 9>&- &
  cloud_pid=$!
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

# Says where things are once the server answers. Detached from this shell, which
# becomes the server below; the start's lock is its alone from then on, until the
# server answers or has ended.
announce() {
  # Ctrl+C and a closed terminal are the server's to act on.
  trap '' INT QUIT HUP
  local waited=0
  # Port 0: the port the system chose, once the server has bound it.
  if [ "$port" = 0 ]; then
    port=$(poll_until "$$" 300 listening_port "$$") || waited=$?
  fi
  if [ "$waited" = 0 ]; then
    wait_until_answering "$$" "http://$probe:$port/healthcheck" 300 || waited=$?
  fi
  exec 9>&-
  if [ "$waited" = 2 ]; then
    echo "Kovira: the server has not answered${port:+ at http://$probe:$port/} in 5 minutes; see its messages above." >&2
  elif [ "$waited" = 0 ]; then
    # Together, in one block below the server's first log lines.
    local lines=("Kovira is ready."
      "Kovira host console: http://$host:$port/   player page: http://$host:$port/player"
      "Kovira data folder: $data")
    if [ "$try_out" = 1 ]; then
      lines+=("  The try-out's own, apart from the real one; remove it to start the try-out afresh.")
    fi
    if [ "$localnet" = 1 ]; then
      lines+=("On this network: http://$(hostname -I 2>/dev/null | awk '{print $1}'):$port/ (log in with the local passcode)")
    fi
    if [ -n "$cloud_pid" ]; then
      lines+=("Stand-in cloud: $KOVIRA_API_BASE (its web site's pages: $KOVIRA_SITE_BASE)"
        "  Sign in from the console's Settings, Account; then Connect under Cloud Connection."
        "  Its session's join code: $(sed -n 's/^stand-in session join code: //p' "$out")")
    fi
    printf '%s\n' "${lines[@]}"
  fi
}
( announce & )

cd "$data"
exec "$server" "$@" 9>&-
