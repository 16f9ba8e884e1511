"""What the channels tables share: a failed row, waiting for a condition
with a generous deadline, and a free port on loopback."""

import socket
import time


class Failed(Exception):
    pass


def wait_for(what, cond, limit=60):
    end = time.monotonic() + limit
    while True:
        got = cond()
        if got:
            return got
        if time.monotonic() > end:
            raise Failed("%s: not within %d s" % (what, limit))
        time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
