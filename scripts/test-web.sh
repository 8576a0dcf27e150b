#!/usr/bin/env bash
# Builds the web pages, type-checks and lints them, and runs their unit and browser tests.
#   scripts/test-web.sh [pages|server|all]
# pages: the checks and tests that need no C++ build (types, lint, Vitest, the page-only
# browser tests); server: the ones against the test build's programs (the real server in
# Chromium, and the player in WebKit); all (the default): both, one after the other.
set -euo pipefail
cd "$(dirname "$0")/.."
lane=${1:-all}
case "$lane" in pages|server|all) ;; *) echo "usage: $0 [pages|server|all]" >&2; exit 2 ;; esac
# ./test.sh builds the pages before the C++ build that embeds them, and says so: built
# again here they would be rewritten while that build reads them.
[ "${KOVIRA_WEB_BUILT:-}" = 1 ] || scripts/build-web.sh
# The end-to-end tests run the server of the test build (./test.sh builds it first).
export KOVIRA_SERVER_BIN="${KOVIRA_SERVER_BIN:-$PWD/build/test/localserver/app/kovira-server}"
cd web
server_tests=(console-server lan_server player-server signin-server tryout-server)
if [ "$lane" != server ]; then
  npx tsc --noEmit -p .
  npx eslint --max-warnings 0 .
  npx vitest run
  # The page-only browser tests side by side: they spend most of their time waiting on
  # the pages' timers and the browser.
  node --test --test-concurrency="$(( $(nproc) > 2 ? $(nproc) - 1 : 2 ))" \
    $(ls test/browser/*.test.mjs | grep -v "${server_tests[@]/#/-e}")
fi
if [ "$lane" != pages ]; then
  # The ones against the real server, one file at a time: each runs a sanitized server
  # and a browser.
  node --test --test-concurrency=1 $(printf "test/browser/%s.test.mjs " "${server_tests[@]}")
  # The player in WebKit: the desktop program's own player window (the test build's
  # kovira) and WebKitGTK's MiniBrowser through WebKitWebDriver, each on an Xvfb display
  # of its own.
  node --test --test-concurrency=1 test/webkit/*.test.mjs
fi
