#!/usr/bin/env bash
# Draws the recorder's icons (resources/icon.png, resources/favicon.ico):
# a dark blue tile with a white wave and a red recording dot.
set -euo pipefail
cd "$(dirname "$0")/.."
wave=$(python3 -c '
import math
pts = [(28 + x, 118 - 34 * math.sin(x / 200 * 4 * math.pi)) for x in range(0, 201, 4)]
print(" ".join("line %.1f,%.1f %.1f,%.1f" % (a + b) for a, b in zip(pts, pts[1:])))')
/usr/bin/convert -size 256x256 xc:none \
  -fill '#1f3b73' -draw 'roundrectangle 8,8 247,247 40,40' \
  -fill none -stroke white -strokewidth 14 -draw "stroke-linecap round $wave" \
  -stroke none -fill '#d92b2b' -draw 'circle 128,196 128,226' \
  resources/icon.png
/usr/bin/convert resources/icon.png -define icon:auto-resize=64,48,32,16 resources/favicon.ico
