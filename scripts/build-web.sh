#!/usr/bin/env bash
# Builds the web pages into web/dist (installs the locked npm packages when missing).
set -euo pipefail
cd "$(dirname "$0")/../web"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi
node build.mjs
