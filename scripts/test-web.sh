#!/usr/bin/env bash
# Builds the web pages, type-checks and lints them, and runs their unit and browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-web.sh
# The end-to-end tests run the server of the test build (./test.sh builds it first).
export KOVIRA_SERVER_BIN="${KOVIRA_SERVER_BIN:-$PWD/build/test/localserver/app/kovira-server}"
cd web
npx tsc --noEmit -p .
npx eslint --max-warnings 0 .
npx vitest run
# The page-only browser tests side by side; then the ones against the real server, one
# file at a time: each runs a sanitized server and a browser, and side by side on a small
# machine their waits would measure the machine's load instead of the pages.
node --test --test-concurrency="$(( $(nproc) > 2 ? $(nproc) - 1 : 2 ))" \
  $(ls test/browser/*.test.mjs | grep -v -e console-server -e lan_server -e player-server -e signin-server -e tryout-server)
node --test --test-concurrency=1 test/browser/console-server.test.mjs test/browser/lan_server.test.mjs test/browser/player-server.test.mjs \
  test/browser/signin-server.test.mjs test/browser/tryout-server.test.mjs
# The player in WebKit: the desktop program's own player window (the test build's kovira)
# and WebKitGTK's MiniBrowser through WebKitWebDriver, each on an Xvfb display of its own.
node --test --test-concurrency=1 test/webkit/*.test.mjs
