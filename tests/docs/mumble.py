#!/usr/bin/python3
"""A process the module's look takes for the player's Mumble, for the docs'
samples: started through a link named mumble (its comm is "mumble"), it
makes and maps the user's link record as Mumble does, and maps the library
whose name tells the version (libPocoFoundation.so, which 1.5 loads, or
libQt5Core.so, 1.3's), and listens on Mumble's own socket as Mumble does
(~/.MumbleSocket: the scenes unset XDG_RUNTIME_DIR). Prints "ready" once
all is in place, and lives until stdin closes.
  mumble.py LIBRARY"""
import mmap
import os
import socket
import sys
import threading

# Mumble's LinkedMem on Linux, wchar_t being 4 bytes.
RECORD_SIZE = 10580

record = "/dev/shm/MumbleLink.%d" % os.getuid()
fd = os.open(record, os.O_RDWR | os.O_CREAT, 0o600)
if os.fstat(fd).st_size < RECORD_SIZE:
    os.ftruncate(fd, RECORD_SIZE)
shared = mmap.mmap(fd, RECORD_SIZE)
with open(sys.argv[1], "rb") as f:
    library = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
place = os.path.join(os.environ["XDG_RUNTIME_DIR"], "MumbleSocket") if os.environ.get("XDG_RUNTIME_DIR") \
    else os.path.expanduser("~/.MumbleSocket")
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(place)
listener.listen(16)


def answer():
    while True:
        connection, _ = listener.accept()
        connection.close()


threading.Thread(target=answer, daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
os.unlink(place)
