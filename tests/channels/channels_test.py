#!/usr/bin/python3
"""quillop-channels against a real Mumble server with Ice on: Debian 12's
murmurd 1.3.4, or 1.5's mumble-server in the Debian 13 root (scripts/trixie).
Users connect with the small protocol client beside this file and send an
identity as a linked Mumble does; the game server's requests are signed here.
One table of rows; for each, who is where afterwards, as the Mumble server
itself says over Ice.
    channels_test.py --version 1.3|1.5 [--program quillop-channels/program]
Needs root: the Mumble server runs as a user of its own, 1.5 in the root."""

import argparse
import hashlib
import hmac
import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
TRIXIE = os.path.join(os.environ.get("QUILLOP_TRIXIE_CACHE", "/var/cache/quillop/trixie"), "root")
SECRET = b"test-secret-" + secrets.token_hex(16).encode()
ICE_SECRET = "ice-" + secrets.token_hex(8)
GAME = "Quillop Test Server"
MAKING = "quillop-channels-making-"
TAG = "<!--quillop-channels-->"
ENTER, TEXT_MESSAGE = 0x04, 0x200

args = argparse.ArgumentParser()
args.add_argument("--version", required=True, choices=["1.3", "1.5"])
args.add_argument("--program", default=os.path.join(SRC, "quillop-channels", "program"))
opts = args.parse_args()

if os.geteuid() != 0:
    try:
        sudo = subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode == 0
    except OSError:
        sudo = False
    if not sudo:
        print("channels: needs root (the Mumble server runs as a user of its own); skipped")
        sys.exit(77)
    os.execvp("sudo", ["sudo", "-n", "--", sys.executable] + sys.argv)
if opts.version == "1.5" and not os.environ.get("QUILLOP_CHANNELS_NAMESPACE"):
    # Mounts for the Debian 13 root, gone with the last process of ours.
    os.environ["QUILLOP_CHANNELS_NAMESPACE"] = "1"
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv)

# An earlier program (one file) may be given to see a row fail on it.
PROGRAM_HELP = subprocess.run([sys.executable, opts.program, "--help"], capture_output=True, text=True).stdout
sys.path.insert(0, HERE)
from mumble_client import Client  # noqa: E402
from ice_view import View  # noqa: E402
from fixture import Failed, free_port, wait_for  # noqa: E402
import Ice  # noqa: E402


def ice_connections():
    """The local ports of every TCP connection to the Mumble server's Ice."""
    out = set()
    for f in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(f).read().splitlines()[1:]
        except OSError:
            continue
        for l in lines:
            local, remote = l.split()[1:3]
            if int(remote.split(":")[1], 16) == ice_port and int(local.split(":")[1], 16) != ice_port:
                out.add(int(local.split(":")[1], 16))
    return out


# --- The Mumble server ---------------------------------------------------------

run = tempfile.mkdtemp(prefix="quillop-channels-")
os.chmod(run, 0o755)
uid = 64180 if opts.version == "1.3" else 64181
port, ice_port, http_port = free_port(), free_port(), free_port()
procs = {}


def start_mumble(ice_secret=ICE_SECRET):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", run + "/key.pem",
                    "-out", run + "/cert.pem", "-days", "30", "-subj", "/CN=quillop-channels-test"],
                   check=True, capture_output=True) if not os.path.exists(run + "/cert.pem") else None
    with open(run + "/mumble.ini", "w") as f:
        # Ice as the docs set it: reads need the secret too; the [Ice]
        # section Debian's ini ends in.
        f.write("database=%s/mumble.sqlite\nhost=127.0.0.1\nport=%d\nice=\"tcp -h 127.0.0.1 -p %d\"\n"
                "icesecretread=%s\nicesecretwrite=%s\nbonjour=false\nusers=300\nsslCert=%s/cert.pem\n"
                "sslKey=%s/key.pem\nautobanAttempts=0\n\n[Ice]\nIce.Warn.UnknownProperties=1\n"
                "Ice.MessageSizeMax=65536\n" % (run, port, ice_port, ice_secret, ice_secret, run, run))
    for f in os.listdir(run):
        os.chown(os.path.join(run, f), uid, uid)
    os.chown(run, uid, uid)
    drop = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
    if opts.version == "1.5":
        cmd = ["chroot", TRIXIE] + drop + ["/usr/bin/mumble-server", "-ini", run + "/mumble.ini", "-fg"]
    else:
        cmd = drop + ["/usr/sbin/murmurd", "-ini", run + "/mumble.ini", "-fg"]
    log = open(run + "/mumble.log", "a")
    procs["mumble"] = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
    wait_for("the Mumble server listening", lambda: mumble_log().count("listening on 127.0.0.1:%d" % port)
             > procs.get("mumble_starts", 0), 60)
    procs["mumble_starts"] = procs.get("mumble_starts", 0) + 1


