#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test.
#
# Most of the tests wait (on sockets, timers, child processes and browsers) more than
# they compute, so the lanes overlap: the pages' own checks run while the C++ builds,
# and the pages' tests against the built programs (in Chromium, and in WebKit) run while
# the test programs build, beside CTest and each other. The lanes that run
# in the background write to a log under build/test/lanes/, shown when they end.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# The pages first: the server embeds them and the browser tests load them.
scripts/build-web.sh
export KOVIRA_WEB_BUILT=1
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DKOVIRA_SANITIZE=ON >/dev/null
lanes=build/test/lanes
rm -rf "$lanes" && mkdir -p "$lanes"
declare -A pids=()
trap 'for p in "${pids[@]}"; do kill -- -"$p" 2>/dev/null || true; done' EXIT

# lane <name> <command...>: runs the command in the background, in a session of its own
# (so that an early end stops its browsers and servers too), its output in the lane's log.
lane() {
  local name=$1; shift
  setsid "$@" >"$lanes/$name.log" 2>&1 &
  pids[$name]=$!
}
# finish <name>: waits for the lane, shows its log and says how it ended.
failed=()
finish() {
  local name=$1 status=0
  wait "${pids[$name]}" || status=$?
  unset "pids[$name]"
  echo "=== $name"
  cat "$lanes/$name.log"
  if [ $status != 0 ]; then
    echo "=== $name FAILED (status $status)"
    failed+=("$name")
  fi
}

have_web=0
[ -x scripts/test-web.sh ] && have_web=1
[ $have_web = 1 ] && lane web-pages scripts/test-web.sh pages
# One compile per core: the units are large (1 to 2 GB each, most of it code generation),
# and more of them than cores share the caches and take longer in all. The programs that
# the pages' other lanes drive come first: those lanes run while the test programs build.
if [ $have_web = 1 ]; then
  cmake --build build/test -j"$(nproc)" --target kovira-server kovira kovira-stand-in-cloud
  lane web-server scripts/test-web.sh server
  lane web-webkit scripts/test-web.sh webkit
fi
cmake --build build/test -j"$(nproc)"
# Twice as many tests as cores: many of them spend their time waiting on sockets,
# timers and child processes.
ctest_status=0
ctest --test-dir build/test --output-on-failure -j"$(( $(nproc) * 2 ))" || ctest_status=$?
if [ $have_web = 1 ]; then
  finish web-pages
  finish web-server
  finish web-webkit
fi
[ $ctest_status = 0 ] || failed+=(ctest)
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All tests passed."
