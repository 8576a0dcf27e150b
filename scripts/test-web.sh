#!/usr/bin/env bash
# Builds the web pages and runs their unit and browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-web.sh
cd web
npx tsc --noEmit -p .
npx vitest run
node --test test/browser/
