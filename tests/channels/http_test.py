#!/usr/bin/python3
"""quillop-channels' HTTP side against hostile callers, over real sockets on
loopback. No Mumble server runs: the program answers a signed request with
200 and "mumble": "unreachable". A table of rows, each against a program
started for it; for each, what the game server's signed requests got and
what the program did with the rest (its log, its memory).
    http_test.py [--program quillop-channels/program]"""

import argparse
import hashlib
import hmac
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fixture import Failed, free_port, wait_for  # noqa: E402
SRC = os.path.dirname(os.path.dirname(HERE))
SECRET = b"http-test-" + secrets.token_hex(16).encode()
MIB = 1024 * 1024

args = argparse.ArgumentParser()
args.add_argument("--program", default=os.path.join(SRC, "quillop-channels", "program"))
opts = args.parse_args()
run = tempfile.mkdtemp(prefix="quillop-http-")


def write(path, data, mode=0o600):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


class Program:
    """The program on a port of its own, its log in a file."""

    def __init__(self, extra=(), secret_file=None, state=None, wait=True, prefix=(), env=None):
        self.dir = tempfile.mkdtemp(dir=run)
        self.port = free_port()
        self.state = state or os.path.join(self.dir, "state")
        secret_file = secret_file or write(os.path.join(self.dir, "secret"), SECRET + b"\n")
        self.logfile = os.path.join(self.dir, "log")
        with open(self.logfile, "w") as log:
            self.proc = subprocess.Popen(
                list(prefix) + [sys.executable, opts.program, "--secret-file", secret_file,
                                "--listen", "127.0.0.1:%d" % self.port, "--ice", "127.0.0.1:1",
                                "--state-dir", self.state] + list(extra),
                stdout=log, stderr=subprocess.STDOUT, env=env)
        if wait:
            wait_for("the program listening", lambda: "listening on" in self.log() or self.proc.poll() is not None)
            if self.proc.poll() is not None:
                raise Failed("the program stopped: %s" % self.log().strip()[-300:])

    def log(self):
        with open(self.logfile, errors="replace") as f:
            return f.read()

    def status(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M).group(1)) * 1024

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def signed(body=None, server="Quillop Test Server", channel="red", nonce=None, stamp=None):
    """A request as the game server sends it, as bytes."""
    if body is None:
        body = json.dumps({"server": server, "players": [{"token": "T" * 20, "channel": channel}]}).encode()
    stamp = str(int(time.time())) if stamp is None else stamp
    nonce = nonce or secrets.token_hex(12)
    sig = hmac.new(SECRET, stamp.encode() + b"\n" + nonce.encode() + b"\n" + body, hashlib.sha256).hexdigest()
    return raw(body, {"Content-Type": "application/json", "X-Quillop-Time": stamp, "X-Quillop-Nonce": nonce,
                      "X-Quillop-Signature": sig})


def unsigned(body=b'{"server": "x", "players": []}'):
    return raw(body, {"Content-Type": "application/json", "X-Quillop-Time": str(int(time.time())),
                      "X-Quillop-Nonce": secrets.token_hex(12), "X-Quillop-Signature": "0" * 64})


