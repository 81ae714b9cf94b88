#!/usr/bin/env python3
"""Cuts a rectangle out of an X window dump (the framebuffer file Xvfb keeps with -fbdir) and
writes it as a PNG, with the standard library only.

usage: xwd_to_png.py DUMP OUT.png [X Y WIDTH HEIGHT]

Reads the dump's 25-word big-endian header (X11 dump format, version 7) and its ZPixmap of 24 or
32 bits per pixel, either byte order; the colour masks say where red, green and blue are.
"""
import struct
import sys
import zlib


def read_dump(path):
    data = open(path, 'rb').read()
    fields = struct.unpack('>25I', data[:100])
    (header_size, version, pixmap_format, _depth, width, height, _xoffset, byte_order, _unit,
     _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask,
     _bits_rgb, _entries, ncolors) = fields[:20]
    if version != 7 or pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise SystemExit(f'xwd_to_png: {path}: not a 24/32-bit ZPixmap dump (version {version}, '
                         f'format {pixmap_format}, {bits_per_pixel} bits per pixel)')
    pixels = data[header_size + 12 * ncolors:]
    if len(pixels) < bytes_per_line * height:
        raise SystemExit(f'xwd_to_png: {path}: {len(pixels)} bytes of pixels, '
                         f'{bytes_per_line * height} expected')
    return dict(width=width, height=height, bpp=bits_per_pixel // 8, stride=bytes_per_line,
                little=byte_order == 0, masks=(red_mask, green_mask, blue_mask), pixels=pixels)


def shift_of(mask):
    return (mask & -mask).bit_length() - 1


def crop_rgb(dump, x, y, width, height):
    bpp, stride, pixels = dump['bpp'], dump['stride'], dump['pixels']
    shifts = [shift_of(m) for m in dump['masks']]
    order = 'little' if dump['little'] else 'big'
    rows = []
    for row in range(y, y + height):
        line = bytearray()
        base = row * stride
        for col in range(x, x + width):
            value = int.from_bytes(pixels[base + col * bpp:base + col * bpp + bpp], order)
            line += bytes((value >> s) & 0xFF for s in shifts)
        rows.append(bytes(line))
    return rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return (struct.pack('>I', len(body)) + kind + body +
                struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF))
    raw = b''.join(b'\0' + r for r in rows)
    with open(path, 'wb') as out:
        out.write(b'\x89PNG\r\n\x1a\n')
        out.write(chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b'IDAT', zlib.compress(raw, 9)))
        out.write(chunk(b'IEND', b''))


def main(argv):
    if len(argv) not in (3, 7):
        raise SystemExit(__doc__)
    dump = read_dump(argv[1])
    x, y, w, h = (int(v) for v in argv[3:7]) if len(argv) == 7 else (0, 0, dump['width'],
                                                                          dump['height'])
    x, y = max(0, x), max(0, y)
    w, h = min(w, dump['width'] - x), min(h, dump['height'] - y)
    if w <= 0 or h <= 0:
        raise SystemExit('xwd_to_png: the rectangle lies outside the screen')
    write_png(argv[2], w, h, crop_rgb(dump, x, y, w, h))


if __name__ == '__main__':
    main(sys.argv)
