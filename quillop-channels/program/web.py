"""The HTTP side: the game server's signed requests, their checks and limits
(docs/protocol.md says each one)."""

import collections
import hashlib
import hmac
import http
import json
import os
import re
import socket
import socketserver
import ssl
import sys
import threading
import time
import traceback
import unicodedata

from base import CONTROL, DECIMAL, MAX_BODY, MAX_PLAYERS, NONCE, PATH, RATE, TOKEN, WINDOW, log

# Callers without the secret (or whose request cannot be told signed): a
# budget per address (an IPv6 /64 counts as one), apart from the game's.
UNSIGNED_RATE = 2       # requests a second per address
UNSIGNED_BURST = 10
ADDRESSES = 1024        # addresses with a budget of their own; the rest share one
# Their refusals: so many log lines a second, the rest counted in a line of
# their own at most once a second.
LOG_RATE = 2
LOG_BURST = 10
SUMMARY_EVERY = 1.0
REQUEST_TIME = 10       # seconds from the connection to the reply, TLS handshake and all
SLOTS = 32              # connections served at once
MAX_HEAD = 8192         # bytes of the request line and headers together
MAX_HEADERS = 32        # header lines
DRAIN = 16 * MAX_BODY   # a larger body is read (and dropped) up to this, so the caller gets its 413
SIGNATURE = re.compile(r"[0-9a-fA-F]{64}\Z")
METHOD = re.compile(r"[A-Z]{1,16}\Z")
HEADER_NAME = re.compile(rb"[!#$%&'*+.^_`|~0-9A-Za-z-]{1,64}\Z")
# Headers the program reads: each at most once, printable ASCII alone.
READ = ("content-length", "content-type", "transfer-encoding", "x-quillop-time", "x-quillop-nonce",
        "x-quillop-signature")
STACK = 512 * 1024      # a connection's thread needs little; the address limit counts every stack


class Refusal(Exception):
    def __init__(self, code, reason, signed=False):
        Exception.__init__(self, reason)
        self.code = code
        self.reason = reason
        # Whether the caller proved it holds the secret (with a fresh request).
        self.signed = signed


class Hangup(Exception):
    """The caller went (or was let go) before its request was whole."""


def escaped(text, limit=60):
    """Bytes off the wire (as Latin-1 text) as one safe log word."""
    return "".join(c if " " <= c <= "~" and c != "\\" else "\\x%02x" % (ord(c) & 0xff) for c in text[:limit])


class Bucket:
    __slots__ = ("tokens", "filled")

    def __init__(self, burst, now):
        self.tokens = float(burst)
        self.filled = now

    def take(self, burst, rate, now):
        self.tokens = min(float(burst), self.tokens + (now - self.filled) * rate)
        self.filled = now
        if self.tokens < 1.0:
            return False
        self.tokens -= 1.0
        return True


def budget_key(peer):
    # An IPv6 caller holds a /64 at least: one budget for all of it.
    if ":" in peer:
        try:
            return socket.inet_pton(socket.AF_INET6, peer.split("%")[0])[:8]
        except OSError:
            pass
    return peer


