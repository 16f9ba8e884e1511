#!/usr/bin/python3
"""Packs quillop-channels' parts into the one file that ships: a Python zip
application (the interpreter's line, then a zip of its .py files). It depends
on the files' bytes alone, as the release archive does: entries sorted, each
dated 1980-01-01, so packing the same parts again gives the same file.
   pack_program.py SOURCE_DIR OUT"""

import os
import sys
import zipfile

source, out = sys.argv[1], sys.argv[2]
os.makedirs(os.path.dirname(out), exist_ok=True)
with open(out + ".part", "wb") as f:
    # The interpreter's line, then the zip written after it, as zipapp does.
    f.write(b"#!/usr/bin/python3\n")
    with zipfile.ZipFile(f, "w") as z:
        for name in sorted(n for n in os.listdir(source) if n.endswith(".py")):
            entry = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
            entry.create_system = 3
            entry.external_attr = 0o100644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(source, name), "rb") as part:
                z.writestr(entry, part.read(), compresslevel=9)
os.chmod(out + ".part", 0o755)
os.replace(out + ".part", out)
