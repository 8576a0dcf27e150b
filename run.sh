#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts Kovira.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# The pages (installs their locked npm packages when missing).
scripts/build-web.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVIRA_TESTS=OFF >/dev/null
cmake --build build/release --target kovira
exec build/release/desktop/kovira "$@"
