#!/usr/bin/python3
"""quillop-channels: makes a Mumble server follow a Garry's Mod server.

Runs beside the Mumble server. The game server (the Quillop addon) sends it,
over HTTP on loopback and signed with a shared secret, the whole wanted state:
its name and, per player, a token and the channel the game wants them in. The
player's game writes that token into Mumble's link record as the identity, so
the Mumble server knows which user is which player. This program moves each
connected user whose identity is a known token into <parent>/<server>/<channel>
through the Mumble server's Ice interface, making those channels with ACLs that
let only the players placed there enter and speak, and removing them once
empty. It knows its channels by the ids it keeps in its state directory;
users outside them and channels it did not make are left alone.
"""

import argparse
import os
import signal
import threading
import time

from base import PATH, POLL, RECONNECT, log, shown
from mumble import Ice, Mumble, Unreachable, describe
from wanted import Wanted
from web import Gate, Handler, HTTPServer


class Program:
    def __init__(self, args, secret, ice_secret):
        self.args = args
        self.gate = Gate(secret)
        self.wanted = Wanted(args.heartbeat)
        self.mumble = Mumble(args, ice_secret)
        self.stop = threading.Event()
        self.refusals = 0
        self.refusals_said = 0.0
        self.refusals_lock = threading.Lock()

    def refused(self, peer, method, path, code, reason):
        if code == 429:
            # A flood is one line a second, not a line a request.
            with self.refusals_lock:
                self.refusals += 1
                now = time.monotonic()
                if now - self.refusals_said < 1.0:
                    return
                n, self.refusals, self.refusals_said = self.refusals, 0, now
            log("refuse: %d requests from %s and others: 429 too many requests" % (n, peer))
            return
        log("refuse: %s %s from %s: %d %s" % (method, shown(path)[1:-1][:60], peer, code, reason))

    def run(self):
        host, port = self.args.listen
        try:
            httpd = HTTPServer((host, port), Handler)
        except OSError as e:
            raise SystemExit("quillop-channels: cannot listen on %s:%d: %s" % (host, port, e.strerror))
        httpd.owner = self
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        log("quillop-channels: listening on http://%s:%d%s (game server requests; heartbeat time-out %d s)"
            % (host, httpd.server_address[1], PATH, self.args.heartbeat))
        if host not in ("127.0.0.1", "::1", "localhost"):
            log("quillop-channels: note: %s is not loopback; the secret is all that keeps others out" % host)
        m = self.mumble
        next_try = 0.0
        said_away = False
        refusal = None
        while not self.stop.is_set():
            if m.server is None and time.monotonic() >= next_try:
                try:
                    m.connect()
                    said_away = False
                except Unreachable as e:
                    next_try = time.monotonic() + RECONNECT
                    if not said_away:
                        h, p = self.args.ice
                        log("mumble: cannot reach the Mumble server's Ice at %s:%d (%s); trying again every %g s, "
                            "each try on a fresh connection" % (h, p, e, RECONNECT))
                        said_away = True
            if m.server is not None:
                live = self.wanted.live()
                try:
                    seen = m.step(live)
                    self.wanted.saw(seen, True, m.renamed)
                    for name, tokens in m.forget.items():
                        self.wanted.forget_left(name, tokens)
                    refusal = None
                except Ice.Exception as e:
                    if isinstance(e, Ice.UserException):
                        # Said once, not every pass, until a pass goes through.
                        if describe(e) != refusal:
                            refusal = describe(e)
                            log("mumble: the server refused a change: %s" % refusal)
                    else:
                        h, p = self.args.ice
                        log("mumble: lost the Mumble server at %s:%d (%s); trying again every %g s, "
                            "each try on a fresh connection" % (h, p, describe(e), RECONNECT))
                        said_away = True
                        m.drop()
                        self.wanted.saw({}, False)
                        next_try = time.monotonic() + RECONNECT
            else:
                self.wanted.live()
            self.wanted.changed.wait(POLL)
            self.wanted.changed.clear()
        httpd.shutdown()
        m.ice.destroy()


def address(text, default_port):
    host, sep, port = text.rpartition(":")
    if not sep:
        host, port = text, str(default_port)
    host = host.strip("[]") or "127.0.0.1"
    if not port.isdigit() or not 0 <= int(port) <= 65535:
        raise argparse.ArgumentTypeError("not host:port: %s" % text)
    return host, int(port)


def read_secret(path, what):
    try:
        with open(path, "rb") as f:
            secret = f.read().strip()
    except OSError as e:
        raise SystemExit("quillop-channels: cannot read the %s from %s: %s" % (what, path, e.strerror))
    return secret


def main():
    p = argparse.ArgumentParser(
        prog="quillop-channels",
        description="Makes the Mumble server follow the game: moves each Mumble user whose identity is a "
                    "player's token into that player's channel, as the Quillop addon on the game server asks.",
        epilog="The game server's requests are signed with the secret in --secret-file (the addon's "
               "quillop_channels_secret). The Mumble server needs Ice on (ice=\"tcp -h 127.0.0.1 -p 6502\" in its "
               "ini file); give its icesecretwrite in --ice-secret-file or $QUILLOP_ICE_SECRET, never on the "
               "command line. Logs one line per move and refusal on standard output.")
    p.add_argument("--secret-file", required=True, metavar="FILE",
                   help="the shared secret of the game server's requests (at least 16 characters)")
    p.add_argument("--listen", type=lambda t: address(t, 64740), default=("127.0.0.1", 64740), metavar="HOST:PORT",
                   help="where the game server's requests come (default 127.0.0.1:64740)")
    p.add_argument("--ice", type=lambda t: address(t, 6502), default=("127.0.0.1", 6502), metavar="HOST:PORT",
                   help="the Mumble server's Ice endpoint (default 127.0.0.1:6502)")
    p.add_argument("--ice-secret-file", metavar="FILE",
                   help="the Mumble server's icesecretwrite (or set $QUILLOP_ICE_SECRET)")
    p.add_argument("--virtual-server", type=int, default=1, metavar="ID",
                   help="the Mumble server's virtual server (default 1)")
    p.add_argument("--parent", default="", metavar="PATH",
                   help="the existing channel the game's channels go under, by names from the root, "
                        "e.g. Games/GMod (default the root)")
    p.add_argument("--slice", metavar="FILE",
                   help="the Mumble server's Ice definitions (default: asked from the server itself)")
    p.add_argument("--state-dir", default=os.environ.get("STATE_DIRECTORY") or "/var/lib/quillop-channels",
                   metavar="DIR", help="where it keeps what must outlive a restart: the ids of the channels it "
                                       "made (default $STATE_DIRECTORY, else /var/lib/quillop-channels)")
    p.add_argument("--heartbeat", type=int, default=30, metavar="SECONDS", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.parent = [n for n in args.parent.split("/") if n]

    secret = read_secret(args.secret_file, "secret")
    if len(secret) < 16:
        raise SystemExit("quillop-channels: the secret in %s is shorter than 16 characters" % args.secret_file)
    ice_secret = os.environ.get("QUILLOP_ICE_SECRET", "")
    if args.ice_secret_file:
        ice_secret = read_secret(args.ice_secret_file, "Ice secret").decode("utf-8", "replace")

    program = Program(args, secret, ice_secret)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: program.stop.set())
    program.run()


if __name__ == "__main__":
    main()