def cert(name):
    """A client certificate, as every real Mumble client has one."""
    key, crt = "%s/%s-key.pem" % (run, name), "%s/%s-cert.pem" % (run, name)
    if not os.path.exists(crt):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", crt, "-days", "30", "-subj", "/CN=" + name],
                       check=True, capture_output=True)
    return crt, key


def mumble_log():
    try:
        return open(run + "/mumble.log", errors="replace").read()
    except OSError:
        return ""


def stop(name):
    p = procs.pop(name, None)
    if p and p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def mount_root():
    for cmd in (["mount", "--rbind", "/dev", TRIXIE + "/dev"], ["mount", "-t", "proc", "proc", TRIXIE + "/proc"],
                ["mount", "--bind", "/tmp", TRIXIE + "/tmp"]):
        subprocess.run(cmd, check=True)


# --- The program ------------------------------------------------------------------

def start_program(ice_secret=ICE_SECRET, wait=True, extra=()):
    with open(run + "/secret", "wb") as f:
        f.write(SECRET + b"\n")
    with open(run + "/ice-secret", "w") as f:
        f.write(ice_secret + "\n")
    os.chmod(run + "/secret", 0o600)
    os.chmod(run + "/ice-secret", 0o600)
    log = open(run + "/program.log", "a")
    starts = program_log().count("mumble: speaking to") + 1
    # The state directory outlives the program's restarts, as systemd's does.
    state = ["--state-dir", run + "/state"] if "--state-dir" in PROGRAM_HELP else []
    procs["program"] = subprocess.Popen(
        [sys.executable, opts.program, "--secret-file", run + "/secret", "--listen", "127.0.0.1:%d" % http_port,
         "--ice", "127.0.0.1:%d" % ice_port, "--ice-secret-file", run + "/ice-secret", "--heartbeat", "8"]
        + state + list(extra),
        stdout=log, stderr=subprocess.STDOUT)
    if wait:
        wait_for("the program speaking to the Mumble server",
                 lambda: program_log().count("mumble: speaking to") >= starts)


def program_log():
    try:
        return open(run + "/program.log", errors="replace").read()
    except OSError:
        return ""


def sign(body, stamp=None, nonce=None, secret=SECRET):
    stamp = str(int(time.time())) if stamp is None else str(stamp)
    nonce = nonce or secrets.token_hex(12)
    sig = hmac.new(secret, stamp.encode() + b"\n" + nonce.encode() + b"\n" + body, hashlib.sha256).hexdigest()
    return {"Content-Type": "application/json", "X-Quillop-Time": stamp, "X-Quillop-Nonce": nonce,
            "X-Quillop-Signature": sig}


def send(body, headers, method="POST", path="/v1/state"):
    c = http.client.HTTPConnection("127.0.0.1", http_port, timeout=30)
    try:
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        try:
            doc = json.loads(data)
        except ValueError:
            doc = None
        return r.status, doc
    finally:
        c.close()


def state_body(players, server=GAME):
    return json.dumps({"server": server, "players": [{"token": t, "channel": c} for t, c in players.items()]}).encode()


class Game:
    """The game server: the whole wanted state, sent on change and every 2 s."""

    def __init__(self, server=GAME):
        self.server = server
        self.players = {}
        self.beating = threading.Event()
        self.last = None
        threading.Thread(target=self._beat, daemon=True).start()

    def want(self, players):
        self.players = dict(players)
        self.last = self.post()
        return self.last

    def post(self):
        body = state_body(self.players, self.server)
        status, doc = send(body, sign(body))
        if status != 200:
            raise Failed("the game's request refused: %d %s" % (status, doc))
        return doc

    def _beat(self):
        while True:
            time.sleep(2)
            if self.beating.is_set():
                try:
                    self.post()
                except (OSError, Failed):
                    pass


# --- The table ------------------------------------------------------------------

results = []


def row(name, expected, check):
    try:
        check()
        ok, note = True, ""
    except Failed as e:
        ok, note = False, str(e)
    except Exception as e:
        ok, note = False, "%s: %s" % (type(e).__name__, e)
    results.append(ok)
    print("  %-52s %-44s %s%s" % (name, expected, "pass" if ok else "FAIL", ("  (" + note + ")") if note else ""),
          flush=True)


