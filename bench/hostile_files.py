#!/usr/bin/env python3
"""Writes the hostile input files that bench/hostile.sh feeds to quillmere-mix.

  bench/hostile_files.py OUTDIR
  bench/hostile_files.py --fixtures DIR    the small versions committed in tests/fixtures/images

Each file is small (or sparse) and asks a decoder for far more work or memory than its bytes
could hold. Only the standard library is used; the HEIF ones reuse the coded tile of
tests/fixtures/images/heic_patches.heic and avif_patches.avif.
"""
import os
import random
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "images")


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, extra_chunks=b"", idat=None):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    if idat is None:
        idat = zlib.compress((b"\0" + b"\x80" * 3 * width) * height)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra_chunks + png_chunk(b"IDAT", idat)
            + png_chunk(b"IEND", b""))


def png_text_bomb(count=900, each=8 << 20):
    """A 1 x 1 picture with count compressed text chunks that each inflate to `each` bytes."""
    text = zlib.compress(b"\0" * each, 9)
    chunk = png_chunk(b"zTXt", b"Comment\0\0" + text)
    return png(1, 1, chunk * count)


def jpeg_marker(code, payload):
    return bytes([0xFF, code]) + struct.pack(">H", len(payload) + 2) + payload


def jpeg_huge(progressive, size=16384):
    """A JPEG header for size x size (4:2:0) with a few bytes of scan data and no end."""
    dqt = jpeg_marker(0xDB, b"\x00" + bytes([1] * 64))
    comps = b"\x01\x22\x00" + b"\x02\x11\x00" + b"\x03\x11\x00"
    sof = jpeg_marker(0xC2 if progressive else 0xC0, struct.pack(">BHHB", 8, size, size, 3) + comps)
    # One DC and one AC table, each with a single one-bit code for symbol 0.
    counts = bytes([1] + [0] * 15)
    dht = jpeg_marker(0xC4, b"\x00" + counts + b"\x00" + b"\x10" + counts + b"\x00")
    if progressive:
        sos = jpeg_marker(0xDA, b"\x03" + b"\x01\x00\x02\x00\x03\x00" + b"\x00\x00\x00")
    else:
        sos = jpeg_marker(0xDA, b"\x03" + b"\x01\x00\x02\x00\x03\x00" + b"\x00\x3f\x00")
    return b"\xff\xd8" + dqt + sof + dht + sos + b"\x00" * 64


def tiff_huge_truncated(size=16384):
    """An uncompressed 8-bit RGB TIFF of size x size whose only strip is missing."""
    count = 10
    entries = [
        (256, 4, 1, size), (257, 4, 1, size), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 2),
        (273, 4, 1, 8 + 2 + 12 * count + 4), (277, 3, 1, 3), (278, 4, 1, size),
        (279, 4, 1, size * size * 3), (284, 3, 1, 1),
    ]
    out = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if kind == 3:
            out += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0)
    return out + b"\x80" * 256


def boxes(data):
    """The top-level (or child) boxes of data as (type, payload) pairs."""
    pos, out = 0, []
    while pos + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        out.append((kind, data[pos + 8:pos + size]))
        pos += size
    return out


def box(kind, payload):
    return struct.pack(">I", len(payload) + 8) + kind + payload


def full_box(kind, version, flags, payload):
    return box(kind, struct.pack(">I", (version << 24) | flags) + payload)


def heif_tile(path):
    """The decoder configuration property and the coded bytes of a one-item HEIF file."""
    data = open(path, "rb").read()
    top = dict(boxes(data))
    meta = dict(boxes(top[b"meta"][4:]))
    ipco = dict(boxes(dict(boxes(meta[b"iprp"]))[b"ipco"]))
    config_kind = b"hvcC" if b"hvcC" in ipco else b"av1C"
    iloc = meta[b"iloc"]
    version = iloc[0]
    sizes = iloc[4] >> 4, iloc[4] & 15, iloc[5] >> 4  # offset, length, base offset
    pos = 10 + (2 if version == 1 else 0) + 2 + sizes[2]  # item, method, reference, base
    read = lambda at, n: int.from_bytes(iloc[at:at + n], "big")
    base = read(pos - sizes[2], sizes[2])
    offset, length = base + read(pos + 2, sizes[0]), read(pos + 2 + sizes[0], sizes[1])
    return config_kind, ipco[config_kind], data[offset:offset + length]


