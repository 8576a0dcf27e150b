#!/usr/bin/env bash
# Runs a script test from a copy of scripts/ in a folder that only its owner may enter
# (0700, as root's home or a mktemp -d folder is), as a clone there runs it:
#   scripts/tests/in_private_folder.sh TEST   (TEST: a file of scripts/tests)
# Run as root, a test that acts as another user must hand that user files it can read.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
chmod 700 "$private"
mkdir "$private/clone"
cp -R "$here/.." "$private/clone/scripts"
bash "$private/clone/scripts/tests/$1"