def raw(body, headers, line="POST /v1/state HTTP/1.1"):
    head = [line, "Host: 127.0.0.1", "Content-Length: %d" % len(body)] + ["%s: %s" % kv for kv in headers.items()]
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def exchange(port, data, tls=None, timeout=30):
    """(status, reply document) of one request; (None, why) if none came."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError as e:
        return None, "connect: %s" % e
    try:
        if tls:
            s = tls.wrap_socket(s, server_hostname="127.0.0.1")
        try:
            s.sendall(data)
        except OSError:
            pass    # the program may answer and shut before it read everything
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError as e:
        return None, "%s: %s" % (type(e).__name__, e)
    finally:
        s.close()
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", got)
    if not m:
        return None, "no reply (%r)" % got[:60]
    try:
        doc = json.loads(got.partition(b"\r\n\r\n")[2])
    except ValueError:
        doc = None
    return int(m.group(1)), doc


def accounted(log):
    """How many refusals the log tells: one per line, or the count a line of
    counted refusals gives."""
    n = 0
    for line in log.splitlines():
        m = re.match(r"refuse: (\d+) (?:requests )?from ", line)
        if m:
            n += int(m.group(1))
        elif re.match(r"refuse: .* from [0-9a-f.:]+: \d{3} ", line):
            n += 1
    return n


def told(p, n, limit=60):
    """How many refusals the log tells once it tells n, or at the deadline."""
    try:
        wait_for("the log telling %d" % n, lambda: accounted(p.log()) >= n, limit)
    except Failed:
        pass
    return accounted(p.log())


class Crowd:
    """Threads that do one thing over and over until stopped."""

    def __init__(self, n, work):
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._loop, args=(work,), daemon=True) for _ in range(n)]
        for t in self.threads:
            t.start()

    def _loop(self, work):
        while not self.stop.is_set():
            try:
                work(self.stop)
            except OSError:
                pass

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(60)


def game_requests(p, n, tls=None):
    """The game server's signed requests, below its bound of 20 a second: each
    must be answered 200."""
    for i in range(n):
        status, doc = exchange(p.port, signed(), tls)
        if status != 200 or doc.get("mumble") != "unreachable":
            raise Failed("the game's request %d of %d got %s %s" % (i + 1, n, status, doc))
        time.sleep(0.1)


# --- The table ----------------------------------------------------------------------

results = []


def row(name, expected, check):
    programs = []
    try:
        check(programs)
        ok, note = True, ""
    except Failed as e:
        ok, note = False, str(e)
    except Exception as e:
        ok, note = False, "%s: %s" % (type(e).__name__, e)
    for p in programs:
        p.stop()
    if not ok and programs:
        note += "\n--- its log ---\n" + programs[-1].log()[-2500:]
    results.append(ok)
    print("  %-44s %-52s %s%s" % (name, expected, "pass" if ok else "FAIL", ("  (" + note + ")") if note else ""),
          flush=True)


def started(programs, *a, **kw):
    p = Program(*a, **kw)
    programs.append(p)
    return p


def flood(programs):
    p = started(programs)
    refused = []

    def caller(stop):
        refused.append(exchange(p.port, unsigned())[0])
    crowd = Crowd(8, caller)
    try:
        wait_for("the flood over its budget (a 429)", lambda: 429 in refused)
        game_requests(p, 20)
    finally:
        crowd.end()


def slow(programs):
    p = started(programs)
    held = []

    def dribble(stop):
        # A header byte every 4 s, reconnecting when let go.
        with socket.create_connection(("127.0.0.1", p.port), timeout=30) as s:
            s.sendall(b"POST /v1/state HTTP/1.1\r\nX")
            held.append(s)
            while not stop.wait(4):
                s.sendall(b"x")
    crowd = Crowd(32, dribble)
    try:
        wait_for("32 connections held", lambda: len(held) >= 32, 30)
        game_requests(p, 10)
        wait_for("what was dropped logged", lambda: re.search(r"refuse: \d+ from .*dropped", p.log()), 30)
    finally:
        crowd.end()


def headers(programs):
    p = started(programs)
    game_requests(p, 1)
    before = p.status("VmRSS")
    line = b"X-Pad: " + b"a" * 65000 + b"\r\n"

    def big(stop):
        with socket.create_connection(("127.0.0.1", p.port), timeout=30) as s:
            try:
                s.sendall(b"POST /v1/state HTTP/1.1\r\n")
                for _ in range(99):
                    s.sendall(line)
                s.sendall(b"\r\n")
                s.recv(100)
            except OSError:
                pass
        stop.set()
    crowds = [Crowd(1, big) for _ in range(32)]
    for c in crowds:
        for t in c.threads:
            t.join(120)
    grown = p.status("VmHWM") - before
    print("      memory: %.1f MiB at rest, peak %.1f MiB more under 32 x 99 headers of 65,000 bytes"
          % (before / MIB, grown / MIB))
    if grown > 32 * MIB:
        raise Failed("the peak grew by %.0f MiB" % (grown / MIB))
    game_requests(p, 1)


MALFORMED = [
    # (what, request, code)
    ("a header line of 65,000 bytes", raw(b"{}", {"X-Pad": "a" * 65000}), 431),
    ("40 header lines", raw(b"{}", {"X-Pad-%d" % i: "a" for i in range(40)}), 431),
    ("a non-ASCII byte in the signature", raw(b"{}", {"X-Quillop-Time": "1", "X-Quillop-Nonce": "a" * 16,
                                                      "X-Quillop-Signature": "\xe9" * 64}), 400),
    ("a signature of 63 hex digits", raw(b"{}", {"X-Quillop-Time": "1", "X-Quillop-Nonce": "a" * 16,
                                                 "X-Quillop-Signature": "a" * 63}), 400),
    ("the nonce twice", signed().replace(b"X-Quillop-Nonce", b"X-Quillop-Nonce: %s\r\nX-Quillop-Nonce"
                                         % (b"b" * 16), 1), 400),
    ("an ESC in the method", raw(b"", {}, "\x1b[2J\x1b[31mFOO /v1/state HTTP/1.1"), 400),
    ("an unknown method", raw(b"", {}, "FOO /v1/state HTTP/1.1"), 405),
]


def malformed(programs):
    p = started(programs)
    for what, data, code in MALFORMED:
        status, doc = exchange(p.port, data)
        if status != code or not isinstance(doc, dict) or not doc.get("error"):
            raise Failed("%s: got %s %s, want %d with a reason" % (what, status, doc, code))
    if "Traceback" in p.log() or "\x1b" in p.log():
        raise Failed("a traceback or a raw ESC in the log")
    game_requests(p, 1)


def log_flood(programs):
    p = started(programs)
    kinds = [raw(b"", {}, "\x1b[2J\x1b[31mFOO / HTTP/1.1"), b"garbage\r\n\r\n", raw(b"", {}, "FOO / HTTP/1.1"),
             b"POST /v1/state HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"]
    start = time.monotonic()
    n = 0
    for i in range(300):
        s = socket.create_connection(("127.0.0.1", p.port), timeout=30)
        s.sendall(kinds[i % 4])
        if i % 4 == 3:
            # A caller that hangs up mid-request, with a reset.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            s.recv(1000)
        s.close()
        n += 1
    told(p, n)
    elapsed = time.monotonic() - start
    log = p.log()
    lines = [l for l in log.splitlines() if l.startswith("refuse:")]
    # At most 10 at once and 2 a second, and a line of counts a second.
    bound = 10 + 3 * (elapsed + 2)
    if accounted(log) != n or len(lines) > bound or "Traceback" in log or "\x1b" in log:
        raise Failed("%d told of %d, in %d lines (at most %d in %.1f s); a traceback: %s, a raw ESC: %s"
                     % (accounted(log), n, len(lines), bound, elapsed, "Traceback" in log, "\x1b" in log))


def counted(programs):
    p = started(programs)
    codes = [exchange(p.port, unsigned())[0] for _ in range(30)]
    if set(codes) - {401, 429}:
        raise Failed("the burst got %s" % codes)
    if told(p, 30) != 30:
        raise Failed("the log tells %d" % accounted(p.log()))


def replay(programs):
    p = started(programs)
    request = signed()
    if exchange(p.port, request)[0] != 200:
        raise Failed("the request refused the first time")
    p.stop(signal.SIGKILL)
    p = started(programs, state=p.state)
    status, doc = exchange(p.port, request)
    if status != 409 or "replay" not in doc.get("error", ""):
        raise Failed("the replay after a restart got %s %s" % (status, doc))
    game_requests(p, 1)


NAMES = [
    # (server, channel, code)
    ("Red/Blue", "red", 400),
    ("Quillop Test Server", "red\u202e", 400),
    ("\u202eQuillop", "red", 400),
    ("Quillop", "red\u2028blue", 400),
    ("Quillop", "red\u200bblue", 400),
    ("Quillop \u00e9t\u00e9", "rouge \u00e9", 200),
]


def names(programs):
    p = started(programs)
    for server, channel, code in NAMES:
        status, doc = exchange(p.port, signed(server=server, channel=channel))
        if status != code:
            raise Failed("server %r, channel %r: got %s %s" % (server, channel, status, doc))
        time.sleep(0.1)


def https(programs):
    cert, key = os.path.join(run, "cert.pem"), os.path.join(run, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=quillop-channels-test",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    os.chmod(key, 0o600)
    p = Program(["--listen", "192.0.2.1:1"], wait=False)
    programs.append(p)
    if p.proc.wait(30) == 0 or "not a loopback address" not in p.log():
        raise Failed("plain HTTP off loopback: %s" % p.log().strip())
    p = started(programs, ["--certificate", cert, "--key", key])
    if "listening on https://" not in p.log():
        raise Failed("no https in %s" % p.log().strip())
    tls = ssl.create_default_context(cafile=cert)
    game_requests(p, 2, tls)
    status, why = exchange(p.port, signed())
    if status is not None:
        raise Failed("plain HTTP to the HTTPS port got %s" % status)
    # Callers that connect and never start the handshake hold no one out.
    idle = [socket.create_connection(("127.0.0.1", p.port), timeout=30) for _ in range(32)]
    try:
        game_requests(p, 2, tls)
    finally:
        for s in idle:
            s.close()
    wait_for("the failed handshake counted", lambda: "TLS handshake failed" in p.log(), 30)


def acl(path, *users):
    # A POSIX access ACL: the owner rw, named users r, the group and others nothing.
    entries = [(0x01, 6, 0xffffffff)] + [(0x02, 4, u) for u in users] + [(0x04, 0, 0xffffffff),
                                                                         (0x10, 4, 0xffffffff), (0x20, 0, 0xffffffff)]
    os.setxattr(path, "system.posix_acl_access", struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e)
                                                                                 for e in entries))


SECRETS = [
    # (what, the secret's mode, the Ice secret's mode, a named user in an ACL, taken)
    ("0600", 0o600, None, None, True),
    ("0644: others read", 0o644, None, None, False),
    ("0640: its group reads", 0o640, None, None, False),
    ("an Ice secret 0644", 0o600, 0o644, None, False),
    ("0400 + ACL user:self:r (systemd's credentials)", 0o400, None, os.geteuid(), True),
    ("0400 + ACL user:another:r", 0o400, None, os.geteuid() + 1, False),
]


def secret_files(programs):
    for what, mode, ice_mode, user, taken in SECRETS:
        d = tempfile.mkdtemp(dir=run)
        path = write(os.path.join(d, "secret"), SECRET + b"\n", 0o600)
        extra = []
        if ice_mode is not None:
            extra = ["--ice-secret-file", write(os.path.join(d, "ice-secret"), b"ice\n", ice_mode)]
        if user is not None:
            try:
                acl(path, user)
            except OSError as e:
                print("      %s: skipped (no ACLs here: %s)" % (what, e.strerror))
                continue
        os.chmod(path, mode) if user is None else None
        p = Program(extra, secret_file=path, wait=False)
        programs.append(p)
        wait_for("the program listening or stopped", lambda: "listening on" in p.log() or p.proc.poll() is not None)
        if taken != ("listening on" in p.log()) or (not taken and "can read it, not only its owner" not in p.log()):
            raise Failed("%s: %s" % (what, p.log().strip()[-200:]))
        p.stop()


def unit_limits(programs):
    # The shipped unit's address limit and environment, on the program under
    # load: the slow connections and a flood at once.
    unit = open(os.path.join(SRC, "quillop-channels", "quillop-channels.service")).read()
    limit = re.search(r"^LimitAS=(\d+)M$", unit, re.M)
    if not limit:
        raise Failed("no LimitAS=...M in the unit")
    env = dict(os.environ)
    for m in re.finditer(r"^Environment=(\w+)=(\S+)$", unit, re.M):
        env[m.group(1)] = m.group(2)
    p = started(programs, prefix=["prlimit", "--as=%d" % (int(limit.group(1)) * MIB), "--"], env=env)

    def dribble(stop):
        with socket.create_connection(("127.0.0.1", p.port), timeout=30) as s:
            s.sendall(b"POST /v1/state HTTP/1.1\r\nX")
            stop.wait(2)
    crowd = Crowd(40, dribble)
    try:
        game_requests(p, 5)
    finally:
        crowd.end()
    print("      address space: peak %.0f MiB of the unit's %s MiB" % (p.status("VmPeak") / MIB, limit.group(1)))
    if shutil.which("systemd-analyze"):
        # The unit as systemd reads it, with the program where the unit runs it.
        path = os.path.join(run, "quillop-channels.service")
        with open(path, "w") as f:
            f.write(unit.replace("ExecStart=/usr/local/bin/quillop-channels",
                                 "ExecStart=%s %s" % (sys.executable, opts.program)))
        verify = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True)
        if verify.returncode != 0 or verify.stdout.strip() or verify.stderr.strip():
            raise Failed("systemd-analyze verify: %s%s" % (verify.stdout, verify.stderr))


print("quillop-channels: its HTTP side against hostile callers (one program per row)")
try:
    row("unsigned flood beside signed requests", "the game's requests 200 throughout", flood)
    row("32 connections, a header byte every 4 s", "the game's requests 200; the dropped logged", slow)
    row("32 x 99 header lines of 65,000 bytes", "memory peak within 32 MiB more; 200 after", headers)
    row("malformed requests", "4xx with a reason each; no traceback", malformed)
    row("a log flood: bad lines, ESC, hang-ups", "all told, bounded lines, escaped", log_flood)
    row("a burst of 30 refused requests", "the log tells 30", counted)
    row("a replay after a restart (kill -9)", "409 nonce seen before", replay)
    row("'/', U+202E and other format characters", "400 each; accented names 200", names)
    row("HTTPS", "off loopback only with a certificate; 200", https)
    row("secret files others can read", "refused; systemd's credentials taken", secret_files)
    row("the unit's address limit, under load", "the game's requests 200", unit_limits)
finally:
    shutil.rmtree(run, ignore_errors=True)
failed = results.count(False)
print("http: %d rows passed, %d failed" % (len(results) - failed, failed))
sys.exit(1 if failed or not results else 0)