class Gate:
    """Signature, replay and rate checks, and what of the refusals is logged,
    in one place for every request."""

    def __init__(self, secret, nonces_path=None):
        self.secret = secret
        self.lock = threading.Lock()
        now = time.monotonic()
        self.nonces = {}            # nonce -> when it may be forgotten (Unix time, so it outlives a restart)
        self.tokens = Bucket(RATE, now)     # the signed requests of every game server together
        self.unsigned = {}          # budget_key(address) -> Bucket
        self.others = Bucket(UNSIGNED_BURST, now)   # shared by the addresses beyond ADDRESSES
        self.lines = Bucket(LOG_BURST, now)
        self.untold = collections.Counter()     # refusals counted, not logged one by one
        self.untold_from = {}       # their addresses, in the order they came
        self.told = -SUMMARY_EVERY
        self.path = nonces_path
        self.written = 0
        if nonces_path:
            self._load()

    # --- budgets ---

    def admit(self):
        with self.lock:
            return self.tokens.take(RATE, RATE, time.monotonic())

    def admit_unsigned(self, peer):
        key = budget_key(peer)
        with self.lock:
            now = time.monotonic()
            b = self.unsigned.get(key)
            if b is None:
                if len(self.unsigned) >= ADDRESSES:
                    # A full bucket is as good as none: those go first.
                    full = UNSIGNED_BURST / UNSIGNED_RATE
                    for k in [k for k, v in self.unsigned.items() if now - v.filled >= full]:
                        del self.unsigned[k]
                b = self.others if len(self.unsigned) >= ADDRESSES else self.unsigned.setdefault(
                    key, Bucket(UNSIGNED_BURST, now))
            return b.take(UNSIGNED_BURST, UNSIGNED_RATE, now)

    # --- the signature and the nonces ---

    def check(self, stamp, nonce, signature, body):
        if signature is None:
            raise Refusal(401, "no X-Quillop-Signature")
        if not SIGNATURE.match(signature):
            raise Refusal(400, "X-Quillop-Signature is not 64 hex digits")
        if stamp is None or not DECIMAL.match(stamp):
            raise Refusal(400, "X-Quillop-Time is not Unix seconds")
        if nonce is None or not NONCE.match(nonce):
            raise Refusal(400, "X-Quillop-Nonce is not 16 to 64 of [A-Za-z0-9]")
        mac = hmac.new(self.secret, stamp.encode() + b"\n" + nonce.encode() + b"\n" + body, hashlib.sha256)
        if not hmac.compare_digest(mac.hexdigest(), signature.lower()):
            raise Refusal(401, "wrong signature")
        off = int(stamp) - time.time()
        if abs(off) > WINDOW:
            raise Refusal(409, "time is %+d s off this program's clock (at most %d)" % (off, WINDOW))
        with self.lock:
            now = time.time()
            for n in [n for n, until in self.nonces.items() if until < now]:
                del self.nonces[n]
            if nonce in self.nonces:
                raise Refusal(409, "nonce seen before (a replay)")
            # Kept as long as a request with this nonce could still be on time.
            until = int(now) + 2 * WINDOW + 2
            if self.path:
                try:
                    self._keep(nonce, until)
                except OSError as e:
                    raise Refusal(503, "cannot keep the nonce in %s: %s" % (self.path, e.strerror), True)
            self.nonces[nonce] = until

    def _load(self):
        now = time.time()
        try:
            with open(self.path, "rb") as f:
                for line in f:
                    until, _, nonce = line.decode("ascii", "replace").strip().partition(" ")
                    if DECIMAL.match(until) and NONCE.match(nonce) and int(until) >= now:
                        self.nonces[nonce] = int(until)
        except FileNotFoundError:
            pass
        self._rewrite()

    def _keep(self, nonce, until):
        # Appended, and the file written anew once it holds more dead lines than live.
        if self.written > 2 * len(self.nonces) + 64:
            self._rewrite()
        with open(self.path, "a") as f:
            f.write("%d %s\n" % (until, nonce))
        self.written += 1

    def _rewrite(self):
        temp = self.path + ".new"
        with open(temp, "w") as f:
            f.writelines("%d %s\n" % (until, n) for n, until in self.nonces.items())
        os.replace(temp, self.path)
        self.written = len(self.nonces)

    # --- what is logged ---

    def refused(self, peer, method, path, code, reason, signed):
        """Logs a refusal, or counts it for the next summary: 429s always, and
        unsigned callers' beyond the log's budget."""
        with self.lock:
            if code != 429 and (signed or self.lines.take(LOG_BURST, LOG_RATE, time.monotonic())):
                line = "refuse: %s %s from %s: %d %s" % (escaped(method, 16), escaped(path), peer, code, reason)
            else:
                self._count(peer, "%d %s" % (code, reason))
                return
        log(line)

    def dropped(self, peer, what):
        with self.lock:
            self._count(peer, what)

    def _count(self, peer, what):
        self.untold[what] += 1
        if peer not in self.untold_from and len(self.untold_from) < ADDRESSES:
            self.untold_from[peer] = True

    def summary_due(self):
        """Seconds until the summary may go out, or None if there is nothing to say."""
        with self.lock:
            if not self.untold:
                return None
            return max(0.0, self.told + SUMMARY_EVERY - time.monotonic())

    def summary(self):
        with self.lock:
            now = time.monotonic()
            if not self.untold or now < self.told + SUMMARY_EVERY:
                return
            n = sum(self.untold.values())
            peers = list(self.untold_from)
            where = peers[0] + (" and %d%s other addresses" % (len(peers) - 1, "+" if len(peers) >= ADDRESSES else "")
                                if len(peers) > 1 else "")
            what = "; ".join("%d x %s" % (k, w) for w, k in self.untold.most_common())
            self.untold.clear()
            self.untold_from, self.told = {}, now
        log("refuse: %d from %s, counted, not logged one by one: %s" % (n, where, what))


