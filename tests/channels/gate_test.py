#!/usr/bin/python3
"""quillop-channels' bounds on requests and log lines and its memory of
nonces, on a clock of the test's own (a flood over the network would
measure the machine's speed, not the bound); and the limits docs/protocol.md
gives are the program's."""

import hashlib
import hmac
import os
import re
import sys
import tempfile

program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..",
                                                              "quillop-channels", "program")
sys.path.insert(0, program)
import base  # noqa: E402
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

state = tempfile.mkdtemp(prefix="quillop-gate-")
path = os.path.join(state, "nonces")
gate = qc.Gate(SECRET, path)
check("a nonce taken, kept in the state directory", attempt(gate, "c" * 16), 200)
check("after a restart: the same request a replay", attempt(qc.Gate(SECRET, path), "c" * 16, str(int(clock.now))),
      409)
clock.now += 2 * qc.WINDOW + 3
gate = qc.Gate(SECRET, path)
check("a restart after the window: the nonce forgotten, the file too", (sorted(gate.nonces), open(path).read()),
      ([], ""))
for i in range(400):
    attempt(gate, "d%015d" % i)
    clock.now += 1
check("the file rewritten as nonces go: its lines stay within twice the live", len(open(path).readlines())
      <= 2 * len(gate.nonces) + 64 + 1, True)

print("quillop-channels: the budgets of callers without the secret")
gate = qc.Gate(SECRET)
check("one address: 10 at once, then refused", [gate.admit_unsigned("192.0.2.1") for _ in range(11)],
      [True] * 10 + [False])
check("... while the game servers' budget is whole", sum(gate.admit() for _ in range(25)), 20)
check("another address: a budget of its own", gate.admit_unsigned("192.0.2.2"), True)
clock.now += 1
check("a second on: 2 more, not 3", [gate.admit_unsigned("192.0.2.1") for _ in range(3)], [True, True, False])
check("one IPv6 /64: one budget", sum(gate.admit_unsigned("2001:db8::%x" % i) for i in range(20)), 10)
check("the next /64: its own", gate.admit_unsigned("2001:db8:0:1::1"), True)
for i in range(qc.ADDRESSES - len(gate.unsigned)):
    gate.admit_unsigned("10.%d.%d.1" % (i // 256, i % 256))
check("addresses beyond the bound share one budget", sum(gate.admit_unsigned("10.200.%d.1" % i) for i in range(30)),
      10)
check("the budgets kept stay within the bound", len(gate.unsigned), qc.ADDRESSES)
clock.now += qc.UNSIGNED_BURST / qc.UNSIGNED_RATE
check("once idle budgets are whole again, a new address has its own",
      (gate.admit_unsigned("10.201.0.1"), gate.admit_unsigned("10.201.0.1"), len(gate.unsigned) <= qc.ADDRESSES),
      (True, True, True))

print("quillop-channels: what the log tells of refusals")
lines = []
qc.log = lines.append
gate = qc.Gate(SECRET)
for i in range(30):
    gate.refused("192.0.2.%d" % (i % 3), "POST", "/v1/state", 401, "wrong signature", False)
for i in range(5):
    gate.refused("192.0.2.9", "POST", "/v1/state", 429, "too many requests", False)
gate.dropped("192.0.2.7", "dropped: no whole request within 10 s")
check("a burst from callers without the secret: 10 lines at once", len(lines), 10)
check("the rest told at once after a quiet while", (gate.summary_due(), gate.summary(), lines[10:]), (0.0, None, [
    "refuse: 26 from 192.0.2.1 and 4 other addresses, counted, not logged one by one: 20 x 401 wrong signature; "
    "5 x 429 too many requests; 1 x dropped: no whole request within 10 s"]))
for i in range(3):
    gate.refused("192.0.2.1", "POST", "/v1/state", 401, "wrong signature", False)
check("more at once: told a second after the last count", (gate.summary_due(), gate.summary(), len(lines)),
      (qc.SUMMARY_EVERY, None, 11))
clock.now += qc.SUMMARY_EVERY
gate.summary()
check("... then in a line", lines[11:], ["refuse: 3 from 192.0.2.1, counted, not logged one by one: "
                                         "3 x 401 wrong signature"])
check("nothing left to tell", gate.summary_due(), None)
clock.now += 0.5
for i in range(5):
    gate.refused("192.0.2.1", "X\x1bY", "/\x1b[2J", 400, "bad request line", False)
check("1.5 s after the burst: 3 lines more, 2 counted", (len(lines), gate.summary_due()), (15, 0.5))
for i in range(20):
    gate.refused("203.0.113.5", "POST", "/v1/state", 400, "not JSON", True)
check("refusals of signed requests: a line each", len(lines), 15 + 20)
check("the caller's bytes escaped", lines[12], "refuse: X\\x1bY /\\x1b[2J from 192.0.2.1: 400 bad request line")

print("quillop-channels: the limits docs/protocol.md gives")
doc = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "protocol.md")).read()
table = dict(re.findall(r"^\|[^|]*\| `([A-Z_]+)` \| ([0-9]+) \|$", doc, re.M))
check("the table names the limits", sorted(table), sorted(["REQUEST_TIME", "SLOTS", "MAX_HEAD", "MAX_HEADERS",
                                                           "MAX_BODY", "DRAIN", "MAX_PLAYERS", "WINDOW", "RATE",
                                                           "UNSIGNED_RATE", "UNSIGNED_BURST", "ADDRESSES",
                                                           "LOG_RATE", "LOG_BURST", "SUMMARY_EVERY"]))
for name, value in sorted(table.items()):
    check("%s is %s" % (name, value), getattr(qc, name, getattr(base, name, None)), int(value))
sys.exit(1 if failed else 0)
