#!/usr/bin/env bash
# Builds a release build and starts the local server, kovira-server, on port 22280.
#
#   ./run.sh                              # console at http://localhost:22280/
#   ./run.sh -- --localnet --port 8080    # the server's own options after --
#   KOVIRA_STAND_IN_CLOUD=1 ./run.sh      # also a stand-in cloud on loopback
#
# The data (song database, install marker) lives in $XDG_DATA_HOME/kovira, or
# ~/.local/share/kovira, which is also the server's working folder.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
if [ "${1:-}" = "--" ]; then shift; fi

port=22280
localnet=0
own_version=0
prev=""
for a in "$@"; do
  case "$prev" in -p|--port) port="$a" ;; esac
  case "$a" in --port=*) port="${a#--port=}" ;; -l|--localnet) localnet=1 ;; --version|--version=*) own_version=1 ;; esac
  prev="$a"
done
# The server reports the package's version (the project's, in CMakeLists.txt) unless told another.
if [ "$own_version" = 0 ]; then
  version=$(sed -n 's/^project(kovira VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
  set -- --version "$version" "$@"
fi

data="${XDG_DATA_HOME:-$HOME/.local/share}/kovira"
mkdir -p "$data"
chmod 700 "$data"
echo "Kovira host console: http://localhost:$port/   player page: http://localhost:$port/player"
echo "Kovira data folder: $data"
if [ "$localnet" = 1 ]; then
  echo "On this network: http://$(hostname -I 2>/dev/null | awk '{print $1}'):$port/ (log in with the local passcode)"
fi

./scripts/install-deps.sh >/dev/null
# The pages (installs their locked npm packages when missing).
scripts/build-web.sh >/dev/null
targets=(kovira-server)
if [ "${KOVIRA_STAND_IN_CLOUD:-}" = 1 ]; then targets+=(kovira-stand-in-cloud); fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVIRA_TESTS=OFF >/dev/null
cmake --build build/release --target "${targets[@]}"
server="$root/build/release/localserver/app/kovira-server"

if [ "${KOVIRA_STAND_IN_CLOUD:-}" != 1 ]; then
  cd "$data"
  exec "$server" "$@"
fi

# The stand-in cloud: its certificates in a folder of the data folder, its address
# and trust root handed to the server through the environment it prints. It plays a
# session of its own, and its account page's sign-in goes to this server.
mkdir -p "$data/stand-in"
"$root/build/release/localserver/cloud/tools/kovira-stand-in-cloud" --cert-dir "$data/stand-in" \
  --session --console "http://localhost:$port/" >"$data/stand-in/out.txt" 2>&1 &
cloud_pid=$!
trap 'kill "$cloud_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^export KOVIRA_RELAY_BASE=' "$data/stand-in/out.txt" 2>/dev/null && break
  sleep 0.1
done
# shellcheck disable=SC1090
source <(grep '^export ' "$data/stand-in/out.txt")
echo "Stand-in cloud: $KOVIRA_API_BASE (its web site's pages: $KOVIRA_SITE_BASE)"
echo "  Sign in from the console's Settings, Account; then Connect under Cloud Connection."
sed -n 's/^stand-in session join code: /  Its session'"'"'s join code: /p' "$data/stand-in/out.txt"
cd "$data"
"$server" "$@" &
server_pid=$!
trap 'kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" || true; kill "$cloud_pid" 2>/dev/null || true' EXIT INT TERM
wait "$server_pid"
