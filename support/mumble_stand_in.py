"""A stand-in for a running Linux Mumble, for the look's tests and bench.

Run it as a program named mumble (a copy of the Python interpreter under
that name, so that its comm is Mumble's): it listens on Mumble's own socket
as Mumble does ($XDG_RUNTIME_DIR/MumbleSocket, or ~/.MumbleSocket when
XDG_RUNTIME_DIR is unset), accepting and closing every connection without
a word; maps the player's link record if asked, and any files named as
Mumble's libraries are, so that its map tells a version. It removes its
socket when it is stopped (SIGTERM), as Mumble does when it quits.

    mumble stand_in.py [--map] [--no-socket] [--socket PATH] [--ready FILE] [LIBRARY...]
"""
import argparse
import mmap
import os
import signal
import socket
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--map", action="store_true", help="map /dev/shm/MumbleLink.<uid>, making it if need be")
parser.add_argument("--no-socket", action="store_true", help="listen on no socket (a Mumble whose socket cannot be reached)")
parser.add_argument("--socket", help="listen here instead of where Mumble does")
parser.add_argument("--ready", help="a file made once everything is in place")
parser.add_argument("libraries", nargs="*", help="files mapped as the libraries a Mumble loads")
args = parser.parse_args()

kept = [mmap.mmap(os.open(p, os.O_RDONLY), 0, prot=mmap.PROT_READ) for p in args.libraries]
if args.map:
    fd = os.open("/dev/shm/MumbleLink.%d" % os.getuid(), os.O_RDWR | os.O_CREAT, 0o600)
    os.ftruncate(fd, 10580)
    kept.append(mmap.mmap(fd, 10580))

path = None
if not args.no_socket:
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    path = args.socket or (os.path.join(runtime, "MumbleSocket") if runtime else os.path.expanduser("~/.MumbleSocket"))
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)


def stop(*_):
    if path is not None:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)
if args.ready:
    open(args.ready, "w").close()
while True:
    if path is None:
        signal.pause()
    else:
        connection, _ = listener.accept()
        connection.close()
