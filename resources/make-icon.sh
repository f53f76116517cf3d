#!/usr/bin/env bash
# Draws the program's icon with ImageMagick 6 (`convert`) and python3: quillmere.ico (icon 128:
# 32 x 32 and 16 x 16, 16 colours each, with a transparency mask) and the PNG icons that the
# desktop entry uses (quillmere-16.png, quillmere-32.png, quillmere-128.png). The scalable icon,
# quillmere.svg, is drawn by hand after the 128 px one; the 48 and 256 px icons are rendered from
# it with rsvg-convert (Debian package librsvg2-bin) at the end. The files are committed; run
# this only to change them:  resources/make-icon.sh
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# At 128 x 128: a blue-to-cyan rounded tile with two fanned photo frames on it.
convert -size 128x128 xc:none -fill white -draw "roundrectangle 2,2 125,125 22,22" "$work/shape.png"
convert -size 128x128 xc: -sparse-color Barycentric "0,0 #1746a8  127,127 #3fd8ee" \
  "$work/shape.png" -alpha off -compose CopyOpacity -composite "$work/tile.png"
convert -size 60x44 gradient:'#3a6fc0'-'#bfe4ff' \
  -fill '#2f7f3a' -draw "polygon 0,44 0,30 16,18 30,29 44,14 60,30 60,44" \
  -fill '#fff080' -draw "circle 47,10 52,10" \
  -bordercolor white -border 7 "$work/photo.png"
convert "$work/photo.png" -fill '#f2a65a' -colorize 45 "$work/photo2.png"
convert "$work/tile.png" \
  \( "$work/photo2.png" -background none -rotate -16 \) -geometry +10+24 -composite \
  \( "$work/photo.png" -background none -rotate 10 \) -geometry +34+34 -composite \
  -stroke '#0b2a6e' -strokewidth 4 -fill none -draw "roundrectangle 3,3 124,124 21,21" \
  "$work/icon128.png"

convert "$work/icon128.png" -depth 8 quillmere-128.png

# The 16-colour sizes are drawn pixel-exact (no antialiasing) in a few flat colours, which keeps
# them crisp where a scaled-down copy would blur.
convert -size 32x32 xc:none +antialias \
  -fill '#1f6fd0' -stroke '#0b2a6e' -draw "roundrectangle 0,0 31,31 6,6" \
  -stroke none -fill '#3fc8e8' -draw "polygon 30,8 30,25 25,30 8,30" \
  -fill white -draw "polygon 3,11 18,6 22,19 7,24" \
  -fill '#f2a65a' -draw "polygon 5,12 17,8 20,18 8,22" \
  -fill '#0b2a6e' -draw "rectangle 11,12 29,27" \
  -fill white -draw "rectangle 11,11 28,26" \
  -fill '#a8d8ff' -draw "rectangle 13,13 26,24" \
  -fill '#2f8f3a' -draw "polygon 13,24 13,21 17,17 20,20 23,16 26,20 26,24" \
  -fill '#fff080' -draw "rectangle 22,14 23,15" \
  "$work/q32.png"
convert -size 16x16 xc:none +antialias \
  -fill '#1f6fd0' -stroke '#0b2a6e' -draw "roundrectangle 0,0 15,15 3,3" \
  -stroke none -fill '#3fc8e8' -draw "polygon 14,5 14,12 12,14 5,14" \
  -fill white -draw "polygon 1,6 8,3 10,9 3,12" \
  -fill '#f2a65a' -draw "polygon 3,6 8,4 9,8 4,10" \
  -fill white -draw "rectangle 5,6 14,13" \
  -fill '#a8d8ff' -draw "rectangle 6,7 13,12" \
  -fill '#2f8f3a' -draw "polygon 6,12 6,11 8,9 10,11 12,8 13,10 13,12" \
  "$work/q16.png"
for size in 32 16; do
  convert "$work/q$size.png" -depth 8 quillmere-$size.png
  convert "$work/q$size.png" -depth 8 rgba:"$work/q$size.rgba"
done

python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]

def entry(size):
    raw = open(f"{work}/q{size}.rgba", "rb").read()
    pixels = [raw[i:i + 4] for i in range(0, len(raw), 4)]
    palette = []
    for p in pixels:
        rgb = p[:3] if p[3] >= 128 else b"\0\0\0"
        if rgb not in palette:
            palette.append(rgb)
    assert len(palette) <= 16, len(palette)
    palette += [b"\0\0\0"] * (16 - len(palette))
    # Rows bottom-up; 4-bit colour rows, then the 1-bit AND mask (1 = transparent), each
    # padded to 4 bytes.
    xor = bytearray()
    mask = bytearray()
    for y in range(size - 1, -1, -1):
        row = pixels[y * size:(y + 1) * size]
        nibbles = [palette.index(p[:3] if p[3] >= 128 else b"\0\0\0") for p in row]
        line = bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, size, 2))
        xor += line + b"\0" * (-len(line) % 4)
        bits = 0
        line = bytearray()
        for x, p in enumerate(row):
            bits = (bits << 1) | (1 if p[3] < 128 else 0)
            if x % 8 == 7:
                line.append(bits)
                bits = 0
        mask += line + b"\0" * (-len(line) % 4)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, len(xor) + len(mask),
                         0, 0, 16, 0)
    colours = b"".join(bytes((c[2], c[1], c[0], 0)) for c in palette)
    return header + colours + bytes(xor) + bytes(mask)

images = [entry(32), entry(16)]
out = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for size, data in zip((32, 16), images):
    out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(data), offset)
    offset += len(data)
out += b"".join(images)
open("quillmere.ico", "wb").write(out)
PY

for size in 48 256; do
  rsvg-convert -w "$size" -h "$size" quillmere.svg -o "quillmere-$size.png"
done
