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
node --test test/browser/
