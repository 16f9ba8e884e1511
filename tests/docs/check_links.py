#!/usr/bin/python3
"""Every link in our Markdown files leads somewhere: a file or folder of the
tree, and a heading of the file it names (or of its own file, for #anchor),
with the anchors GitHub makes. Links to other sites are not followed (no
network here). Prints each broken link as FILE:LINE: TARGET: WHY and exits 1
if there is any.

    check_links.py FILE.md|FOLDER...    (a folder: every .md file in it)
"""

import os
import re
import sys
import urllib.parse

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
INLINE = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*(<[^>]*>|[^)\s]+)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
EXTERNAL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def lines_outside_code(text):
    """(line number, line) for every line not inside a fenced code block."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)
            continue
        if fence is not None:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) and not line.strip()[len(m.group(1)):]:
                fence = None
            continue
        yield number, line


def plain_heading(text):
    """A heading's text as GitHub reads it for its anchor: code spans keep
    their content, links their text, images nothing."""
    text = CODE_SPAN.sub(lambda m: m.group(2), text)
    text = re.sub(r"!\[[^\]]*\]\([^)]*\)", "", text)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    return text


def slug(text):
    """GitHub's anchor: lower case, anything but letters, digits, spaces,
    hyphens and underscores dropped, each space a hyphen."""
    text = plain_heading(text).strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor a file's headings give, repeated ones numbered -1, -2..."""
    seen = {}
    found = set()
    previous = None
    for _, line in lines_outside_code(text):
        m = ATX.match(line)
        heading = m.group(2) if m else None
        if heading is None and previous and previous.strip() and SETEXT.match(line) \
                and not ATX.match(previous) and not previous.startswith(("    ", "\t")):
            heading = previous.strip()
        previous = line
        if heading is None:
            continue
        base = slug(heading)
        anchor = base if base not in seen else "%s-%d" % (base, seen[base])
        seen[base] = seen.get(base, 0) + 1
        found.add(anchor)
    return found


def links(text):
    """(line number, target) for every link and image outside code."""
    for number, line in lines_outside_code(text):
        m = REFERENCE.match(line)
        if m:
            yield number, m.group(1)
            continue
        line = CODE_SPAN.sub("", line)
        for m in INLINE.finditer(line):
            yield number, m.group(2)


def check(path, cache):
    problems = []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    here = os.path.dirname(path)
    for number, target in links(text):
        if target.startswith("<") and target.endswith(">"):
            target = target[1:-1]
        if EXTERNAL.match(target):
            continue
        name, _, anchor = target.partition("#")
        name = urllib.parse.unquote(name)
        anchor = urllib.parse.unquote(anchor)
        where = os.path.normpath(os.path.join(here, name)) if name else path
        if not os.path.exists(where):
            problems.append("%s:%d: %s: no such file or folder %s" % (path, number, target, where))
            continue
        if not anchor and "#" not in target:
            continue
        if os.path.isdir(where) or not where.endswith(".md"):
            problems.append("%s:%d: %s: an anchor in %s, which has no headings" % (path, number, target, where))
            continue
        if where not in cache:
            with open(where, encoding="utf-8") as f:
                cache[where] = anchors(f.read())
        if anchor not in cache[where]:
            problems.append("%s:%d: %s: no heading in %s has the anchor #%s" % (path, number, target, where, anchor))
    return problems


def main(paths):
    if not paths:
        print("usage: check_links.py FILE.md|FOLDER...", file=sys.stderr)
        return 2
    files = []
    for path in paths:
        if os.path.isdir(path):
            files += sorted(os.path.join(d, n) for d, _, names in os.walk(path) for n in names if n.endswith(".md"))
        else:
            files.append(path)
    paths = files
    cache = {}
    problems = []
    for path in paths:
        problems += check(os.path.normpath(path), cache)
    for p in problems:
        print(p)
    if problems:
        print("FAIL: %d broken link(s)" % len(problems))
        return 1
    print("ok: every link in %d file(s) leads to a file and heading that exist" % len(paths))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
