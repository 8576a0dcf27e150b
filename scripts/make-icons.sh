#!/usr/bin/env bash
# Draws the desktop program's icons from the pages' icon (web/public/assets/favicon.svg)
# into desktop/icons: the window icon (32x32), the bundle sizes and the tray's 512x512.
# The PNGs are committed; run this again after the drawing changes. Needs rsvg-convert
# (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."
svg=web/public/assets/favicon.svg
out=desktop/icons
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing: apt-get install librsvg2-bin" >&2; exit 1; }
mkdir -p "$out"
draw() { rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio --format png "$svg" --output "$out/$2"; }
draw 32 32x32.png
draw 128 128x128.png
draw 256 128x128@2x.png
draw 512 icon.png
