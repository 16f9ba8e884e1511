#!/usr/bin/python3
"""A process the module's look takes for the player's Mumble, for the docs'
samples: started through a link named mumble (its comm is "mumble"), it
makes and maps the user's link record as Mumble does, and maps the library
whose name tells the version (libPocoFoundation.so, which 1.5 loads, or
libQt5Core.so, 1.3's). Prints "ready" once both are mapped, and lives until
stdin closes.
  mumble.py LIBRARY"""
import mmap
import os
import sys

# Mumble's LinkedMem on Linux, wchar_t being 4 bytes.
RECORD_SIZE = 10580

record = "/dev/shm/MumbleLink.%d" % os.getuid()
fd = os.open(record, os.O_RDWR | os.O_CREAT, 0o600)
if os.fstat(fd).st_size < RECORD_SIZE:
    os.ftruncate(fd, RECORD_SIZE)
shared = mmap.mmap(fd, RECORD_SIZE)
with open(sys.argv[1], "rb") as f:
    library = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
print("ready", flush=True)
sys.stdin.read()
