#!/usr/bin/python3
"""quillop-channels: makes a Mumble server follow a Garry's Mod server.

Runs beside the Mumble server. The game server (the Quillop addon) sends it,
over HTTP on loopback (or HTTPS from another host) and signed with a shared secret, the whole wanted state:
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
import ipaddress
import os
import signal
import ssl
import stat
import struct
import threading
import time

from base import PATH, POLL, RECONNECT, log
from mumble import Ice, Mumble, Unreachable, describe
from wanted import Wanted
from web import Gate, HTTPServer


class Program:
    def __init__(self, args, secret, ice_secret, context=None):
        self.args = args
        nonces = os.path.join(args.state_dir, "nonces")
        try:
            self.gate = Gate(secret, nonces)
        except OSError as e:
            raise SystemExit("quillop-channels: cannot keep the nonces in %s: %s" % (nonces, e.strerror))
        self.wanted = Wanted(args.heartbeat)
        self.mumble = Mumble(args, ice_secret)
        self.context = context
        self.stop = threading.Event()

    def run(self):
        host, port = self.args.listen
        try:
            httpd = HTTPServer((host, port), self, self.context)
        except OSError as e:
            raise SystemExit("quillop-channels: cannot listen on %s:%d: %s" % (host, port, e.strerror))
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        log("quillop-channels: listening on %s://%s:%d%s (game server requests; heartbeat time-out %d s)"
            % ("https" if self.context else "http", host if ":" not in host else "[%s]" % host,
               httpd.server_address[1], PATH, self.args.heartbeat))
        m = self.mumble
        next_try = 0.0
        # Why the last try failed, as logged: a new reason (the server back
        # with another Ice secret, say) is logged, the same one not again.
        said_away = None
        refusal = None
        while not self.stop.is_set():
            if m.server is None and time.monotonic() >= next_try:
                try:
                    m.connect()
                    said_away = None
                except Unreachable as e:
                    next_try = time.monotonic() + RECONNECT
                    if str(e) != said_away:
                        h, p = self.args.ice
                        log("mumble: cannot reach the Mumble server's Ice at %s:%d (%s); trying again every %g s, "
                            "each try on a fresh connection" % (h, p, e, RECONNECT))
                        said_away = str(e)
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
                        said_away = describe(e)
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


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


# The tags of a POSIX access ACL's entries (acl_ea.h).
ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK = 0x02, 0x04, 0x08, 0x10


def readers(fd, st):
    """Who besides the file's owner (and this program's user) may read it, in
    words, or None. With an ACL the mode's group bits are its mask: systemd's
    credentials are 0440 that way, readable by the service's user alone."""
    if st.st_mode & stat.S_IROTH:
        return "others"
    try:
        acl = os.getxattr(fd, "system.posix_acl_access")
    except OSError:
        acl = b""
    if len(acl) < 4 or (len(acl) - 4) % 8:
        return "its group" if st.st_mode & stat.S_IRGRP else None
    entries = [struct.unpack_from("<HHI", acl, i) for i in range(4, len(acl), 8)]
    mask = next((perm for tag, perm, _ in entries if tag == ACL_MASK), 7)
    for tag, perm, who in entries:
        if not perm & mask & 4:
            continue
        if tag in (ACL_GROUP_OBJ, ACL_GROUP):
            return "its group" if tag == ACL_GROUP_OBJ else "group %d" % who
        if tag == ACL_USER and who != os.geteuid():
            return "user %d" % who
    return None


def read_secret(path, what):
    try:
        with open(path, "rb") as f:
            who = readers(f.fileno(), os.fstat(f.fileno()))
            secret = f.read(65536).strip()
    except OSError as e:
        raise SystemExit("quillop-channels: cannot read the %s from %s: %s" % (what, path, e.strerror))
    if who:
        raise SystemExit("quillop-channels: refusing the %s in %s: %s can read it, not only its owner "
                         "(chmod 600 %s)" % (what, path, who, path))
    return secret


def tls_context(certificate, key):
    read_secret(key, "certificate's key")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        context.load_cert_chain(certificate, key)
    except (OSError, ssl.SSLError) as e:
        raise SystemExit("quillop-channels: cannot use the certificate %s with the key %s: %s"
                         % (certificate, key, getattr(e, "strerror", None) or e))
    return context


def state_dir(path):
    # Where what must outlive a restart is kept (systemd's StateDirectory).
    try:
        os.makedirs(path, mode=0o700, exist_ok=True)
        probe = os.path.join(path, ".probe")
        with open(probe, "w"):
            pass
        os.remove(probe)
    except OSError as e:
        raise SystemExit("quillop-channels: cannot keep its state in %s: %s (--state-dir DIR)"
                         % (path, e.strerror))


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
                   help="where the game server's requests come (default 127.0.0.1:64740); an address other "
                        "than loopback needs --certificate and --key")
    p.add_argument("--certificate", metavar="FILE",
                   help="HTTPS: the certificate (chain) in PEM that the game server sees, for a game server on "
                        "another host")
    p.add_argument("--key", metavar="FILE", help="HTTPS: the certificate's private key in PEM (readable by its "
                                                 "owner alone)")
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
                   metavar="DIR", help="where it keeps what must outlive a restart: the nonces of the requests "
                                       "it took and the ids of the channels it made (default $STATE_DIRECTORY, "
                                       "else /var/lib/quillop-channels)")
    p.add_argument("--heartbeat", type=int, default=30, metavar="SECONDS", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.parent = [n for n in args.parent.split("/") if n]
    if bool(args.certificate) != bool(args.key):
        p.error("--certificate and --key go together")
    if not args.certificate and not loopback(args.listen[0]):
        raise SystemExit("quillop-channels: --listen %s is not a loopback address: plain HTTP would carry the "
                         "game's requests in the clear; give --certificate FILE and --key FILE for HTTPS, or "
                         "listen on 127.0.0.1" % args.listen[0])

    secret = read_secret(args.secret_file, "secret")
    if len(secret) < 16:
        raise SystemExit("quillop-channels: the secret in %s is shorter than 16 characters" % args.secret_file)
    ice_secret = os.environ.get("QUILLOP_ICE_SECRET", "")
    if args.ice_secret_file:
        ice_secret = read_secret(args.ice_secret_file, "Ice secret").decode("utf-8", "replace")

    context = tls_context(args.certificate, args.key) if args.certificate else None
    state_dir(args.state_dir)
    program = Program(args, secret, ice_secret, context)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: program.stop.set())
    program.run()


if __name__ == "__main__":
    main()
