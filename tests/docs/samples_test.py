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
]

failed = 0
for what, doc, real, same in CASES:
    if (samples.normal(doc) == samples.normal(real)) != same:
        failed += 1
        print("FAIL: %s: %s counted as %s" % (what, repr((doc, real)), "different" if same else "the same"))

# Marks: a block right after its mark, indented in a list item or not.
doc = ["text\n", "<!-- sample: a -->\n", "```text\n", "one\n", "```\n",
       "   <!-- sample: b -->\n", "\n", "   ```text\n", "   two\n", "   ```\n"]
got = list(samples.blocks(doc))
if got != [("a", 3, 4, ""), ("b", 8, 9, "   ")]:
    failed += 1
    print("FAIL: marked blocks: %r" % got)
for broken in (["<!-- sample: a -->\n", "text\n"], ["<!-- sample: a -->\n", "```\n", "never closed\n"]):
    try:
        list(samples.blocks(broken))
        failed += 1
        print("FAIL: no complaint about %r" % broken)
    except SystemExit:
        pass

if failed:
    sys.exit(1)
print("ok: %d comparisons and the marks read as they must" % len(CASES))
