#!/usr/bin/env bash
# Renders the two window-icon tiles (the product mark on a light and on a dark rounded tile) from
# their SVG sources. The PNGs are committed and compiled into the executable; run this only to
# change the artwork. Needs ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
for tone in light dark; do
  # -strip keeps dates out of the file, so the same artwork gives the same bytes.
  convert -background none "dock-$tone.svg" -depth 8 -strip -define png:color-type=6 "dock-$tone.png"
done
