#!/usr/bin/env bash
# Builds the web pages into web/dist (installs the locked npm packages when they are
# missing or older than the lock file).
set -euo pipefail
cd "$(dirname "$0")/../web"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
node build.mjs
