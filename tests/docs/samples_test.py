#!/usr/bin/python3
"""samples.py's comparison on a table: a doc's block and a real output that
must count as the same sample (only numbers and their spacing differ) or not."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import samples  # noqa: E402

# (what the row shows, the doc's block, the real output, the same sample?)
CASES = [
    ("other figures", "  calls     125 at 50 a second", "  calls     7 at 25 a second", True),
    ("a sign and decimals", "  front     (0.819, -0.000, 0.574)", "  front     (-1.000, 0.000, 12.5)", True),
    ("wider numbers shift the columns", "  tick          2  writer alive", "  tick          1530  writer alive", True),
    ("a number glued to a unit", "  took  4s  pass", "  took  14s  pass", True),
    ("a server's random id", '"gmod;server:6942b7c1-2864117839@1.2.3.4:27015"', '"gmod;server:6b23d971-66@1.2.3.4:27015"', True),
    ("a word changed", "  link      writing for 2.5 s", "  link      linked for 2.5 s", False),
    ("a word in a number's place", "  calls     125 at 50 a second", "  calls     many at 50 a second", False),
    ("a line missing", "Quillop 1.1.0\n  module    x\n  record    y", "Quillop 1.1.0\n  module    x", False),
    ("lines swapped", "  record    y\n  link      z", "  link      z\n  record    y", False),
    ("a file name's build", "gmcl_quillop_linux64.dll", "gmcl_quillop_linux.dll", False),
    ("punctuation", "  context   none (server mode off)", "  context   none [server mode off]", False),
    # Numbers that are facts: a planted wrong one is a different sample.
    ("Quillop's version", "Quillop 1.1.0", "Quillop 1.2.0", False),
    ("Mumble's version", "    process: mumble 1.5", "    process: mumble 1.3", False),
    ("Mumble's version in a verdict", "  mumble    Mumble 1.5 is running", "  mumble    Mumble 1.3 is running", False),
    ("a count of passed", "e2e: 22 passed, 0 failed", "e2e: 24 passed, 0 failed", False),
    ("a count of failed", "e2e: 24 passed, 0 failed", "e2e: 22 passed, 2 failed", False),
    ("N of M", "2 of 8 players in 3D", "3 of 8 players in 3D", False),
    ("the summary's counts", "1 of 6 players in 3D; 1 could not tell", "1 of 6 players in 3D; 2 could not tell", False),
    ("a setting's percentage", "minimum volume 10 %", "minimum volume 80 %", False),
    ("a time beside a version", "  Mumble 1.3: 273 s", "  Mumble 1.3: 216 s", True),
    ("a rate beside a count", "system calls a second at 50 calls a second    0.50", "system calls a second at 50 calls a second    1.25", True),
    ("a line that cannot happen added", "  Bob  failing for 7 s\n  Carol  failing for 7 s; Mumble 1.5 is not running",
     "  Bob  failing for 7 s", False),
]

failed = 0
for what, doc, real, same in CASES:
    if (samples.normal(doc) == samples.normal(real)) != same:
        failed += 1
        print("FAIL: %s: %s counted as %s" % (what, repr((doc, real)), "different" if same else "the same"))

# What no single real output holds: one game writes one uid's record.
for text, why in [("  record    /dev/shm/MumbleLink.0\n    record: /dev/shm/MumbleLink.1000 is mapped", True),
                  ("  record    /dev/shm/MumbleLink.1000\n    record: /dev/shm/MumbleLink.1000 is mapped", False),
                  ("  record    none yet", False)]:
    if bool(samples.cannot_happen(text)) != why:
        failed += 1
        print("FAIL: %r taken for %s" % (text, "one that can happen" if why else "one that cannot"))

# Marks: a block right after its mark, indented in a list item or not; a
# block marked as no sample is passed over by name (None).
doc = ["text\n", "<!-- sample: a -->\n", "```text\n", "one\n", "```\n",
       "   <!-- sample: b -->\n", "\n", "   ```text\n", "   two\n", "   ```\n",
       "<!-- not a sample: Lua for addon authors -->\n", "```lua\n", "x()\n", "```\n",
       "<!-- not a sample -->\n", "```\n", "```\n"]
got = list(samples.blocks(doc))
if got != [("a", 3, 4, ""), ("b", 8, 9, "   "), (None, 12, 13, ""), (None, 16, 16, "")]:
    failed += 1
    print("FAIL: marked blocks: %r" % got)
# A block with no mark, a mark with no block, a block that never closes.
for broken in (["<!-- sample: a -->\n", "text\n"], ["<!-- sample: a -->\n", "text\n", "```\n", "x\n", "```\n"], ["text\n", "```\n", "x\n", "```\n"],
               ["```\n", "x\n", "```\n"], ["<!-- sample: a -->\n", "```\n", "never closed\n"]):
    try:
        list(samples.blocks(broken))
        failed += 1
        print("FAIL: no complaint about %r" % broken)
    except SystemExit:
        pass

# INSTALL.txt's indented blocks: lines deeper than the text of the line
# before them (a numbered step's, a list item's or a term's text is
# indented), up to a line no deeper; a colon before them or not.
text = ["Players\n", "1. Pick the file:\n", "\n", "     Windows   a.dll\n", "     Linux     b.dll\n",
        "   There is no file for macOS.\n", "Words, for example:\n", "  mumble    Mumble is not running\n",
        "\n", "A line that ends in a colon:\n", "with no block after it.\n",
        "2. Your folder, for example\n", "     C:\\Games\\bin\n", "\n",
        "   link     It must say so, else why,\n", "            wrapped under its term.\n"]
got = list(samples.install_blocks(text))
if got != [(4, ["     Windows   a.dll", "     Linux     b.dll"]), (8, ["  mumble    Mumble is not running"]),
           (13, ["     C:\\Games\\bin"])]:
    failed += 1
    print("FAIL: INSTALL.txt's blocks: %r" % got)

if failed:
    sys.exit(1)
print("ok: %d comparisons and the marks read as they must" % len(CASES))