def _no_duplicates(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise ValueError("key %s twice" % k)
        seen[k] = v
    return seen


def _no_constant(name):
    raise ValueError("%s is not JSON" % name)


def _name(value, what, allow_empty):
    if not isinstance(value, str):
        raise Refusal(400, "%s is not a string" % what, True)
    size = len(value.encode("utf-8", "surrogatepass"))
    if size == 0 and allow_empty:
        return value
    if size < 1 or size > 64:
        raise Refusal(400, "%s is %d bytes (1 to 64)" % (what, size), True)
    if CONTROL.search(value) or re.search(r"[\ud800-\udfff]", value):
        raise Refusal(400, "%s holds a control character" % what, True)
    for c in value:
        # Bidirectional overrides and other invisible formatting would make
        # the name read otherwise than it is, in Mumble and in the log.
        if unicodedata.category(c) in ("Cf", "Zl", "Zp"):
            raise Refusal(400, "%s holds a format character (U+%04X)" % (what, ord(c)), True)
    if "/" in value:
        raise Refusal(400, "%s holds '/'" % what, True)
    return value


def parse_state(body):
    """The request's body as (server, {token: channel}), or a Refusal."""
    try:
        text = body.decode("utf-8")
        doc = json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_no_constant)
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise Refusal(400, "not JSON: %s" % escaped(str(e).splitlines()[0], 80), True)
    if not isinstance(doc, dict) or set(doc) != {"server", "players"}:
        raise Refusal(400, "want an object with \"server\" and \"players\" alone", True)
    server = _name(doc["server"], "server", False)
    players = doc["players"]
    if not isinstance(players, list):
        raise Refusal(400, "players is not a list", True)
    if len(players) > MAX_PLAYERS:
        raise Refusal(400, "%d players (at most %d)" % (len(players), MAX_PLAYERS), True)
    wanted = {}
    for i, p in enumerate(players):
        if not isinstance(p, dict) or set(p) != {"token", "channel"}:
            raise Refusal(400, "players[%d] is not {\"token\", \"channel\"}" % i, True)
        token = p["token"]
        if not isinstance(token, str) or not TOKEN.match(token):
            raise Refusal(400, "players[%d].token is not 16 to 64 of [A-Za-z0-9_-]" % i, True)
        if token in wanted:
            raise Refusal(400, "players[%d].token twice" % i, True)
        wanted[token] = _name(p["channel"], "players[%d].channel" % i, True)
    return server, wanted


# --- A connection, from accept to reply ------------------------------------------

class Connection:
    __slots__ = ("sock", "peer", "started", "reading", "dropped")

    def __init__(self, sock, peer):
        self.sock = sock
        self.peer = peer
        self.started = time.monotonic()
        self.reading = True         # its request not yet whole: the one let go when the slots are full
        self.dropped = None         # why the program shut it