def main():
    if opts.version == "1.5":
        if not os.path.exists(TRIXIE + "/usr/bin/mumble-server"):
            raise SystemExit("Mumble 1.5's server is missing in %s; run scripts/setup" % TRIXIE)
        mount_root()
    start_mumble()
    view = View(ice_port, ICE_SECRET)
    g = "Root/" + GAME
    print("\nMumble %s: quillop-channels (who is where, as the Mumble server says)" % opts.version)
    # Channels made by hand that look like the program's: its prefix, its tag.
    hand_made = {"Root/" + MAKING + "cafe": view.server.addChannel(MAKING + "cafe", 0),
                 "Root/Hand Made": view.server.addChannel("Hand Made", 0)}
    state = view.server.getChannelState(hand_made["Root/Hand Made"])
    state.description = TAG + "made by hand"
    view.server.setChannelState(state)
    # Channels as the earlier program (known by its tag) made them: taken
    # over at the first start, having its ACLs.
    M = view.M
    earlier = {}
    for name, up, acls, groups in (
            ("Old Server", 0, [M.ACL(True, True, False, -1, "all", 0, 0xdcc)], []),
            ("red", "Old Server", [M.ACL(True, False, False, -1, "quillop", 0x10c, 0)],
             [M.Group("quillop", False, False, False, [], [], [])])):
        cid = earlier[name] = view.server.addChannel(name, earlier.get(up, 0))
        view.server.setACL(cid, acls, groups, True)
        state = view.server.getChannelState(cid)
        state.description = TAG + "Made by quillop-channels for the game server; only its players may enter."
        view.server.setChannelState(state)

    def reads_need_the_secret():
        M = view.M
        for secret in ("", "not-" + ICE_SECRET):
            props = Ice.createProperties()
            props.setProperty("Ice.Default.EncodingVersion", "1.0")
            props.setProperty("Ice.ImplicitContext", "Shared")
            init = Ice.InitializationData()
            init.properties = props
            ice = Ice.initialize(init)
            try:
                if secret:
                    ice.getImplicitContext().put("secret", secret)
                meta = M.MetaPrx.uncheckedCast(ice.stringToProxy("Meta:tcp -h 127.0.0.1 -p %d" % ice_port))
                try:
                    meta.getServer(1).getUsers()
                except M.InvalidSecretException:
                    continue
                raise Failed("getUsers() read with the secret %r" % secret)
            finally:
                ice.destroy()
    row("Ice reads without the secret", "refused (InvalidSecretException)", reads_need_the_secret)

    def wrong_ice_secret():
        # Reads may pass without the secret; the program must not take that
        # for a working connection.
        start_program("not-" + ICE_SECRET, wait=False)
        try:
            wait_for("the program refusing the secret", lambda: "refuses the Ice secret" in program_log())
        finally:
            stop("program")
        if "speaking to" in program_log():
            raise Failed("it said it speaks to the server")
    row("a wrong Ice secret", "'refuses the Ice secret', no 'speaking to'", wrong_ice_secret)

    start_program()
    game = Game()
    game.beating.set()

    tok = {k: k * 4 + secrets.token_hex(10) for k in ("Alice", "Bob", "Dave", "Eve", "Frank", "Gina")}
    # Alice connects first, so she holds session 1 (before and after the
    # server's restart): the session a temporary group cannot tell from
    # every unregistered user, on 1.3.4 and 1.5.735 alike.
    clients = {}
    for name, identity in (("alice", tok["Alice"]), ("bob", tok["Bob"]),
                           ("carol", None),                       # no identity at all
                           ("dave", tok["Dave"]),                 # a token the game never sent
                           ("mallory", tok["Alice"].lower()),     # a near miss of Alice's
                           ("huge", "A" * 2000),
                           ("eve1", tok["Eve"]), ("eve2", tok["Eve"]), ("frank", tok["Frank"]),
                           ("gina", tok["Gina"])):
        clients[name] = Client(port, name, identity, cert(name))
    wait_for("every identity on the server", lambda: sum(1 for u in view.server.getUsers().values() if u.identity)
             == len(clients) - 1)
    bystanders = ("carol", "dave", "mallory", "huge", "eve1", "eve2", "frank", "gina")

    def stay_put(names, where="Root"):
        now = view.where()
        moved = {n: now.get(n) for n in names if now.get(n) != where}
        if moved:
            raise Failed("moved: %s" % moved)

    def placed(want):
        wait_for("placed %s" % want, lambda: all(view.where().get(n) == p for n, p in want.items()))

    def count(path):
        return sum(1 for p in view.paths().values() if p == path)

    def place():
        if {u.name: u.session for u in view.server.getUsers().values()}["alice"] != 1:
            raise Failed("alice does not hold session 1")
        game.want({tok["Alice"]: "red", tok["Bob"]: "blue", tok["Eve"]: "red"})
        placed({"alice": g + "/red", "bob": g + "/blue"})
        # The same pass would have moved the others.
        stay_put(bystanders)
    row("two players placed by team", "alice in red, bob in blue; others stay", place)

    def reply():
        doc = game.want(game.players)
        a = doc["players"][tok["Alice"]]
        if doc["mumble"] != "connected" or a != {"on": True, "channel": "red", "problem": ""}:
            raise Failed("reply %s" % doc)
        # A token in its first request, for a player the game puts nowhere.
        players = game.players
        doc = game.want(dict(players, **{tok["Gina"]: ""}))
        game.want(players)
        if doc["players"][tok["Gina"]] != {"on": True, "channel": "Root", "problem": ""}:
            raise Failed("reply for gina %s" % doc["players"][tok["Gina"]])
        stay_put(["gina"])
    row("the reply says where a player is", "on, in red; on, in Root", reply)

    row("unknown player: a token the game never sent", "dave stays in Root", lambda: stay_put(["dave", "carol"]))
    row("made-up token: a near miss, a huge identity", "mallory, huge stay; alice in red",
        lambda: (stay_put(["mallory", "huge"]), placed({"alice": g + "/red"})))

    def duplicate():
        doc = game.want(game.players)
        e = doc["players"][tok["Eve"]]
        if e != {"on": True, "channel": "", "problem": "duplicate"}:
            raise Failed("reply for eve %s" % e)
        stay_put(["eve1", "eve2"])
        if "refuse: token %s" % tok["Eve"][:6] not in program_log():
            raise Failed("no refusal line for the duplicate")
    row("one token on two users", "neither moves; 'duplicate'", duplicate)

    def enter(who, target, stays):
        def check():
            c = clients[who]
            before = len(c.denied)
            c.ask_move(view.channel_id(target))
            wait_for("%s refused" % who, lambda: len(c.denied) > before)
            d = c.denied[-1]
            if d.get(1) != [ENTER] or view.where()[who] != stays:
                raise Failed("denied %s; %s in %s" % (d, who, view.where()[who]))
        return check
    row("a user without a token enters a game channel", "the server refuses (Enter)",
        enter("carol", g + "/red", "Root"))
    row("a placed player enters another game channel", "the server refuses (Enter)",
        enter("bob", g + "/red", g + "/blue"))

    def text():
        c = clients["carol"]
        before = len(c.denied)
        c.text(view.channel_id(g + "/red"), "hello, red")
        wait_for("carol's text refused", lambda: len(c.denied) > before)
        if c.denied[-1].get(1) != [TEXT_MESSAGE]:
            raise Failed("denied %s" % c.denied[-1])
    row("a user without a token writes to a game channel", "the server refuses (TextMessage)", text)

    def team_change():
        game.want({tok["Alice"]: "blue", tok["Bob"]: "blue", tok["Eve"]: "red"})
        placed({"alice": g + "/blue"})
        wait_for("red removed once empty", lambda: count(g + "/red") == 0)
    row("team change", "alice to blue; red removed", team_change)

    def leave():
        game.want({tok["Bob"]: "blue", tok["Eve"]: "red"})
        placed({"alice": "Root"})
    row("a player leaves the game", "alice back to Root", leave)

    # The game server's requests: each would place frank in green if taken.
    taken = dict(game.players, **{tok["Frank"]: "green"})
    good = state_body(taken)
    bad_player = lambda p: state_body(dict(game.players, **p))  # noqa: E731
    base = json.loads(good)
    replayed = sign(state_body(game.players))

    def bad(headers=None, body=good, method="POST", path="/v1/state"):
        return lambda: send(body, headers if headers is not None else sign(body), method, path)

    def with_extra(**kv):
        d = dict(base, **kv)
        return json.dumps(d).encode()
    requests = [
        ("wrong secret", 401, bad(sign(good, secret=b"not-the-secret-at-all"))),
        ("no signature", 401, bad({k: v for k, v in sign(good).items() if k != "X-Quillop-Signature"})),
        ("signature of another body", 401, bad(sign(state_body(game.players)))),
        ("replay: the same nonce again", 409,
         lambda: (send(state_body(game.players), replayed), send(state_body(game.players), replayed))[1]),
        ("replay: time 300 s ago", 409, bad(sign(good, stamp=int(time.time()) - 300))),
        ("time 300 s ahead", 409, bad(sign(good, stamp=int(time.time()) + 300))),
        ("oversized: 65537 bytes", 413, bad(body=good + b" " * (65537 - len(good)))),
        ("malformed: not JSON", 400, bad(body=b"{\"server\": ")),
        ("malformed: not UTF-8", 400, bad(body=good.replace(b"green", b"gr\xffen"))),
        ("malformed: players not a list", 400, bad(body=with_extra(players={"token": tok["Frank"]}))),
        ("malformed: token of 15 characters", 400, bad(body=bad_player({"F" * 15: "green"}))),
        ("malformed: token with '.'", 400, bad(body=bad_player({"F" * 20 + ".": "green"}))),
        ("malformed: channel with '/'", 400, bad(body=bad_player({tok["Frank"]: "green/../red"}))),
        ("malformed: channel with a control character", 400, bad(body=bad_player({tok["Frank"]: "gr\x1ben"}))),
        ("malformed: channel of 65 bytes", 400, bad(body=bad_player({tok["Frank"]: "g" * 65}))),
        ("malformed: 257 players", 400,
         bad(body=state_body(dict(taken, **{"T%019d" % i: "green" for i in range(257)})))),
        ("malformed: an unknown key", 400, bad(body=with_extra(extra=1))),
        ("malformed: empty server name", 400, bad(body=with_extra(server=""))),
        ("malformed: channel a number", 400, bad(body=good.replace(b'"green"', b"7"))),
        ("malformed: the same token twice", 400,
         bad(body=good.replace(b"]}", (', {"token": "%s", "channel": "blue"}]}' % tok["Frank"]).encode()))),
        ("malformed: Content-Type text/plain", 400, bad(dict(sign(good), **{"Content-Type": "text/plain"}))),
        ("malformed: nonce of 8 characters", 400, bad(sign(good, nonce="abcdefgh"))),
        ("GET", 405, bad(method="GET")),
        ("POST to another path", 404, bad(path="/v1/other")),
    ]
    for name, code, call in requests:
        def check(code=code, call=call):
            # Below the program's bound of 20 requests a second, with the heartbeat.
            time.sleep(0.15)
            status, doc = call()
            if status != code or not doc or doc.get("ok") is not False or not doc.get("error"):
                raise Failed("got %s %s" % (status, doc))
            if not any(l.startswith("refuse:") and " %d " % code in l for l in program_log().splitlines()[-3:]):
                raise Failed("no refusal line")
        row("request: " + name, "%d, nothing changed" % code, check)

    def idle_connections():
        # Forty callers that connect and send nothing: the program holds a
        # bounded number (32) and shuts the rest, then serves again.
        socks = [socket.create_connection(("127.0.0.1", http_port), timeout=30) for _ in range(40)]
        shut = set()

        def count_shut():
            for i, c in enumerate(socks):
                if i in shut:
                    continue
                c.settimeout(0.05)
                try:
                    if c.recv(1) == b"":
                        shut.add(i)
                except (socket.timeout, OSError):
                    pass
            return len(shut) >= 8
        wait_for("idle connections beyond the bound shut", count_shut)
        for c in socks:
            c.close()
        wait_for("a request served again", lambda: send(state_body(game.players), sign(state_body(game.players)))[0]
                 == 200)
    row("request: 40 idle connections", "some shut; served again", idle_connections)

    def nothing_changed():
        # A request taken wakes the mover at once; give it many passes.
        time.sleep(3)
        stay_put(["frank"])
        if count(g + "/green"):
            raise Failed("green was made")
        placed({"bob": g + "/blue", "alice": "Root"})
    row("after the refused requests", "frank stays; no green", nothing_changed)

    def control():
        game.want(taken)
        placed({"frank": g + "/green"})
        game.want({tok["Alice"]: "red", tok["Bob"]: "blue", tok["Eve"]: "red"})
        placed({"alice": g + "/red", "frank": "Root"})
    row("the same state, signed right", "frank to green, then back", control)

    def not_ours():
        # A channel made by hand where the game wants one: the game's goes
        # beside it under another name; the hand-made one is left alone.
        players = game.players
        cid = view.server.addChannel("purple", view.channel_id(g))
        doc = game.want(dict(players, **{tok["Frank"]: "purple"}))
        placed({"frank": g + "/purple (2)"})
        wait_for("the line", lambda: "channel: %s/'purple' exists and was not made" % g in program_log())
        doc = game.want(game.players)
        if doc.get("renamed") != {"channels": {"purple": "purple (2)"}} or \
                doc["players"][tok["Frank"]]["channel"] != "purple (2)":
            raise Failed("reply %s" % doc)
        game.want(players)
        placed({"frank": "Root"})
        wait_for("purple (2) removed once empty", lambda: count(g + "/purple (2)") == 0)
        if count(g + "/purple") != 1:
            raise Failed("the hand-made channel went")
        view.server.removeChannel(cid)
    row("a channel of the game's name made by hand", "frank in 'purple (2)'; purple stays", not_ours)

    def squatted(server, description):
        # A user's temporary channel, named like a game server (and with the
        # program's tag), made before the game server's first request.
        def check():
            name = server.split()[0].lower()
            squatter = clients[name] = Client(port, name, None, cert(name))
            squatter.register()
            wait_for("%s registered" % name, lambda: any(u.name == name and u.userid >= 0
                                                         for u in view.server.getUsers().values()))
            squatter.make_channel(0, server, description)
            wait_for("%s in a channel of its own" % name, lambda: view.where().get(name) == "Root/" + server)
            other = Game(server)
            try:
                other.want({tok["Dave"]: "red"})
                placed({"dave": "Root/%s (2)/red" % server})
                if count("Root/%s/red" % server):
                    raise Failed("a channel made under the user's")
                enter("carol", "Root/%s (2)/red" % server, "Root")()
                other.want({})
                placed({"dave": "Root"})
                if view.where().get(name) != "Root/" + server:
                    raise Failed("the squatter moved to %s" % view.where().get(name))
            finally:
                squatter.close()
        return check
    row("squatting: a user's channel named like the game server", "made as '... (2)'; carol kept out",
        squatted("Squat Server", "just sitting here"))
    row("adoption: the same with the program's tag", "not taken; made as '... (2)'",
        squatted("Adopt Server", TAG + "Made by quillop-channels for the game server"))

    def taken_over():
        # The earlier program's channels, empty, are its own: taken over at
        # the first start and removed as empty.
        for path in ("Root/Old Server", "Root/Old Server/red"):
            wait_for("%s taken over" % path,
                     lambda: "channel: took over %s, made by an earlier" % path in program_log())
        wait_for("its channels removed once empty", lambda: count("Root/Old Server") == 0)
    row("an earlier version's channels (tag and ACL)", "taken over; removed once empty", taken_over)

    def big(kind):
        def check():
            # Frank to green and back, with the users there.
            if kind == "identity":
                extra = [Client(port, "bigid", "I" * 1200000, cert("bigid"))]
            else:
                extra = [Client(port, "comment%d" % i, None, cert("comment%d" % i)) for i in range(10)]
                image = '<img src="data:image/png;base64,%s"/>' % ("iVBORw0KGgo" + "A" * 124000)
                for c in extra:
                    c.set_comment(image)
            try:
                wait_for("the server holding them", lambda: sum(
                    len(u.identity) + len(u.comment) for u in view.server.getUsers().values()) > 1100000)
                players = game.players
                game.want(dict(players, **{tok["Frank"]: "green"}))
                placed({"frank": g + "/green"})
                game.want(players)
                placed({"frank": "Root"})
            finally:
                for c in extra:
                    c.close()
        return check
    row("a user with a 1.2 MB identity", "frank still placed", big("identity"))
    row("ten users with 124 KB image comments", "frank still placed", big("comments"))

    def certificate_entries(path):
        return [a.group for a in view.server.getACL(view.channel_id(path))[0]
                if not a.inherited and a.group.startswith("$")]

    def kept_out(who, path):
        enter(who, path, view.where()[who])()

    def program_restart():
        # Alice (session 1, a certificate entry) and Bob (the group) leave
        # the game while the program is down; Gina stays in red.
        game.want({tok["Alice"]: "red", tok["Bob"]: "red", tok["Gina"]: "red"})
        placed({"alice": g + "/red", "bob": g + "/red", "gina": g + "/red"})
        stop("program")
        # On 1.5, Carol made to listen in red (over Ice: its ACL denies it).
        red = view.channel_id(g + "/red")
        listens = hasattr(view.server, "startListening")
        if listens:
            carol = {u.name: u.session for u in view.server.getUsers().values()}["carol"]
            view.server.startListening(carol, red)
            wait_for("carol listening in red", lambda: carol in view.server.getListeningUsers(red))
        game.players = {tok["Gina"]: "red", tok["Eve"]: "red"}
        start_program()
        placed({"alice": "Root", "bob": "Root", "gina": g + "/red"})
        if listens:
            wait_for("nobody listening in red", lambda: not view.server.getListeningUsers(red))
        if certificate_entries(g + "/red"):
            raise Failed("red still lets in %s" % certificate_entries(g + "/red"))
        kept_out("bob", g + "/red")
        kept_out("alice", g + "/red")
        game.want({tok["Alice"]: "blue", tok["Bob"]: "blue", tok["Eve"]: "red"})
        placed({"alice": g + "/blue", "bob": g + "/blue", "gina": "Root"})
        counts = {p: count(p) for p in (g, g + "/blue")}
        if any(n != 1 for n in counts.values()):
            raise Failed("channels %s" % counts)
        stay_put([b for b in bystanders if b != "gina"])
    row("the program restarted, players left meanwhile", "leavers to Root and kept out; no duplicate",
        program_restart)

    def server_restart():
        game.want({tok["Alice"]: "blue", tok["Bob"]: "blue", tok["Eve"]: "red"})
        placed({"alice": g + "/blue", "bob": g + "/blue"})
        wait_for("a certificate entry for alice in blue", lambda: certificate_entries(g + "/blue"))
        stop("mumble")
        wait_for("the program seeing the server go", lambda: "mumble: lost the Mumble server" in program_log())
        for c in clients.values():
            c.close()
        # Alice left the game while the Mumble server was away.
        game.want({tok["Bob"]: "blue", tok["Eve"]: "red"})
        start_mumble()
        view.reconnect()
        for who in ("alice", "bob", "carol"):
            clients[who] = Client(port, who, tok[who.capitalize()] if who != "carol" else None, cert(who))
        wait_for("the program speaking to the server again", lambda: program_log().count("mumble: speaking to") >= 3)
        placed({"bob": g + "/blue"})
        wait_for("blue's certificate entries gone", lambda: certificate_entries(g + "/blue") == [])
        kept_out("alice", g + "/blue")
        game.want({tok["Alice"]: "blue", tok["Bob"]: "blue", tok["Eve"]: "red"})
        placed({"alice": g + "/blue", "bob": g + "/blue"})
        counts = {p: count(p) for p in (g, g + "/blue")}
        if any(n != 1 for n in counts.values()) or view.where()["carol"] != "Root":
            raise Failed("channels %s, carol in %s" % (counts, view.where()["carol"]))
        if len(certificate_entries(g + "/blue")) != 1:
            raise Failed("blue's certificate entries %s" % certificate_entries(g + "/blue"))
    row("the Mumble server restarted, a player left meanwhile", "reconnects; the leaver kept out",
        server_restart)

    def frozen():
        # A frozen server (SIGSTOP): the program says it tries again on a
        # fresh connection, and does.
        lost = program_log().count("mumble: lost the Mumble server")
        procs["mumble"].send_signal(signal.SIGSTOP)
        try:
            wait_for("the program seeing the server go",
                     lambda: program_log().count("mumble: lost the Mumble server") > lost)
            line = [l for l in program_log().splitlines() if l.startswith("mumble: lost the Mumble server")][-1]
            if "fresh connection" not in line:
                raise Failed("it says %r" % line)
            ports = set()

            def tries():
                ports.update(ice_connections())
                return len(ports) >= 5
            wait_for("connections of the program's tries", tries)
        finally:
            procs["mumble"].send_signal(signal.SIGCONT)
        wait_for("the program speaking to the server again", lambda: program_log().count("mumble: speaking to") >= 4)
        game.want({tok["Alice"]: "red", tok["Bob"]: "blue", tok["Eve"]: "red"})
        placed({"alice": g + "/red", "bob": g + "/blue"})
        game.want({tok["Alice"]: "blue", tok["Bob"]: "blue", tok["Eve"]: "red"})
        placed({"alice": g + "/blue", "bob": g + "/blue"})
    row("the Mumble server frozen, then on again", "tries on fresh connections; back", frozen)

    def heartbeat():
        game.beating.clear()
        wait_for("the heartbeat time-out line", lambda: "heartbeat: no request" in program_log())
        # Moves no more: alice leaves her channel herself and is left there.
        clients["alice"].ask_move(0)
        placed({"alice": "Root"})
        time.sleep(2)
        placed({"alice": "Root", "bob": g + "/blue"})
        clients["bob"].close()
        wait_for("the game's channels removed once empty", lambda: count(g) == 0)
    row("heartbeat time-out", "moves stop; channels go once empty", heartbeat)

    def parent():
        stop("program")
        start_program(extra=["--parent", "Games/GMod"])
        clients["bob"] = Client(port, "bob", tok["Bob"], cert("bob"))
        game.want({tok["Alice"]: "red", tok["Bob"]: "blue"})
        game.beating.set()
        wait_for("the missing parent said", lambda: "refuse: no channel 'Games/GMod'" in program_log())
        stay_put(["alice", "bob"])
        view.server.addChannel("GMod", view.server.addChannel("Games", 0))
        p = "Root/Games/GMod/" + GAME
        placed({"alice": p + "/red", "bob": p + "/blue"})
        stay_put(["carol"])
    row("--parent Games/GMod, missing, then made", "nobody moves, then placed under it", parent)

    def hand_made_stay():
        now = view.paths()
        gone = [p for p, cid in hand_made.items() if now.get(cid) != p]
        if gone:
            raise Failed("removed: %s" % gone)
    row("channels made by hand with the prefix or the tag", "never removed", hand_made_stay)

    def load():
        # Measured, not bounded: the times are printed for the record.
        n = 256
        p = "Root/Games/GMod/" + GAME
        toks = ["L%03d" % i + secrets.token_hex(10) for i in range(n)]
        crowd = []

        def join(count):
            while len(crowd) < count:
                i = len(crowd)
                crowd.append(Client(port, "p%03d" % i, toks[i]))
        try:
            join(n)

            def timed(players, want):
                t = time.monotonic()
                game.want(players)
                end = t + 60
                while True:
                    where = view.where()
                    if all(where.get(k) == v for k, v in want.items()):
                        return time.monotonic() - t
                    if time.monotonic() > end:
                        raise Failed("not placed within 60 s")
                    time.sleep(0.02)
            team = lambda i, r=0: "t%d" % ((i + r) % 2)  # noqa: E731
            t128 = timed({toks[i]: team(i) for i in range(128)},
                         {"p%03d" % i: p + "/" + team(i) for i in range(128)})
            timed({toks[i]: team(i) for i in range(n)}, {"p%03d" % i: p + "/" + team(i) for i in range(n)})
            t256 = timed({toks[i]: team(i, 1) for i in range(n)}, {"p%03d" % i: p + "/" + team(i, 1) for i in range(n)})
            back_lines = ("mumble: speaking to", "mumble: the Mumble server restarted")
            speaking = sum(program_log().count(l) for l in back_lines)
            procs["mumble"].kill()
            procs["mumble"].wait()
            for c in crowd:
                c.close()
            del crowd[:]
            start_mumble()
            t = time.monotonic()
            # Back on a fresh connection, or on one Ice opened unasked.
            wait_for("the program back at the server",
                     lambda: sum(program_log().count(l) for l in back_lines) > speaking, 60)
            back = time.monotonic() - t
            view.reconnect()
            join(n)
            t = time.monotonic()
            want = {"p%03d" % i: p + "/" + team(i, 1) for i in range(n)}
            wait_for("all placed again", lambda: all(view.where().get(k) == v for k, v in want.items()), 60)
            again = time.monotonic() - t
            print("  load (Mumble %s): 128 players placed %.2f s after the change; a round end of 256 players "
                  "%.2f s; after kill -9, the program back %.2f s after the server listens and 256 players placed "
                  "%.2f s after the last reconnects" % (opts.version, t128, t256, back, again), flush=True)
        finally:
            for c in crowd:
                c.close()
    row("load: 128 placed, a 256-player round end, kill -9", "times printed above", load)

    def secret_changed():
        # Back with another Ice secret: the program says why it cannot get
        # in, rather than falling silent after the line that it lost it.
        stop("mumble")
        wait_for("the program seeing the server go", lambda: program_log().rstrip().splitlines()[-1]
                 .startswith(("mumble: lost", "mumble: cannot reach")))
        said = len(program_log())
        start_mumble("changed-" + ICE_SECRET)
        wait_for("the program saying the server refuses its secret",
                 lambda: "refuses the Ice secret" in program_log()[said:])
        stop("mumble")
        start_mumble()
        said = len(program_log())
        wait_for("the program speaking to the server again", lambda: "mumble: speaking to" in program_log()[said:])
    row("the Mumble server back with another Ice secret", "'refuses the Ice secret' said; back once it is undone",
        secret_changed)

    for c in clients.values():
        c.close()
    view.close()


try:
    main()
except Failed as e:
    print("channels: %s" % e)
    results.append(False)
except Exception:
    results.append(False)
    raise
finally:
    stop("program")
    stop("mumble")
    if not results or False in results:
        print("--- the program's log ---\n" + program_log()[-6000:])
        print("--- the Mumble server's log ---\n" + mumble_log()[-3000:])
    if os.environ.get("QUILLOP_CHANNELS_KEEP"):
        print("channels: kept %s" % run)
    else:
        shutil.rmtree(run, ignore_errors=True)
failed = results.count(False)
print("channels: Mumble %s: %d rows passed, %d failed" % (opts.version, len(results) - failed, failed))
sys.exit(1 if not results or failed else 0)
