#!/usr/bin/env python3
"""Near 1 MiB of mumble_settings.json that a strict JSON reader without
parent links is slow on: an array of many values, then many members after
it. CELL is the bytes of each value: 1 gives many small tokens (past the
module's reader's room), 130 fewer long strings (within it).
  crafted_settings.py CELL > mumble_settings.json"""
import sys

cell = int(sys.argv[1])
value = '"' + "v" * (cell - 3) + '"' if cell > 1 else "0"
head = '{"settings_version": 1, "a": [' + ",".join([value] * (480000 // (cell + 1))) + "]"
members = []
size = len(head) + 1
while size < (1 << 20) - 2 * cell - 64:
    m = ', "k%07d%s": %s' % (len(members), "k" * max(cell - 10, 0), value)
    members.append(m)
    size += len(m)
sys.stdout.write(head + "".join(members) + "}")