def heif_grid(tiles_per_side=128, tile=64):
    """A grid whose tiles_per_side^2 tiles all point to the same small coded tile."""
    config_kind, config, coded = heif_tile(os.path.join(FIXTURES, "heic_patches.heic"))
    count = tiles_per_side * tiles_per_side
    side = tiles_per_side * tile
    grid = struct.pack(">BBBBHH", 0, 0, tiles_per_side - 1, tiles_per_side - 1, side, side)
    ftyp = box(b"ftyp", b"heic" + b"\0\0\0\0" + b"mif1heicmiaf")
    hdlr = full_box(b"hdlr", 0, 0, b"\0\0\0\0pict" + b"\0" * 12 + b"\0")
    pitm = full_box(b"pitm", 0, 0, struct.pack(">H", 1))
    infe1 = full_box(b"infe", 2, 0, struct.pack(">HH", 1, 0) + b"grid" + b"\0")
    infe2 = full_box(b"infe", 2, 0, struct.pack(">HH", 2, 0) + b"hvc1" + b"\0")
    iinf = full_box(b"iinf", 0, 0, struct.pack(">H", 2) + infe1 + infe2)
    iref = full_box(b"iref", 0, 0,
                    box(b"dimg", struct.pack(">HH", 1, count) + struct.pack(">H", 2) * count))
    ispe_tile = full_box(b"ispe", 0, 0, struct.pack(">II", tile, tile))
    ispe_grid = full_box(b"ispe", 0, 0, struct.pack(">II", side, side))
    ipco = box(b"ipco", box(config_kind, config) + ispe_tile + ispe_grid)
    ipma = full_box(b"ipma", 0, 0, struct.pack(">I", 2) + struct.pack(">HB", 1, 1) + bytes([3])
                    + struct.pack(">HB", 2, 2) + bytes([0x81, 2]))
    iprp = box(b"iprp", ipco + ipma)

    def meta_with(grid_at, tile_at):
        iloc = full_box(b"iloc", 0, 0, bytes([0x44, 0x00]) + struct.pack(">H", 2)
                        + struct.pack(">HHHII", 1, 0, 1, grid_at, len(grid))
                        + struct.pack(">HHHII", 2, 0, 1, tile_at, len(coded)))
        return full_box(b"meta", 0, 0, hdlr + pitm + iloc + iinf + iref + iprp)

    head = len(ftyp) + len(meta_with(0, 0)) + 8
    meta = meta_with(head, head + len(grid))
    return ftyp + meta + box(b"mdat", grid + coded)


def damaged(data, seed, lo, hi):
    """data with three bytes between lo and hi replaced, as the seeded mutation picks them."""
    rng, out = random.Random(seed), bytearray(data)
    for _ in range(3):
        out[rng.randrange(lo, hi)] = rng.randrange(256)
    return bytes(out)


def avif_without_avif_brand():
    """The AVIF fixture with brands that do not say avif, and its coded bytes damaged."""
    data = bytearray(open(os.path.join(FIXTURES, "avif_patches.avif"), "rb").read())
    data[8:12] = b"mif1"
    data[16:20] = b"miaf"
    return damaged(data, 2, len(data) - 60, len(data))  # an unknown OBU type


def heic_bad_sps():
    """The HEIC fixture with its sequence parameter set damaged."""
    data = open(os.path.join(FIXTURES, "heic_patches.heic"), "rb").read()
    return damaged(data, 7, 0xB0, 0x128)  # a transform depth the SPS cannot have


def webp_lossless_huge(width=16383, height=16383):
    """A 38-byte lossless WebP header declaring width x height, with a few bytes of stream."""
    bits = (width - 1) | ((height - 1) << 14)
    body = b"\x2f" + struct.pack("<I", bits) + b"\0" * 9
    chunk = b"VP8L" + struct.pack("<I", len(body)) + body
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def gif_huge_screen(side=16384):
    """A 35-byte GIF: a side x side logical screen, a 1 x 1 frame and the trailer."""
    head = b"GIF89a" + struct.pack("<HHBBB", side, side, 0, 0, 0)
    frame = b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x4c\x01\x00"
    return head + frame + b"\x3b"