def read_head(rfile):
    """The request line and headers, within MAX_HEAD bytes and MAX_HEADERS
    lines: (method, path, headers or the Refusal of them)."""
    line = rfile.readline(MAX_HEAD + 1)
    if not line:
        raise Hangup("sent nothing")
    if len(line) > MAX_HEAD:
        return "?", "?", Refusal(431, "request line over %d bytes" % MAX_HEAD)
    if not line.endswith(b"\n"):
        raise Hangup("hung up mid-request")
    words = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(words) != 3 or not METHOD.match(words[0]) or words[2] not in ("HTTP/1.0", "HTTP/1.1"):
        return words[0], "?", Refusal(400, "bad request line")
    method, path = words[0], words[1]
    size, headers, count = len(line), {}, 0
    while True:
        line = rfile.readline(MAX_HEAD - size + 1)
        size += len(line)
        if size > MAX_HEAD:
            return method, path, Refusal(431, "headers over %d bytes" % MAX_HEAD)
        if not line.endswith(b"\n"):
            raise Hangup("hung up mid-request")
        if line in (b"\r\n", b"\n"):
            return method, path, headers
        count += 1
        if count > MAX_HEADERS:
            return method, path, Refusal(431, "more than %d header lines" % MAX_HEADERS)
        name, sep, value = line.partition(b":")
        if not sep or not HEADER_NAME.match(name):
            return method, path, Refusal(400, "a malformed header line")
        name = name.decode("ascii").lower()
        value = value.strip(b" \t\r\n")
        if name in READ:
            said = "-".join(w.capitalize() for w in name.split("-"))
            if name in headers:
                return method, path, Refusal(400, "%s twice" % said)
            if re.search(rb"[^\x20-\x7e]", value):
                return method, path, Refusal(400, "%s holds a byte that is not printable ASCII" % said)
            headers[name] = value.decode("ascii")


def read_body(rfile, headers):
    if headers.get("transfer-encoding") is not None:
        raise Refusal(400, "no Transfer-Encoding, a Content-Length")
    length = headers.get("content-length", "")
    if not DECIMAL.match(length):
        raise Refusal(400, "no Content-Length")
    length = int(length)
    if length > MAX_BODY:
        if length <= DRAIN:
            # Read, so the caller gets the answer rather than a reset.
            while length > 0:
                got = rfile.read(min(length, MAX_BODY))
                if not got:
                    raise Hangup("hung up mid-request")
                length -= len(got)
        raise Refusal(413, "body of %s bytes (at most %d)" % (headers["content-length"], MAX_BODY))
    body = rfile.read(length)
    if len(body) != length:
        raise Hangup("hung up mid-request")
    return body


class HTTPServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """A thread a connection, at most SLOTS at once, each shut REQUEST_TIME
    after it came. When all slots are taken, the connection that has waited
    longest for its request is let go: a caller that sends its request at
    once (the game server) is never held out by callers that dribble. The
    threads of those let go end at once; with them, at most 2 x SLOTS."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 16

    def __init__(self, address, owner, context=None):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.owner = owner
        self.context = context
        self.cond = threading.Condition()
        self.open = {}
        self.failed = False
        threading.stack_size(STACK)
        socketserver.TCPServer.__init__(self, address, None)
        threading.Thread(target=self._reap, daemon=True).start()

    def _drop(self, conn, why):
        if conn.dropped is None:
            conn.dropped = why
            try:
                # The socket's own shutdown: wakes a thread blocked in a read
                # or a TLS handshake on it.
                socket.socket.shutdown(conn.sock, socket.SHUT_RDWR)
            except OSError:
                pass

    def _reap(self):
        gate = self.owner.gate
        while True:
            with self.cond:
                now = time.monotonic()
                wait = None
                for conn in self.open.values():
                    if conn.dropped is None:
                        left = conn.started + REQUEST_TIME - now
                        if left <= 0:
                            self._drop(conn, "dropped: no whole request within %d s" % REQUEST_TIME
                                       if conn.reading else "dropped: not answered within %d s" % REQUEST_TIME)
                        elif wait is None or left < wait:
                            wait = left
                due = gate.summary_due()
                if due is not None and (wait is None or due < wait):
                    wait = due
                if wait is None or wait > 0:
                    self.cond.wait(wait)
            gate.summary()

    def process_request(self, request, client_address):
        conn = Connection(request, client_address[0])
        with self.cond:
            live = [c for c in self.open.values() if c.dropped is None]
            if len(live) >= SLOTS:
                waiting = [c for c in live if c.reading]
                if not waiting:
                    return self._shut(conn, "shut: all %d slots busy answering" % SLOTS)
                self._drop(min(waiting, key=lambda c: c.started),
                           "dropped: waiting longest for its request while all %d slots were taken" % SLOTS)
            # Threads of connections let go end at once; this bounds them anyway.
            if not self.cond.wait_for(lambda: len(self.open) < 2 * SLOTS, 1.0):
                return self._shut(conn, "shut: all %d slots and as many being let go" % SLOTS)
            self.open[id(conn)] = conn
            self.cond.notify_all()
        try:
            socketserver.ThreadingMixIn.process_request(self, conn, client_address)
        except Exception:
            self._done(conn)
            raise

    def _shut(self, conn, why):
        self.owner.gate.dropped(conn.peer, why)
        self.shutdown_request(conn.sock)

    def _done(self, conn):
        with self.cond:
            self.open.pop(id(conn), None)
            self.cond.notify_all()

    def finish_request(self, conn, client_address):
        try:
            serve(self, conn)
        finally:
            self._done(conn)

    def shutdown_request(self, request):
        request = request.sock if isinstance(request, Connection) else request
        socketserver.TCPServer.shutdown_request(self, request)

    def handle_error(self, request, client_address):
        # What serve() does not catch is a fault of the program's own: told
        # whole the first time, counted after (a caller may repeat it).
        e = sys.exc_info()[1]
        if not self.failed:
            self.failed = True
            log("quillop-channels: a request failed, a fault of this program's (later ones are counted): %s"
                % escaped(" | ".join(traceback.format_exc().strip().splitlines()), 2000))
        self.owner.gate.dropped(client_address[0], "failed: %s" % type(e).__name__)


def serve(server, conn):
    owner, gate = server.owner, server.owner.gate
    method, path = "?", "?"
    try:
        conn.sock.settimeout(REQUEST_TIME + 1)
        if server.context is not None:
            with server.cond:
                if conn.dropped:
                    raise Hangup(conn.dropped)
                conn.sock = server.context.wrap_socket(conn.sock, server_side=True, do_handshake_on_connect=False)
            conn.sock.do_handshake()
        rfile = conn.sock.makefile("rb")
        method, path, headers = read_head(rfile)
        if isinstance(headers, Refusal):
            raise headers
        if path != PATH:
            raise Refusal(404, "no such path (POST %s)" % PATH)
        if method != "POST":
            raise Refusal(405, "only POST")
        body = read_body(rfile, headers)
        with server.cond:
            conn.reading = False
        gate.check(headers.get("x-quillop-time"), headers.get("x-quillop-nonce"),
                   headers.get("x-quillop-signature"), body)
        # Signed, on time and new: only now the game servers' budget is charged.
        if not gate.admit():
            raise Refusal(429, "too many requests", True)
        kind = headers.get("content-type", "").split(";")[0].strip().lower()
        if kind != "application/json":
            raise Refusal(400, "Content-Type is not application/json", True)
        server_name, players = parse_state(body)
        code, doc = 200, owner.wanted.accept(server_name, players)
    except Refusal as r:
        if not r.signed and not gate.admit_unsigned(conn.peer):
            r = Refusal(429, "too many requests")
        gate.refused(conn.peer, method, path, r.code, r.reason, r.signed)
        code, doc = r.code, {"ok": False, "error": r.reason}
    except (Hangup, OSError, ValueError) as e:
        # ValueError: a socket another thread shut, as the reaper does.
        if conn.dropped:
            why = conn.dropped
        elif isinstance(e, ssl.SSLError):
            why = "TLS handshake failed (%s)" % escaped(e.reason or type(e).__name__, 40)
        elif isinstance(e, Hangup):
            why = str(e)
        else:
            why = "hung up mid-request"
        gate.dropped(conn.peer, why)
        return
    except Exception:
        # A fault of the program's: the caller is told, the server logs it.
        reply(conn, gate, method, 500, {"ok": False, "error": "a fault of quillop-channels (see its log)"})
        raise
    reply(conn, gate, method, code, doc)


def reply(conn, gate, method, code, doc):
    data = json.dumps(doc).encode()
    head = ("HTTP/1.0 %d %s\r\nServer: quillop-channels\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % (code, http.HTTPStatus(code).phrase, len(data)))
    try:
        conn.sock.sendall(head.encode() + (data if method != "HEAD" else b""))
    except (OSError, ValueError):
        gate.dropped(conn.peer, conn.dropped or "hung up before the reply")
