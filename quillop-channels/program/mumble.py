"""The Mumble side: the Mumble server over Ice, its channels, users and ACLs."""

import hashlib
import importlib
import os
import re
import secrets
import struct
import sys
import tempfile

# Python 3 and Debian's python3-zeroc-ice; nothing else.
try:
    import Ice
except ImportError:
    sys.stderr.write("quillop-channels: ZeroC Ice for Python is missing: apt-get install python3-zeroc-ice\n")
    sys.exit(1)

from base import (CLOSED, DESCRIPTION, GROUP, MAKING, PLACED, TAG, TOKEN, log, shown, short)


class Unreachable(Exception):
    pass


def read_string(data):
    """A string out of an Ice reply's encapsulation: size, encoding, the string."""
    p = 6
    n = data[p]
    p += 1
    if n == 255:
        n = struct.unpack_from("<i", data, p)[0]
        p += 4
    return data[p:p + n].decode("utf-8")


class Mumble:
    """The Mumble server over Ice: its Meta, one virtual server, and the
    channels and users this program moves."""

    def __init__(self, args, ice_secret):
        self.args = args
        self.ice_secret = ice_secret
        props = Ice.createProperties()
        # Both servers speak the 1.0 encoding; the secret rides in every call.
        props.setProperty("Ice.Default.EncodingVersion", "1.0")
        props.setProperty("Ice.ImplicitContext", "Shared")
        props.setProperty("Ice.Override.ConnectTimeout", "2000")
        props.setProperty("Ice.Default.InvocationTimeout", "5000")
        # A server restart shows as a failed call, not as a silent retry.
        props.setProperty("Ice.RetryIntervals", "-1")
        props.setProperty("Ice.Warn.Connections", "0")
        init = Ice.InitializationData()
        init.properties = props
        self.ice = Ice.initialize(init)
        if ice_secret:
            self.ice.getImplicitContext().put("secret", ice_secret)
        host, port = args.ice
        self.endpoint = "tcp -h %s -p %d" % (host, port)
        self.M = None           # the slice's module: Murmur (1.3) or MumbleServer (1.5)
        self.server = None
        self.uptime = -1
        self.members = {}       # (channel id, session, token) let in here -> certificate hash or None
        self.said = set()       # refusals said once until they change

    def once(self, key, line):
        if key not in self.said:
            self.said.add(key)
            log(line)

    def load_slice(self, base):
        if self.args.slice:
            text = open(self.args.slice, encoding="utf-8").read()
        else:
            try:
                ok, out = base.ice_invoke("getSlice", Ice.OperationMode.Idempotent, b"")
                text = read_string(out) if ok else ""
            except Ice.OperationNotExistException:
                text = ""
            if "module " not in text:
                for f in ("/usr/share/mumble-server/MumbleServer.ice", "/usr/share/slice/Murmur.ice"):
                    if os.path.exists(f):
                        text = open(f, encoding="utf-8").read()
                        break
        m = re.search(r"^\s*module\s+(Murmur|MumbleServer)\b", text, re.M)
        if not m:
            raise SystemExit("quillop-channels: no Mumble server Ice definitions (give --slice FILE)")
        name = m.group(1)
        if self.M is not None:
            if self.M.__name__ != name:
                # Another major version came up: start afresh with its definitions.
                log("mumble: the server now speaks %s; starting again" % name)
                os.execv(sys.executable, [sys.executable] + sys.argv)
            return
        # Ice's own slice files are not in python3-zeroc-ice; this is the one
        # definition the server's file takes from them.
        text = text.replace("#include <Ice/SliceChecksumDict.ice>",
                            "module Ice { dictionary<string, string> SliceChecksumDict; };")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, name + ".ice")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            Ice.loadSlice("", ["-I" + d, path])
        self.M = importlib.import_module(name)

    def connect(self):
        base = self.ice.stringToProxy("Meta:" + self.endpoint)
        try:
            self.load_slice(base)
            meta = self.M.MetaPrx.checkedCast(base)
            version = meta.getVersion()
            server = meta.getServer(self.args.virtual_server)
            if server is None or not server.isRunning():
                raise Unreachable("it runs no virtual server %d" % self.args.virtual_server)
            # Reads may pass without the write secret: a write that changes
            # nothing (session 0 never exists) tells whether changes will.
            try:
                server.removeUserFromGroup(0, 0, GROUP)
            except self.M.InvalidSecretException:
                raise Unreachable("it refuses the Ice secret: give its icesecretwrite in --ice-secret-file")
            except Ice.UserException:
                pass
        except Ice.Exception as e:
            raise Unreachable(describe(e))
        self.server = server
        self.uptime = -1
        self.members.clear()
        self.said.clear()
        host, port = self.args.ice
        log("mumble: speaking to Mumble server %s (Ice module %s) at %s:%d, virtual server %d; "
            "game channels go under %s" % (version[3] or "%d.%d.%d" % version[:3], self.M.__name__, host, port,
                                           self.args.virtual_server, "/".join(["Root"] + self.args.parent)))

    def drop(self):
        self.server = None

    # The look and the moves, every POLL seconds while connected.
    def step(self, live):
        s = self.server
        M = self.M
        self.forget = {}
        uptime = s.getUptime()
        if uptime < self.uptime:
            # The Mumble server restarted behind one connection: its sessions
            # and temporary groups are new.
            self.members.clear()
        self.uptime = uptime
        chans = s.getChannels()
        users = s.getUsers()

        kids = {}
        for c in chans.values():
            kids.setdefault(c.parent, []).append(c)
        ours = {i: c for i, c in chans.items() if c.description.startswith(TAG) or c.name.startswith(MAKING)}

        def path(cid):
            names = []
            while cid in chans and cid != 0:
                names.append(chans[cid].name)
                cid = chans[cid].parent
            return "/".join(["Root"] + names[::-1])

        parent = 0
        for name in self.args.parent:
            found = [c for c in kids.get(parent, []) if c.name == name]
            if not found:
                parent = None
                break
            parent = found[0].id
        if parent is None:
            self.once(("parent",), "refuse: no channel %s on the Mumble server: moving nobody"
                      % shown("/".join(self.args.parent)))
            live = {}
        else:
            self.said.discard(("parent",))

        # Who the game wants where; a token sent by two game servers goes with
        # the one heard from last.
        wanted, left = {}, {}
        for name, st in sorted(live.items(), key=lambda kv: kv[1]["last"]):
            for token, channel in st["players"].items():
                wanted[token] = (name, channel)
            for token in st["left"]:
                left[token] = name
        by_token = {}
        for u in users.values():
            if u.identity in wanted or u.identity in left:
                by_token.setdefault(u.identity, []).append(u)

        def child(parent_id, name):
            """Our channel NAME under PARENT_ID, None if there is none, False
            if one of that name is someone else's."""
            for c in kids.get(parent_id, []):
                if c.name == name:
                    if c.id in ours:
                        return c.id
                    self.once(("taken", parent_id, name), "refuse: channel %s/%s exists and was not made by "
                              "quillop-channels: placing nobody there" % (path(parent_id), shown(name)))
                    return False
            return None

        def make(parent_id, name, acls, groups):
            temp = MAKING + secrets.token_hex(4)
            cid = s.addChannel(temp, parent_id)
            s.setACL(cid, acls, groups, True)
            state = s.getChannelState(cid)
            state.name = name
            state.description = DESCRIPTION
            s.setChannelState(state)
            c = s.getChannelState(cid)
            chans[cid] = c
            ours[cid] = c
            kids.setdefault(parent_id, []).append(c)
            log("channel: made %s" % path(cid))
            return cid

        def leaf(server_name, channel):
            sid = child(parent, server_name)
            if sid is False:
                return None
            if sid is None:
                # Nobody enters, speaks or listens in the game server's own
                # channel or below it, but the players placed in each leaf.
                sid = make(parent, server_name,
                           [M.ACL(True, True, False, -1, "all", 0, CLOSED)], [])
            lid = child(sid, channel)
            if lid is False:
                return None
            if lid is None:
                lid = make(sid, channel,
                           [M.ACL(True, False, False, -1, GROUP, PLACED, 0)],
                           [M.Group(GROUP, False, False, False, [], [], [])])
            return lid

        targets = {}      # session -> (channel id, token)
        for token, (server_name, channel) in wanted.items():
            us = by_token.get(token, [])
            if len(us) > 1:
                users_named = ", ".join("%s session %d" % (shown(u.name), u.session) for u in us)
                self.once(("dup", token, tuple(sorted(u.session for u in us))),
                          "refuse: token %s is the identity of %d users (%s): moving neither"
                          % (short(token), len(us), users_named))
                continue
            if not us:
                continue
            u = us[0]
            if channel == "":
                if u.channel in ours:
                    targets[u.session] = (parent, token)
                continue
            lid = leaf(server_name, channel)
            if lid is not None:
                targets[u.session] = (lid, token)
        for token, server_name in left.items():
            us = by_token.get(token, [])
            if token in wanted:
                continue
            if len(us) == 1 and us[0].channel in ours:
                # Left the game: back to the parent, once.
                targets[us[0].session] = (parent, token)
            else:
                self.forget.setdefault(server_name, set()).add(token)
        dups = {k for k in self.said if k[0] == "dup" and k[1] in by_token and len(by_token[k[1]]) > 1}
        self.said = {k for k in self.said if k[0] != "dup"} | dups

        for session, (cid, token) in targets.items():
            u = users[session]
            key = (cid, session, token)
            try:
                if cid in ours and key not in self.members:
                    self.members[key] = self.let_in(cid, u)
                if u.channel == cid:
                    continue
                state = s.getState(session)
                was = state.channel
                state.channel = cid
                s.setState(state)
            except (M.InvalidSessionException, M.InvalidChannelException):
                continue
            log("move: %s (session %d, token %s) from %s to %s" % (shown(u.name), session, short(token),
                                                                   path(was), path(cid)))
            users[session].channel = cid

        # Who left a channel of ours, or the server, loses the right to it.
        for key in list(self.members):
            cid, session, token = key
            u = users.get(session)
            if u is None or u.identity != token or u.channel != cid:
                self.let_out(cid, session, self.members.pop(key))
        # Every user whose identity could be a token, so that the reply to a
        # player's first request already says whether they are on.
        seen = {}
        for u in users.values():
            if TOKEN.match(u.identity):
                seen.setdefault(u.identity, []).append((u.session, chans[u.channel].name if u.channel in chans else ""))

        # Channels of ours with nobody in them and no one on the way in go,
        # the leaves before their game server's channel.
        occupied = {u.channel for u in users.values()} | {cid for cid, _ in targets.values()}
        removed = True
        while removed:
            removed = False
            for cid in list(ours):
                if cid in occupied or any(k.id in chans for k in kids.get(cid, [])):
                    continue
                where = path(cid)
                try:
                    s.removeChannel(cid)
                except M.InvalidChannelException:
                    pass
                log("channel: removed %s (empty)" % where)
                for k in kids.get(chans[cid].parent, []):
                    if k.id == cid:
                        kids[chans[cid].parent].remove(k)
                        break
                del chans[cid]
                del ours[cid]
                removed = True
        return seen


    def let_in(self, cid, user):
        """Lets USER enter and speak in channel CID for this connection.
        A temporary group membership, but for session 1: with session 1 in a
        group, every unregistered user (user id -1) counts as a member too,
        seen on 1.3.4 and 1.5.735 alike. Session 1 gets an ACL entry on its
        certificate's hash instead."""
        s, M = self.server, self.M
        if user.session != 1:
            s.addUserToGroup(cid, user.session, GROUP)
            return None
        certs = s.getCertificateList(user.session)
        if not certs:
            self.once(("nocert", user.session, user.name), "refuse: %s (session 1) has no certificate: "
                      "moved, but the ACL cannot let them back in" % shown(user.name))
            return None
        digest = hashlib.sha1(bytes(certs[0])).hexdigest()
        acls, groups, inherit = s.getACL(cid)
        acls = [a for a in acls if not a.inherited]
        if not any(a.group == "$" + digest for a in acls):
            acls.append(M.ACL(True, False, False, -1, "$" + digest, PLACED, 0))
            s.setACL(cid, acls, [g for g in groups if not g.inherited], inherit)
        return digest

    def let_out(self, cid, session, digest):
        s = self.server
        try:
            if digest is None:
                s.removeUserFromGroup(cid, session, GROUP)
                return
            acls, groups, inherit = s.getACL(cid)
            mine = [a for a in acls if not a.inherited]
            kept = [a for a in mine if a.group != "$" + digest]
            if len(kept) != len(mine):
                s.setACL(cid, kept, [g for g in groups if not g.inherited], inherit)
        except (self.M.InvalidSessionException, self.M.InvalidChannelException):
            pass


def describe(e):
    # Ice's text starts with the exception's name; the rest says why.
    rest = " ".join(l.strip() for l in str(e).splitlines()[1:] if l.strip())
    return type(e).__name__ + (": " + rest[:120] if rest else "")
