#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# The pages first: the server embeds them and the browser tests load them.
scripts/build-web.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DKOVIRA_SANITIZE=ON >/dev/null
cmake --build build/test
# Twice as many tests as cores: many of them spend their time waiting on sockets,
# timers and child processes.
ctest --test-dir build/test --output-on-failure -j"$(( $(nproc) * 2 ))"
if [ -x scripts/test-web.sh ]; then
  scripts/test-web.sh
fi
