#!/usr/bin/env bash
# Builds the web pages, type-checks and lints them, and runs their unit and browser tests.
#   scripts/test-web.sh [pages|server|webkit|all]
# pages: the checks and tests that need no C++ build (types, lint, Vitest, the page-only
# browser tests); server: the pages against the test build's server in Chromium; webkit:
# the player in WebKit, with the test build's desktop program; all (the default): the
# three, one after the other.
set -euo pipefail
cd "$(dirname "$0")/.."
lane=${1:-all}
case "$lane" in pages|server|webkit|all) ;; *) echo "usage: $0 [pages|server|webkit|all]" >&2; exit 2 ;; esac
# ./test.sh builds the pages before the C++ build that embeds them, and says so: built
# again here they would be rewritten while that build reads them.
[ "${KOVIRA_WEB_BUILT:-}" = 1 ] || scripts/build-web.sh
# The end-to-end tests run the server of the test build (./test.sh builds it first).
export KOVIRA_SERVER_BIN="${KOVIRA_SERVER_BIN:-$PWD/build/test/localserver/app/kovira-server}"
cd web
server_tests=(console-server lan_server player-server player-link-server signin-server tryout-server)
if [ "$lane" = pages ] || [ "$lane" = all ]; then
  npx tsc --noEmit -p .
  npx eslint --max-warnings 0 .
  npx vitest run
  # The page-only browser tests side by side: they spend most of their time waiting on
  # the pages' timers and the browser.
  node --test --test-concurrency="$(( $(nproc) > 2 ? $(nproc) - 1 : 2 ))" \
    $(ls test/browser/*.test.mjs | grep -v "${server_tests[@]/#/-e}")
fi
if [ "$lane" = server ] || [ "$lane" = all ]; then
  # The ones against the real server, one file at a time: each runs a sanitized server
  # and a browser.
  node --test --test-concurrency=1 $(printf "test/browser/%s.test.mjs " "${server_tests[@]}")
fi
if [ "$lane" = webkit ] || [ "$lane" = all ]; then
  # The player in WebKit: the desktop program's own player window (the test build's
  # kovira) and WebKitGTK's MiniBrowser through WebKitWebDriver, each on an Xvfb display
  # of its own.
  node --test --test-concurrency=1 test/webkit/*.test.mjs
fi