def bmp_rle8_huge(width=16000, height=16000):
    """An RLE8 BMP of about 1 KB declaring width x height: a colour table and an end escape."""
    table = b"".join(struct.pack("<I", i * 0x010101) for i in range(256))
    pixels = b"\x00\x00" * 25 + b"\x00\x01"
    offset = 14 + 40 + len(table)
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 1, len(pixels), 2835, 2835,
                         256, 0)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + table + pixels


def bmp_plain(width, height):
    """An uncompressed 24-bit BMP, bottom-up, of a grey ramp."""
    row = bytes((x * 7) & 255 for x in range(width * 3))
    row += b"\0" * ((4 - len(row) % 4) % 4)
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(row) * height, 2835,
                         2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54 + len(row) * height, 0, 0, 54) + header + row * height


def png_trailing_stream(extra=1 << 30):
    """A 1 x 1 PNG whose zlib stream goes on for extra bytes after its only row."""
    comp = zlib.compressobj(9)
    idat = comp.compress(b"\0\x80\x80\x80")
    chunk = b"\0" * (1 << 20)
    for _ in range(extra >> 20):
        idat += comp.compress(chunk)
    idat += comp.flush()
    return png(1, 1, idat=idat)


def png_tall(height=20000000):
    """A valid 1 x height grey PNG: taller than libpng's default limit of a million rows."""
    ihdr = struct.pack(">IIBBBBB", 1, height, 8, 0, 0, 0, 0)
    idat = zlib.compress(b"\0\x80" * height, 9)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", idat)
            + png_chunk(b"IEND", b""))


def jpeg_cut(length=60):
    """A real JPEG (the committed fixture) cut inside its headers."""
    return open(os.path.join(FIXTURES, "jpeg_rgb_300dpi.jpg"), "rb").read()[:length]


def write_fixtures(out):
    files = {
        "jpeg_huge_progressive.jpg": jpeg_huge(True),
        "jpeg_huge_baseline.jpg": jpeg_huge(False),
        "tiff_huge_truncated.tif": tiff_huge_truncated(),
        "heic_grid_4225_tiles.heic": heif_grid(65),
        "avif_no_avif_brand.avif": avif_without_avif_brand(),
        "heic_bad_sps.heic": heic_bad_sps(),
        "png_text_chunks.png": png_text_bomb(count=3, each=16 << 20),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


def main():
    if sys.argv[1] == "--fixtures":
        write_fixtures(sys.argv[2])
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    files = {
        "small.png": png(2, 2),
        "text_bomb.png": png_text_bomb(),
        "huge_progressive.jpg": jpeg_huge(True),
        "huge_baseline.jpg": jpeg_huge(False),
        "huge_truncated.tif": tiff_huge_truncated(),
        "grid_bomb.heic": heif_grid(),
        "no_avif_brand.avif": avif_without_avif_brand(),
        "bad_sps.heic": heic_bad_sps(),
        "lossless_huge.webp": webp_lossless_huge(),
        "screen_huge.gif": gif_huge_screen(),
        "rle8_huge.bmp": bmp_rle8_huge(),
        "plain_160mb.bmp": bmp_plain(9000, 6000),
        "trailing_stream.png": png_trailing_stream(),
        "tall_1x20m.png": png_tall(),
        "cut_60.jpg": jpeg_cut(60),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    # 2 GB that is mostly a hole (within the largest file read at all): a real JPEG's headers
    # first, and a file that is no picture.
    with open(os.path.join(out, "sparse_head.jpg"), "wb") as f:
        f.write(open(os.path.join(FIXTURES, "jpeg_rgb_300dpi.jpg"), "rb").read())
        f.truncate(2000 << 20)
    with open(os.path.join(out, "sparse_text.jpg"), "wb") as f:
        f.write(b"not a picture at all\n")
        f.truncate(2000 << 20)
    # A sparse file just under 4 GiB: nothing on disk, 4 GiB to anything that reads it whole.
    with open(os.path.join(out, "sparse.bmp"), "wb") as f:
        f.truncate((4 << 30) - 1)


if __name__ == "__main__":
    main()
