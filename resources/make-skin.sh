#!/usr/bin/env bash
# Draws skin.bmp, the 542 x 275 panel picture of the window (bitmap 129), with ImageMagick 6
# (`convert`) and the DejaVu fonts (fonts-dejavu-core). The picture is committed; run this only
# to change it:  resources/make-skin.sh
set -euo pipefail
cd "$(dirname "$0")"
fonts=/usr/share/fonts/truetype/dejavu
bold=$fonts/DejaVuSans-Bold.ttf
condensed=$fonts/DejaVuSansCondensed-Bold.ttf
plain=$fonts/DejaVuSans.ttf
title=$fonts/DejaVuSerif-BoldItalic.ttf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

W=542
H=275

# One photo frame: a white mount with a small landscape in it.
frame() {  # frame <out> <sky-top> <sky-bottom> <hill>
  convert -size 58x40 gradient:"$2"-"$3" \
    -fill "$4" -draw "polygon 0,40 0,27 14,17 27,26 40,13 58,28 58,40" \
    -fill '#fff3b0' -draw "circle 45,9 49,9" \
    -bordercolor white -border 6 -bordercolor '#8a9bb0' -border 1 \
    "$work/$1"
}
frame f1.png '#5a8fd8' '#cfe6ff' '#3f8f3a'
frame f2.png '#f2a65a' '#ffe2b5' '#7a5a2e'
frame f3.png '#3a6fc0' '#a8d8ff' '#2f6f8f'

# The fanned stack: each frame turned and given a soft shadow, drawn back to front.
convert -size 150x140 xc:none "$work/stack.png"
place() {  # place <frame> <angle> <x> <y>
  convert "$work/$1" -background none -rotate "$2" \
    \( +clone -background '#00204a' -shadow 60x3+3+3 \) +swap -background none -layers merge \
    +repage "$work/turned.png"
  convert "$work/stack.png" "$work/turned.png" -geometry "+$3+$4" -composite "$work/stack.png"
}
place f1.png -18 2 22
place f2.png -4 22 14
place f3.png 12 44 22

# Panel: blue at the top left to cyan at the bottom right, a darker rim along the rounded
# edge, black outside it (the window's region leaves those corners out).
convert -size ${W}x${H} xc: \
  -sparse-color Barycentric "0,0 #1746a8  $((W-1)),0 #1f7fd0  0,$((H-1)) #1f86cc  $((W-1)),$((H-1)) #3fd8ee" \
  "$work/panel.png"
convert -size ${W}x${H} xc:black -fill white \
  -draw "roundrectangle 0,0 $((W-1)),$((H-1)) 16,16" "$work/shape.png"
convert "$work/panel.png" \
  -fill none -stroke '#0b2a6e' -strokewidth 6 -draw "roundrectangle 2,2 $((W-3)),$((H-3)) 15,15" \
  -stroke '#8fe4ff' -strokewidth 1 -draw "roundrectangle 6,6 $((W-7)),$((H-7)) 12,12" \
  "$work/panel.png"
convert "$work/panel.png" "$work/shape.png" -alpha off -compose CopyOpacity -composite \
  -background black -alpha remove "$work/panel.png"

# Product name, top left: blue letters outlined in white, with a soft shadow.
convert "$work/panel.png" \
  \( -size ${W}x${H} xc:none -font "$title" -pointsize 40 -fill '#00143a' \
     -annotate +24+49 'Quillmere' -blur 0x2 \) -composite \
  -font "$title" -pointsize 40 -stroke white -strokewidth 5 -fill white -annotate +20+46 'Quillmere' \
  -stroke none -fill '#1a3fa6' -annotate +20+46 'Quillmere' \
  "$work/panel.png"

# Close mark inside the hot spot (x 512..525, y 20..34): a red x on a small dark disc.
convert "$work/panel.png" \
  -fill '#0b2a6e' -stroke '#8fe4ff' -strokewidth 1 -draw "circle 518.5,27 518.5,17.5" \
  -stroke '#ff3030' -strokewidth 3 -draw "line 514,22 523,32" -draw "line 523,22 514,32" \
  "$work/panel.png"

# The stack of photos, left, below the mode list; the texts in the middle; copyright at the
# bottom. Text is centred on the area right of the list (x 150..530).
convert "$work/panel.png" "$work/stack.png" -geometry +8+112 -composite \
  -gravity North -fill '#00143a' -font "$condensed" -pointsize 19 -annotate +72+99 "Drag'n'Drop Two or More Files Here !" \
  -fill white -annotate +70+97 "Drag'n'Drop Two or More Files Here !" \
  -fill '#e8fbff' -font "$bold" -pointsize 14 -annotate +70+146 'Supported Images File Formats:' \
  -fill white -font "$plain" -pointsize 14 -annotate +70+172 'JPG, TIF, BMP, PNG,  GIF,' \
  -annotate +70+193 'EXIF, ICO, WEBP, HEIC' \
  -fill '#0b2a6e' -font "$plain" -pointsize 10 -annotate +70+247 'Copyright (C) 2026 The Quillmere developers' \
  -gravity NorthWest "$work/skin.png"

convert "$work/skin.png" -alpha off -type TrueColor BMP3:skin.bmp
