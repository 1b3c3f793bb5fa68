#!/usr/bin/env python3
"""Renders packaging/tavrin-launcher.svg's drawing (a gradient tile, a hexagon, a T) into the
Windows icon tavrin-launcher.ico at the sizes Windows asks for. Run it again after changing the
drawing; the build uses the committed .ico and needs no image tools."""
import math, struct, sys, zlib

def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)

HEX = [(64, 26), (97, 45), (97, 83), (64, 102), (31, 83), (31, 45), (64, 26)]
T = [((48, 52), (80, 52)), ((64, 52), (64, 84))]

def in_tile(x, y):
    # 112x112 square at 8,8 with corner radius 28
    if not (8 <= x <= 120 and 8 <= y <= 120): return False
    cx = min(max(x, 36), 92); cy = min(max(y, 36), 92)
    return math.hypot(x - cx, y - cy) <= 28

def sample(x, y):
    if not in_tile(x, y): return None
    white = any(seg_dist(x, y, *HEX[i], *HEX[i + 1]) <= 3.5 for i in range(6)) or \
            any(seg_dist(x, y, *a, *b) <= 4 for a, b in T)
    if white: return (255, 255, 255)
    t = max(0.0, min(1.0, ((x - 8) + (y - 8)) / 224))
    return tuple(round(a + (b - a) * t) for a, b in zip((0x66, 0x7e, 0xea), (0x76, 0x4b, 0xa2)))

def render(size, ss=4):
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            acc = [0, 0, 0]; n = 0
            for sj in range(ss):
                for si in range(ss):
                    c = sample((i + (si + 0.5) / ss) * 128 / size, (j + (sj + 0.5) / ss) * 128 / size)
                    if c:
                        n += 1
                        for k in range(3): acc[k] += c[k]
            a = round(255 * n / (ss * ss))
            row += bytes([acc[0] // n, acc[1] // n, acc[2] // n, a] if n else [0, 0, 0, 0])
        rows.append(bytes(row))
    return rows

def png(size, rows):
    raw = b"".join(b"\0" + r for r in rows)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))

def main(out):
    sizes = [16, 24, 32, 48, 64, 256]
    images = [png(s, render(s, 4 if s <= 64 else 2)) for s in sizes]
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries = b""
    for s, data in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + entries + b"".join(images))

if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tavrin-launcher.ico")
