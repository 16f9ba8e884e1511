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
ENTER = 0x04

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

sys.path.insert(0, HERE)
from mumble_client import Client  # noqa: E402
from ice_view import View  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, cond, limit=30):
    end = time.monotonic() + limit
    while True:
        got = cond()
        if got:
            return got
        if time.monotonic() > end:
            raise Failed("%s: not within %d s" % (what, limit))
        time.sleep(0.2)


class Failed(Exception):
    pass


# --- The Mumble server ---------------------------------------------------------

run = tempfile.mkdtemp(prefix="quillop-channels-")
os.chmod(run, 0o755)
uid = 64180 if opts.version == "1.3" else 64181
port, ice_port, http_port = free_port(), free_port(), free_port()
procs = {}


def start_mumble():
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", run + "/key.pem",
                    "-out", run + "/cert.pem", "-days", "30", "-subj", "/CN=quillop-channels-test"],
                   check=True, capture_output=True) if not os.path.exists(run + "/cert.pem") else None
    with open(run + "/mumble.ini", "w") as f:
        f.write("database=%s/mumble.sqlite\nhost=127.0.0.1\nport=%d\nice=\"tcp -h 127.0.0.1 -p %d\"\n"
                "icesecretwrite=%s\nbonjour=false\nusers=20\nsslCert=%s/cert.pem\nsslKey=%s/key.pem\n"
                "autobanAttempts=0\n" % (run, port, ice_port, ICE_SECRET, run, run))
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
    procs["program"] = subprocess.Popen(
        [sys.executable, opts.program, "--secret-file", run + "/secret", "--listen", "127.0.0.1:%d" % http_port,
         "--ice", "127.0.0.1:%d" % ice_port, "--ice-secret-file", run + "/ice-secret", "--heartbeat", "8"]
        + list(extra),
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

    def __init__(self):
        self.players = {}
        self.beating = threading.Event()
        self.last = None
        threading.Thread(target=self._beat, daemon=True).start()

    def want(self, players):
        self.players = dict(players)
        self.last = self.post()
        return self.last

    def post(self):
        body = state_body(self.players)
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

    def wrong_ice_secret():
        # Reads may pass without the secret; the program must not take that
        # for a working connection.
        start_program("not-" + ICE_SECRET, wait=False)
        wait_for("the program refusing the secret", lambda: "refuses the Ice secret" in program_log())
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
        # A channel made by hand where the game wants one: left alone.
        players = game.players
        cid = view.server.addChannel("purple", view.channel_id(g))
        game.want(dict(players, **{tok["Frank"]: "purple"}))
        wait_for("the refusal", lambda: "refuse: channel %s/'purple' exists" % g in program_log())
        game.want(players)
        # Some passes of the mover, which would have moved frank or removed
        # the empty channel.
        time.sleep(2)
        stay_put(["frank"])
        if count(g + "/purple") != 1:
            raise Failed("the hand-made channel went")
        view.server.removeChannel(cid)
    row("a channel of the game's name made by hand", "frank stays; the channel too", not_ours)

    def program_restart():
        # A half-made channel, as a program killed while making one leaves it.
        view.server.addChannel(MAKING + "deadbeef", view.channel_id(g))
        stop("program")
        start_program()
        wait_for("the half-made channel removed", lambda: not any(MAKING in p for p in view.paths().values()))
        placed({"alice": g + "/red", "bob": g + "/blue"})
        game.want({tok["Alice"]: "blue", tok["Bob"]: "blue", tok["Eve"]: "red"})
        placed({"alice": g + "/blue"})
        counts = {p: count(p) for p in (g, g + "/blue")}
        if any(n != 1 for n in counts.values()):
            raise Failed("channels %s" % counts)
        stay_put(bystanders)
    row("the program restarted (and a half-made channel)", "picks up; no duplicate channel", program_restart)

    def server_restart():
        stop("mumble")
        wait_for("the program seeing the server go", lambda: "mumble: lost the Mumble server" in program_log())
        for c in clients.values():
            c.close()
        start_mumble()
        view.reconnect()
        for who in ("alice", "bob", "carol"):
            clients[who] = Client(port, who, tok[who.capitalize()] if who != "carol" else None, cert(who))
        wait_for("the program speaking to the server again", lambda: program_log().count("mumble: speaking to") >= 3)
        placed({"alice": g + "/blue", "bob": g + "/blue"})
        counts = {p: count(p) for p in (g, g + "/blue")}
        if any(n != 1 for n in counts.values()) or view.where()["carol"] != "Root":
            raise Failed("channels %s, carol in %s" % (counts, view.where()["carol"]))
    row("the Mumble server restarted", "reconnects; players placed again", server_restart)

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
