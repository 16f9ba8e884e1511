"""What the game servers want: the state each last sent, shared by the HTTP
threads and the mover."""

import threading
import time

from base import log, shown


class Wanted:
    """The state the game servers last sent, shared by the HTTP threads and the
    mover; every request is the whole state for its game server."""

    def __init__(self, timeout):
        self.lock = threading.Lock()
        self.timeout = timeout
        self.servers = {}       # name -> {"players": {token: channel}, "last": t, "left": set}
        self.changed = threading.Event()
        # What the mover saw last, for the replies: token -> [(session, channel name)].
        self.seen = {}
        self.connected = False
        self.renamed = {}       # game server -> the names its channels have on Mumble, where not its own

    def accept(self, server, players):
        now = time.monotonic()
        with self.lock:
            old = self.servers.get(server)
            left = set()
            if old:
                left = old["left"] | set(t for t in old["players"] if t not in players)
                left -= set(players)
                if old["players"] != players:
                    log("state: game server %s wants %d players placed (%d left)"
                        % (shown(server), len(players), len(left)))
            else:
                log("state: game server %s: first request, %d players" % (shown(server), len(players)))
            self.servers[server] = {"players": players, "last": now, "left": left}
            reply = {}
            for token in players:
                users = self.seen.get(token, [])
                if len(users) > 1:
                    reply[token] = {"on": True, "channel": "", "problem": "duplicate"}
                elif users:
                    reply[token] = {"on": True, "channel": users[0][1], "problem": ""}
                else:
                    reply[token] = {"on": False, "channel": "", "problem": ""}
            connected = self.connected
            renamed = self.renamed.get(server)
        self.changed.set()
        doc = {"ok": True, "mumble": "connected" if connected else "unreachable", "players": reply}
        if renamed:
            doc["renamed"] = renamed
        return doc

    def live(self):
        """The game servers heard from within the time-out; the others are
        dropped (with a line), so their players are moved no more."""
        now = time.monotonic()
        with self.lock:
            for name in [n for n, s in self.servers.items() if now - s["last"] > self.timeout]:
                log("heartbeat: no request from game server %s for %d s: moving its players no more; "
                    "its channels go once empty" % (shown(name), self.timeout))
                del self.servers[name]
            return {n: {"players": dict(s["players"]), "left": set(s["left"]), "last": s["last"]}
                    for n, s in self.servers.items()}

    def forget_left(self, server, tokens):
        with self.lock:
            if server in self.servers:
                self.servers[server]["left"] -= tokens

    def saw(self, seen, connected, renamed=None):
        with self.lock:
            self.seen = seen
            self.connected = connected
            if renamed is not None:
                self.renamed = renamed
