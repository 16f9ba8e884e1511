"""A small Mumble-protocol client for the channel tests: TLS, Version,
Authenticate, Ping, and UserState with the link record's identity, as a real
Mumble client sends them once a game is linked. Starting one real (GUI)
client per row would be slow; tests/e2e drives the real clients."""

import select
import socket
import ssl
import struct
import threading
import time

VERSION, AUTHENTICATE, PING, REJECT, SERVER_SYNC = 0, 2, 3, 4, 5
CHANNEL_STATE, USER_STATE, TEXT_MESSAGE, PERMISSION_DENIED = 7, 9, 11, 12


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(number, value):
    """One protobuf field: an int is a varint, bytes or str length-delimited."""
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    if isinstance(value, str):
        value = value.encode()
    return varint(number << 3 | 2) + varint(len(value)) + value


def fields(data):
    """{number: [values]} of a protobuf message (varints and byte strings)."""
    out, p = {}, 0
    while p < len(data):
        key, p = _read_varint(data, p)
        kind = key & 7
        if kind == 0:
            v, p = _read_varint(data, p)
        elif kind == 2:
            n, p = _read_varint(data, p)
            v, p = data[p:p + n], p + n
        elif kind == 5:
            v, p = data[p:p + 4], p + 4
        elif kind == 1:
            v, p = data[p:p + 8], p + 8
        else:
            raise ValueError("wire type %d" % kind)
        out.setdefault(key >> 3, []).append(v)
    return out


def _read_varint(data, p):
    n = shift = 0
    while True:
        b = data[p]
        p += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, p


class Client:
    """One connected Mumble user; `denied` collects the PermissionDenied
    messages the server sends it."""

    def __init__(self, port, name, identity=None, cert=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if cert:
            # (certificate, key) files: a real Mumble client always has one.
            ctx.load_cert_chain(*cert)
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock = ctx.wrap_socket(raw)
        self.lock = threading.Lock()
        self.denied = []
        self.rejected = None
        self.session = None
        self.synced = threading.Event()
        self.closed = False
        self.send(VERSION, field(1, 0x010304) + field(2, "quillop-channels test") + field(3, "Linux")
                  + field(4, "test") + field(5, (1 << 48) | (3 << 32) | (4 << 16)))
        self.send(AUTHENTICATE, field(1, name) + field(5, True))
        threading.Thread(target=self._run, daemon=True).start()
        if not self.synced.wait(30):
            raise RuntimeError("%s: no ServerSync (rejected: %s)" % (name, self.rejected))
        if identity is not None:
            self.set_identity(identity)

    def send(self, kind, payload):
        with self.lock:
            self.sock.sendall(struct.pack(">HI", kind, len(payload)) + payload)

    def set_identity(self, identity, context=b"Garry's Mod\0gmod"):
        # The link record's context and identity, as Mumble sends them.
        self.send(USER_STATE, field(1, self.session) + field(12, context) + field(13, identity))

    def ask_move(self, channel_id):
        self.send(USER_STATE, field(1, self.session) + field(5, channel_id))

    def set_comment(self, comment):
        self.send(USER_STATE, field(1, self.session) + field(14, comment))

    def register(self):
        # Self-registration, which Debian's servers grant @all: the user
        # is then in @auth, which may make temporary channels.
        self.send(USER_STATE, field(1, self.session) + field(4, 0))

    def make_channel(self, parent, name, description="", temporary=True):
        self.send(CHANNEL_STATE, field(2, parent) + field(3, name) + field(5, description)
                  + field(8, temporary))

    def text(self, channel_id, message):
        self.send(TEXT_MESSAGE, field(3, channel_id) + field(5, message))

    def _run(self):
        # One TLS connection is not to be read and written at once from two
        # threads: reads happen under the same lock as sends.
        buf, pinged = b"", 0.0
        try:
            while not self.closed:
                if time.monotonic() - pinged > 5:
                    self.send(PING, field(1, int(time.time())))
                    pinged = time.monotonic()
                if not self.sock.pending():
                    select.select([self.sock], [], [], 0.2)
                with self.lock:
                    self.sock.setblocking(False)
                    try:
                        chunk = self.sock.recv(65536)
                    except (ssl.SSLWantReadError, BlockingIOError):
                        chunk = None
                    finally:
                        self.sock.setblocking(True)
                if chunk == b"":
                    raise OSError("closed")
                buf += chunk or b""
                while len(buf) >= 6:
                    kind, n = struct.unpack(">HI", buf[:6])
                    if len(buf) < 6 + n:
                        break
                    body, buf = buf[6:6 + n], buf[6 + n:]
                    self._got(kind, body)
        except (OSError, ValueError):
            self.closed = True

    def _got(self, kind, body):
        if kind == SERVER_SYNC:
            self.session = fields(body)[1][0]
            self.synced.set()
        elif kind == PERMISSION_DENIED:
            self.denied.append(fields(body))
        elif kind == REJECT:
            self.rejected = fields(body)

    def close(self):
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass
