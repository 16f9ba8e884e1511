#!/usr/bin/python3
"""Packs a staged tree into a zip that depends on nothing but the files' bytes
and one time: entries sorted by path, files alone, every entry dated TIME
(seconds since 1970, UTC), modules and programs 0755 and the rest 0644, no extra fields
(a packer that copies the files' own times would carry their change time).
  release_zip.py ARCHIVE TIME STAGE"""
import os
import sys
import time
import zipfile

# What runs: the modules, and the program beside the Mumble server.
PROGRAMS = ("quillop-channels/quillop-channels",)

archive, epoch, stage = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# A zip entry holds no time before 1980.
stamp = time.gmtime(max(epoch, 315532800))[:6]

paths = []
for folder, _, files in os.walk(stage):
    paths += [os.path.relpath(os.path.join(folder, f), stage).replace(os.sep, "/") for f in files]

with zipfile.ZipFile(archive + ".part", "w") as z:
    for path in sorted(paths):
        entry = zipfile.ZipInfo(path, stamp)
        entry.create_system = 3  # Unix, so the permissions below count
        entry.external_attr = (0o100755 if path.endswith(".dll") or path in PROGRAMS else 0o100644) << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(stage, path), "rb") as f:
            z.writestr(entry, f.read(), compresslevel=9)
os.replace(archive + ".part", archive)
