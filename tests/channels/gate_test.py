#!/usr/bin/python3
"""quillop-channels' bound on requests and its memory of nonces, on a clock
of the test's own (a flood over the network would measure the machine's
speed, not the bound)."""

import hashlib
import hmac
import os
import sys
import types

program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..",
                                                              "quillop-channels", "program")
sys.path.insert(0, program)
import web as qc  # noqa: E402  (the program's HTTP side, from its folder)


class Clock:
    def __init__(self):
        self.now = 1000000.0

    def monotonic(self):
        return self.now

    def time(self):
        return self.now


clock = Clock()
qc.time = clock
SECRET = b"0123456789abcdef0123"
failed = 0


def check(name, got, want):
    global failed
    ok = got == want
    failed += not ok
    print("  %-60s %s" % (name, "pass" if ok else "FAIL (got %r, want %r)" % (got, want)))


def sig(stamp, nonce, body):
    return hmac.new(SECRET, ("%s\n%s\n" % (stamp, nonce)).encode() + body, hashlib.sha256).hexdigest()


def attempt(gate, nonce, stamp=None):
    stamp = str(int(clock.now)) if stamp is None else stamp
    try:
        gate.check(stamp, nonce, sig(stamp, nonce, b"{}"), b"{}")
        return 200
    except qc.Refusal as r:
        return r.code


print("quillop-channels: the bound on requests and the nonces")
gate = qc.Gate(SECRET)
check("a burst of 20 at one instant: all taken", [gate.admit() for _ in range(20)], [True] * 20)
check("the 21st at that instant: refused", gate.admit(), False)
clock.now += 0.05
check("one more 1/20 s later", (gate.admit(), gate.admit()), (True, False))
clock.now += 10
check("after a quiet while: 20 again, not more", sum(gate.admit() for _ in range(40)), 20)

gate = qc.Gate(SECRET)
check("a nonce taken", attempt(gate, "a" * 16), 200)
check("the same nonce again: a replay", attempt(gate, "a" * 16), 409)
clock.now += 2 * qc.WINDOW
check("the same nonce 240 s on, with a time still in the window", attempt(gate, "a" * 16, str(int(clock.now) - 110)),
      409)
clock.now += 60
check("a new nonce a while later", attempt(gate, "b" * 16), 200)
check("nonces out of the window forgotten (the memory stays bounded)", sorted(gate.nonces), ["b" * 16])
sys.exit(1 if failed else 0)
