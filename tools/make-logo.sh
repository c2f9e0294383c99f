#!/bin/sh
# Draws the stand-in logo: the word mark "VELTARO" in a light colour on a
# transparent 146 x 39 canvas (the panel draws it on black), as 8-bit RGBA PNG.
# Needs ImageMagick and the DejaVu fonts.
# Usage: tools/make-logo.sh [output]   (default resources/logo.png)
set -eu
out=${1:-resources/logo.png}
convert -size 146x39 xc:none \
    -font DejaVu-Sans-Bold -pointsize 26 -kerning 1 \
    -fill '#E8ECF2' -gravity center -annotate +0-1 'VELTARO' \
    -fill '#8FB8E8' -draw 'rectangle 14,35 131,36' \
    -define png:color-type=6 -define png:bit-depth=8 -strip "PNG32:$out"
