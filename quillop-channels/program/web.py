"""The HTTP side: the game server's signed requests, their checks and limits."""

import hashlib
import hmac
import http.server
import json
import re
import socketserver
import threading
import time

from base import CONTROL, DECIMAL, MAX_BODY, MAX_PLAYERS, NONCE, PATH, RATE, TOKEN, WINDOW


class Refusal(Exception):
    def __init__(self, code, reason):
        Exception.__init__(self, reason)
        self.code = code
        self.reason = reason


class Gate:
    """Signature, replay and rate checks, in one place for every request."""

    def __init__(self, secret):
        self.secret = secret
        self.lock = threading.Lock()
        self.nonces = {}            # nonce -> when it may be forgotten (monotonic)
        self.tokens = float(RATE)   # a bucket of RATE requests, refilled at RATE a second
        self.filled = time.monotonic()

    def admit(self):
        with self.lock:
            now = time.monotonic()
            self.tokens = min(float(RATE), self.tokens + (now - self.filled) * RATE)
            self.filled = now
            if self.tokens < 1.0:
                return False
            self.tokens -= 1.0
            return True

    def check(self, stamp, nonce, signature, body):
        if signature is None:
            raise Refusal(401, "no X-Quillop-Signature")
        if stamp is None or not DECIMAL.match(stamp):
            raise Refusal(400, "X-Quillop-Time is not Unix seconds")
        if nonce is None or not NONCE.match(nonce):
            raise Refusal(400, "X-Quillop-Nonce is not 16 to 64 of [A-Za-z0-9]")
        mac = hmac.new(self.secret, stamp.encode() + b"\n" + nonce.encode() + b"\n" + body, hashlib.sha256)
        if not hmac.compare_digest(mac.hexdigest(), signature.strip()):
            raise Refusal(401, "wrong signature")
        off = int(stamp) - time.time()
        if abs(off) > WINDOW:
            raise Refusal(409, "time is %+d s off this program's clock (at most %d)" % (off, WINDOW))
        with self.lock:
            now = time.monotonic()
            for n in [n for n, until in self.nonces.items() if until < now]:
                del self.nonces[n]
            if nonce in self.nonces:
                raise Refusal(409, "nonce seen before (a replay)")
            # Kept as long as a request with this nonce could still be on time.
            self.nonces[nonce] = now + 2 * WINDOW + 1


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
        raise Refusal(400, "%s is not a string" % what)
    size = len(value.encode("utf-8", "surrogatepass"))
    if size == 0 and allow_empty:
        return value
    if size < 1 or size > 64:
        raise Refusal(400, "%s is %d bytes (1 to 64)" % (what, size))
    if CONTROL.search(value) or re.search(r"[\ud800-\udfff]", value):
        raise Refusal(400, "%s holds a control character" % what)
    return value


def parse_state(body):
    """The request's body as (server, {token: channel}), or a Refusal."""
    try:
        text = body.decode("utf-8")
        doc = json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_no_constant)
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise Refusal(400, "not JSON: %s" % str(e).splitlines()[0][:80])
    if not isinstance(doc, dict) or set(doc) != {"server", "players"}:
        raise Refusal(400, "want an object with \"server\" and \"players\" alone")
    server = _name(doc["server"], "server", False)
    players = doc["players"]
    if not isinstance(players, list):
        raise Refusal(400, "players is not a list")
    if len(players) > MAX_PLAYERS:
        raise Refusal(400, "%d players (at most %d)" % (len(players), MAX_PLAYERS))
    wanted = {}
    for i, p in enumerate(players):
        if not isinstance(p, dict) or set(p) != {"token", "channel"}:
            raise Refusal(400, "players[%d] is not {\"token\", \"channel\"}" % i)
        token = p["token"]
        if not isinstance(token, str) or not TOKEN.match(token):
            raise Refusal(400, "players[%d].token is not 16 to 64 of [A-Za-z0-9_-]" % i)
        if token in wanted:
            raise Refusal(400, "players[%d].token twice" % i)
        channel = _name(p["channel"], "players[%d].channel" % i, True)
        if "/" in channel:
            raise Refusal(400, "players[%d].channel holds '/'" % i)
        wanted[token] = channel
    return server, wanted


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "quillop-channels"
    sys_version = ""
    timeout = 10    # a caller that stalls mid-request is dropped

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, doc):
        data = json.dumps(doc).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self.close_connection = True

    def refuse(self, code, reason):
        self.server.owner.refused(self.client_address[0], self.command, self.path, code, reason)
        self.reply(code, {"ok": False, "error": reason})

    def send_error(self, code, message=None, explain=None):
        # Requests the standard library itself refuses (a bad request line).
        self.command = getattr(self, "command", None) or "?"
        self.path = getattr(self, "path", None) or "?"
        self.refuse(code, (message or "bad request")[:100])

    def other(self):
        if not self.server.owner.gate.admit():
            return self.refuse(429, "too many requests")
        if self.path != PATH:
            return self.refuse(404, "no such path (POST %s)" % PATH)
        self.refuse(405, "only POST")

    do_GET = do_HEAD = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = other

    def do_POST(self):
        owner = self.server.owner
        if not owner.gate.admit():
            return self.refuse(429, "too many requests")
        if self.path != PATH:
            return self.refuse(404, "no such path (POST %s)" % PATH)
        try:
            if self.headers.get("Transfer-Encoding"):
                raise Refusal(400, "no Transfer-Encoding, a Content-Length")
            length = self.headers.get("Content-Length", "")
            if not DECIMAL.match(length.strip()):
                raise Refusal(400, "no Content-Length")
            length = int(length)
            if length > MAX_BODY:
                if length <= 16 * MAX_BODY:
                    # Read, so the caller gets the answer rather than a reset.
                    self.rfile.read(length)
                raise Refusal(413, "body of %d bytes (at most %d)" % (length, MAX_BODY))
            body = self.rfile.read(length)
            if len(body) != length:
                raise Refusal(400, "body shorter than its Content-Length")
            kind = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
            if kind != "application/json":
                raise Refusal(400, "Content-Type is not application/json")
            owner.gate.check(self.headers.get("X-Quillop-Time"), self.headers.get("X-Quillop-Nonce"),
                             self.headers.get("X-Quillop-Signature"), body)
            server, players = parse_state(body)
        except Refusal as r:
            return self.refuse(r.code, r.reason)
        self.reply(200, owner.wanted.accept(server, players))


class HTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 16
    # Callers that open connections and send nothing hold a thread each for
    # the handler's time-out: at most this many at once, the rest are shut.
    slots = threading.BoundedSemaphore(32)

    def process_request(self, request, client_address):
        if not self.slots.acquire(blocking=False):
            self.shutdown_request(request)
            return
        try:
            socketserver.ThreadingMixIn.process_request(self, request, client_address)
        except Exception:
            self.slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            socketserver.ThreadingMixIn.process_request_thread(self, request, client_address)
        finally:
            self.slots.release()
