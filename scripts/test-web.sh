#!/usr/bin/env bash
# Builds the web pages, type-checks and lints them, and runs their unit and browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-web.sh
cd web
npx tsc --noEmit -p .
npx eslint --max-warnings 0 .
npx vitest run
node --test test/browser/
