#!/usr/bin/env bash
# Renders the PNG icons the package installs from duetline.svg; run it after changing the SVG.
# The PNGs are kept in the repository so building the package needs no SVG renderer.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
for size in 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" "$here/duetline.svg" -o "$here/icons/duetline-$size.png"
done
