#!/usr/bin/env python3
# Writes the fuzz targets' seeds into seeds/ (the files in the tree came
# from this script); each input's layout is described in its target.
import os, struct

here = os.path.dirname(os.path.abspath(__file__))

def put(target, name, data):
    os.makedirs(os.path.join(here, 'seeds', target), exist_ok=True)
    with open(os.path.join(here, 'seeds', target, name), 'wb') as f:
        f.write(data)

def link(step, flags, offset, numbers, context):
    return bytes([step, flags]) + struct.pack('<HH6d', offset, len(context), *numbers) + context

alphabet = bytes(ord('a') + i % 26 for i in range(300))
put('link', 'plain', link(0x80, 0, 0, (1.5, 1.75, -3.25, 0, 0, 1), b'server:a;team:red'))
put('link', 'heap-300', link(0x80, 4, 0, (1, 2, 3, 4, 5, 6), alphabet))
put('link', 'page-end', link(0, 12, 0, (-8, 0.5, 4, 0.6, 0, 0.8), b'just before the gap'))
put('link', 'page-offset-zeros', link(0x80, 8, 4085, (0, 0, 0, 0, 0, 1), b'ab\0cd\0ef'))
put('link', 'mmap-fails', link(4, 1, 0, (1, 2, 3, 0, 0, 1), b'x'))
put('link', 'odd-numbers', link(0x80, 0, 0, (float('nan'), float('inf'), -0.0, 1e300, -1e-300, 3e38), b''))

def monitor(flags, rate, name, content):
    return bytes([flags]) + struct.pack('<d', rate) + bytes([len(name)]) + name + content

def record(version, tick, pos, front, name, identity, context, context_len, description):
    b = bytearray(2388 + 4 * (len(description) + 1))
    struct.pack_into('<II9f', b, 0, version, tick, *pos, *front, 0, 1, 0)
    for i, c in enumerate(name): struct.pack_into('<I', b, 44 + 4 * i, c)
    struct.pack_into('<9f', b, 1068, *pos, *front, 0, 1, 0)
    for i, c in enumerate(identity): struct.pack_into('<I', b, 1104 + 4 * i, c)
    struct.pack_into('<I', b, 2128, context_len)
    b[2132:2132 + len(context)] = context
    for i, c in enumerate(description): struct.pack_into('<I', b, 2388 + 4 * i, c)
    return bytes(b)

text = lambda s: [ord(c) for c in s]
put('monitor', 'linked', monitor(1, 50.0, b'/MumbleLink.1000', record(
    2, 43, (1.5, 1.625, -3.25), (0, 0, 1), text("Garry's Mod"), [], b'team:red', 8,
    text("Quillop proximity chat for Garry's Mod"))))
put('monitor', 'odd', monitor(1 | 2 | 4 | 8 | 16, float('nan'), b'/a"b\\c\x01\xff', record(
    7, 0xffffffff, (float('nan'), float('inf'), -3e38), (1e-45, -0.0, 1e10), [0x263a, 0xd800, 0xdfff, 0x110000, 0x1f600, 0x22, 0x5c, 0x7f, 1],
    [0xffffffff], bytes(range(256)), 1000, [0xdc00, 0xd83d, 0xde00])))
# A rate too long for one decimal place once broke the JSON.
put('monitor', 'huge-rate', monitor(1 | 2 | 4, 2.07e61, b'/r', b''))
put('monitor', 'wrong-size', monitor(0, 0.0, b'/x', bytes(40)))
