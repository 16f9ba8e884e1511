#!/usr/bin/python3
"""check_links.py on small trees, one case a row: the files, and what it must
say (ok, or the broken target it must name)."""

import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_links.py")

# (what the row shows, files {path: text}, the broken target or None)
CASES = [
    ("a file beside it", {"a.md": "[b](b.md)\n", "b.md": "x\n"}, None),
    ("a missing file", {"a.md": "see [b](b.md)\n"}, "b.md"),
    ("a folder", {"a.md": "[d](d/)\n", "d/x.txt": ""}, None),
    ("a file one folder up", {"d/a.md": "[r](../r.md)\n", "r.md": ""}, None),
    ("a missing file one folder up", {"d/a.md": "[r](../r.md)\n", "d/r.md": ""}, "../r.md"),
    ("a missing image", {"a.md": "![chart](docs/chart.png)\n"}, "docs/chart.png"),
    ("an image there", {"a.md": "![chart](c.png)\n", "c.png": ""}, None),
    ("a heading of its own file", {"a.md": "# Top\n## Players\n[p](#players)\n"}, None),
    ("no such heading", {"a.md": "## Players\n[p](#player)\n"}, "#player"),
    ("anchors are lower case", {"a.md": "## Players\n[p](#Players)\n"}, "#Players"),
    ("code and punctuation in a heading",
     {"a.md": "## Hearing it: `make e2e`\n[h](#hearing-it-make-e2e)\n"}, None),
    ("a link's text in a heading", {"a.md": "## See [the docs](x.md) now\n[s](#see-the-docs-now)\n", "x.md": ""}, None),
    ("a heading of another file", {"a.md": "[t](b.md#the-tree)\n", "b.md": "## The tree\n"}, None),
    ("no such heading in another file", {"a.md": "[t](b.md#the-trees)\n", "b.md": "## The tree\n"}, "b.md#the-trees"),
    ("a repeated heading numbered", {"a.md": "## Notes\n## Notes\n[n](#notes-1)\n"}, None),
    ("a repeated heading numbered once", {"a.md": "## Notes\n## Notes\n[n](#notes-2)\n"}, "#notes-2"),
    ("an underlined heading", {"a.md": "Players\n-------\n[p](#players)\n"}, None),
    ("a heading inside a code block is none",
     {"a.md": "```\n## Players\n```\n[p](#players)\n"}, "#players"),
    ("a link inside a code block is none", {"a.md": "~~~\n[b](b.md)\n~~~\n"}, None),
    ("a link inside a code span is none", {"a.md": "type `[b](b.md)`\n"}, None),
    ("a reference definition", {"a.md": "[b]\n\n[b]: gone.md\n"}, "gone.md"),
    ("other sites are not followed", {"a.md": "[m](https://example.invalid/x#y)\n"}, None),
    ("a title after the target", {"a.md": "[b](b.md \"B\")\n"}, "b.md"),
    ("an anchor in a file that is not Markdown", {"a.md": "[x](x.txt#top)\n", "x.txt": ""}, "x.txt#top"),
    ("a space written %20", {"a.md": "[x](my%20file.md)\n", "my file.md": ""}, None),
]


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        for path, text in files.items():
            full = os.path.join(tmp, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        md = sorted(p for p in files if p.endswith(".md"))
        return subprocess.run([sys.executable, CHECKER] + md, cwd=tmp, capture_output=True, text=True)


def main():
    failed = 0
    for what, files, broken in CASES:
        r = run(files)
        if broken is None:
            good = r.returncode == 0
        else:
            good = r.returncode == 1 and (": %s: " % broken) in r.stdout
        if not good:
            failed += 1
            print("FAIL: %s: exit %d, want %s\n%s%s" % (what, r.returncode,
                  "0" if broken is None else "1 naming " + broken, r.stdout, r.stderr))
    if failed:
        return 1
    print("ok: the link check tells every row's broken link from a good one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
