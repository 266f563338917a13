#!/usr/bin/python3
"""Draws the application icon (256x256 RGBA PNG) with the standard library only.

Run: /usr/bin/python3 resources/make_icon.py resources/quorvel-wallet.png
"""
import math
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4  # supersampling per axis, for smooth edges

CENTER = (SIZE / 2.0, SIZE / 2.0)
DISC_RADIUS = 118.0
RING_OUTER = 70.0
RING_INNER = 48.0
TAIL_HALF_WIDTH = 11.0

TOP = (0x1e, 0x3a, 0x8a)     # deep blue
BOTTOM = (0x0d, 0x94, 0x88)  # teal
MARK = (0xf8, 0xfa, 0xfc)    # near white


def hexagon_inside(x, y, radius):
    # Flat-topped regular hexagon centred on CENTER.
    dx = abs(x - CENTER[0])
    dy = abs(y - CENTER[1])
    h = radius * math.sqrt(3) / 2.0
    if dy > h:
        return False
    return dx * math.sqrt(3) / 2.0 + dy / 2.0 <= h


def in_tail(x, y):
    # A bar from the ring's lower right towards the disc's edge.
    ax, ay = CENTER[0] + 30.0, CENTER[1] + 30.0
    bx, by = CENTER[0] + 76.0, CENTER[1] + 76.0
    vx, vy = bx - ax, by - ay
    t = ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)
    if t < 0.0 or t > 1.0:
        return False
    px, py = ax + t * vx, ay + t * vy
    return math.hypot(x - px, y - py) <= TAIL_HALF_WIDTH


def in_nodes(x, y):
    # Three small dots on the ring: the lattice motif.
    for angle in (-90.0, 150.0, -30.0):
        a = math.radians(angle)
        cx = CENTER[0] + (RING_OUTER + RING_INNER) / 2.0 * math.cos(a)
        cy = CENTER[1] + (RING_OUTER + RING_INNER) / 2.0 * math.sin(a)
        if math.hypot(x - cx, y - cy) <= 17.0:
            return True
    return False


def sample(x, y):
    """Returns (r, g, b, a) floats for one sub-pixel."""
    if not hexagon_inside(x, y, DISC_RADIUS):
        return (0.0, 0.0, 0.0, 0.0)
    d = math.hypot(x - CENTER[0], y - CENTER[1])
    if (RING_INNER <= d <= RING_OUTER) or in_tail(x, y) or in_nodes(x, y):
        return (MARK[0], MARK[1], MARK[2], 255.0)
    t = (y - (CENTER[1] - DISC_RADIUS)) / (2.0 * DISC_RADIUS)
    t = min(max(t, 0.0), 1.0)
    r = TOP[0] + (BOTTOM[0] - TOP[0]) * t
    g = TOP[1] + (BOTTOM[1] - TOP[1]) * t
    b = TOP[2] + (BOTTOM[2] - TOP[2]) * t
    return (r, g, b, 255.0)


def render():
    rows = []
    step = 1.0 / SAMPLES
    for py in range(SIZE):
        row = bytearray([0])  # filter type None
        for px in range(SIZE):
            acc_r = acc_g = acc_b = acc_a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = sample(px + (sx + 0.5) * step, py + (sy + 0.5) * step)
                    acc_r += r * a
                    acc_g += g * a
                    acc_b += b * a
                    acc_a += a
            n = SAMPLES * SAMPLES
            if acc_a > 0.0:
                row += bytes((int(round(acc_r / acc_a)), int(round(acc_g / acc_a)),
                              int(round(acc_b / acc_a)), int(round(acc_a / n))))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(tag, data):
    body = tag + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)


def write_png(path, pixels):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", header))
        out.write(chunk(b"IDAT", zlib.compress(pixels, 9)))
        out.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else "quorvel-wallet.png"
    write_png(target, render())
