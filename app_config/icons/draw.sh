#!/usr/bin/env bash
# Draws the product mark (a ring with a tail on a rounded square) and writes the bundle icons.
# The icons are committed; run this only to change the artwork. Needs ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 1024x1024 xc:none -fill white -draw "roundrectangle 100,100 923,923 200,200" "$work/mask.png"
convert -size 1024x1024 gradient:'#7b5cff'-'#1f9bf0' "$work/gradient.png"
convert "$work/gradient.png" "$work/mask.png" -alpha off -compose CopyOpacity -composite \
  -fill none -stroke white -strokewidth 100 -draw "circle 500,490 500,265" \
  -stroke white -strokewidth 100 -draw "stroke-linecap round line 610,610 740,740" \
  "$work/mark.png"

size() { convert "$work/mark.png" -resize "$1x$1" -depth 8 -strip -define png:color-type=6 "$2"; }
size 32 32x32.png
size 128 128x128.png
size 256 128x128@2x.png
for side in 512 1024; do size $side "$work/$side.png"; done

# ImageMagick 6 cannot write .icns, whose format is simple: "icns", the total length, then
# chunks of a type, the chunk's length and PNG data; all lengths 32-bit big-endian.
be32() { printf "\\x$(printf %02x $(($1 >> 24 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 & 255)))"; }
chunks="$work/chunks"
: >"$chunks"
for pair in icp5:32x32.png ic07:128x128.png ic08:128x128@2x.png ic09:"$work/512.png" ic10:"$work/1024.png"; do
  type=${pair%%:*} file=${pair#*:}
  { printf '%s' "$type"; be32 $(($(stat -c %s "$file") + 8)); cat "$file"; } >>"$chunks"
done
{ printf 'icns'; be32 $(($(stat -c %s "$chunks") + 8)); cat "$chunks"; } >icon.icns
