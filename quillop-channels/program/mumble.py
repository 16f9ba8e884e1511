"""The Mumble side: the Mumble server over Ice, its channels, users and ACLs."""

import hashlib
import importlib
import json
import os
import re
import secrets
import struct
import sys
import tempfile
import time

# Python 3 and Debian's python3-zeroc-ice; nothing else.
try:
    import Ice
except ImportError:
    sys.stderr.write("quillop-channels: ZeroC Ice for Python is missing: apt-get install python3-zeroc-ice\n")
    sys.exit(1)

from base import (CLOSED, DESCRIPTION, GROUP, ICE_CALL, ICE_CONNECT, ICE_MESSAGE_MAX, MAKING, PLACED, STATE_FILE,
                  VERIFY, log, shown, short)
from plan import acl_is_ours, adoptable, path_of, plan, seen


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
    channels this program made (their ids kept in the state directory)."""

    def __init__(self, args, ice_secret):
        self.args = args
        self.ice_secret = ice_secret
        props = Ice.createProperties()
        # Both servers speak the 1.0 encoding; the secret rides in every call.
        props.setProperty("Ice.Default.EncodingVersion", "1.0")
        props.setProperty("Ice.ImplicitContext", "Shared")
        props.setProperty("Ice.Override.ConnectTimeout", str(int(ICE_CONNECT * 1000)))
        props.setProperty("Ice.Default.InvocationTimeout", str(int(ICE_CALL * 1000)))
        props.setProperty("Ice.MessageSizeMax", str(ICE_MESSAGE_MAX))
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
        self.where = "%s:%d/%d" % (host, port, args.virtual_server)
        self.tries = 0          # each try gets a connection of its own
        self.M = None           # the slice's module: Murmur (1.3) or MumbleServer (1.5)
        self.server = None
        self.uptime = -1
        self.members = {}       # (channel id, session) let in here -> certificate hash or None
        self.swept = set()      # game servers whose channels' rights were checked whole on this connection
        self.verified = 0.0
        self.said = set()       # refusals said once until they change
        self.state_path = os.path.join(args.state_dir, STATE_FILE)
        self.made = None        # channel id -> entry (see plan.py), None until read
        self.renamed = {}
        self.forget = {}
        self.last_seen = {}

    def once(self, key, line):
        if key not in self.said:
            self.said.add(key)
            log(line)

    # What this program made, where a restart finds it.
    def load_made(self):
        try:
            with open(self.state_path, encoding="utf-8") as f:
                doc = json.load(f)
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as e:
            log("state: cannot read %s (%s): no channel is taken for the program's own until it makes it"
                % (self.state_path, e))
            return {}
        made = {}
        entries = doc.get("servers", {}).get(self.where) if isinstance(doc, dict) else None
        if entries is None:
            return None
        for e in entries if isinstance(entries, list) else []:
            if (isinstance(e, dict) and isinstance(e.get("id"), int) and e.get("kind") in ("server", "team")
                    and isinstance(e.get("server"), str)
                    and (e["kind"] == "server" or isinstance(e.get("channel"), str))):
                made[e["id"]] = {k: e[k] for k in ("kind", "server", "channel", "state") if k in e}
        return made

    def save_made(self):
        try:
            try:
                with open(self.state_path, encoding="utf-8") as f:
                    doc = json.load(f)
                if not isinstance(doc, dict) or not isinstance(doc.get("servers"), dict):
                    raise ValueError
            except (OSError, ValueError):
                doc = {"servers": {}}
            doc["servers"][self.where] = [dict(e, id=cid) for cid, e in sorted(self.made.items())]
            os.makedirs(os.path.dirname(self.state_path) or ".", exist_ok=True)
            fd, tmp = tempfile.mkstemp(prefix=".channels-", dir=os.path.dirname(self.state_path) or ".")
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(doc, f, indent=1, sort_keys=True)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.state_path)
            self.said.discard(("state",))
        except OSError as e:
            self.once(("state",), "state: cannot write %s (%s): a restart will not know the channels made now"
                      % (self.state_path, e.strerror or e))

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
        # A connection of its own per try: one to a frozen server is never
        # waited on again.
        self.tries += 1
        base = self.ice.stringToProxy("Meta:" + self.endpoint).ice_connectionId("try-%d" % self.tries)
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
                raise
            except Ice.UserException:
                pass
            self.server = server
            if self.made is None:
                self.made = self.load_made()
            self.check_made(adopt=self.made is None)
        except Ice.Exception as e:
            self.drop()
            con = base.ice_getCachedConnection()
            if con is not None:
                con.close(Ice.ConnectionClose.Forcefully)
            if self.M is not None and isinstance(e, self.M.InvalidSecretException):
                raise Unreachable("it refuses the Ice secret: give its icesecretwrite in --ice-secret-file")
            raise Unreachable(describe(e))
        self.uptime = -1
        self.members.clear()
        self.swept.clear()
        self.said.clear()
        host, port = self.args.ice
        log("mumble: speaking to Mumble server %s (Ice module %s) at %s:%d, virtual server %d; "
            "game channels go under %s" % (version[3] or "%d.%d.%d" % version[:3], self.M.__name__, host, port,
                                           self.args.virtual_server, "/".join(["Root"] + self.args.parent)))

    def drop(self):
        s, self.server = self.server, None
        if s is not None:
            con = s.ice_getCachedConnection()
            if con is not None:
                con.close(Ice.ConnectionClose.Forcefully)

    def parent_id(self, chans):
        parent = 0
        for name in self.args.parent:
            found = sorted(c.id for c in chans.values() if c.parent == parent and c.name == name)
            if not found:
                return None
            parent = found[0]
        return parent

    def check_made(self, adopt=False, chans=None):
        """Keeps of the channels made here those still there, permanent and
        with the ACL set here; on a first start, takes over those an earlier
        version made that pass the same checks."""
        s = self.server
        if chans is None:
            chans = s.getChannels()
        made = dict(self.made or {})
        if adopt:
            parent = self.parent_id(chans)
            if parent is None:
                # Looked for again at the next start, once the parent is there.
                self.made = {}
                return
            made = adoptable(chans, parent)
        ids = [cid for cid in made if cid in chans and not chans[cid].temporary]
        acls = dict(zip(ids, [f.result() for f in [s.getACLAsync(cid) for cid in ids]]))
        kept = {}
        for cid, e in sorted(made.items()):
            if e.get("state") == "making" and cid in chans:
                kept[cid] = e       # made here, killed before its ACL: removed once empty
            elif cid in acls and acl_is_ours(e["kind"], *acls[cid]):
                kept[cid] = e
                if adopt:
                    log("channel: took over %s, made by an earlier quillop-channels" % path_of(chans, cid))
            elif cid in chans:
                log("channel: %s is %s: no longer taken for quillop-channels' own, left alone"
                    % (path_of(chans, cid), "temporary" if chans[cid].temporary
                       else "under an ACL quillop-channels did not set"))
        changed = kept != self.made
        self.made = kept
        self.verified = time.monotonic()
        if changed or adopt:
            self.save_made()

    def acl(self, kind, digests=()):
        M = self.M
        if kind == "server":
            # Nobody enters, speaks, writes or listens in the game server's
            # own channel or below it, but the players placed in each team.
            return [M.ACL(True, True, False, -1, "all", 0, CLOSED)], [], True
        return ([M.ACL(True, False, False, -1, GROUP, PLACED, 0)]
                + [M.ACL(True, False, False, -1, "$" + d, PLACED, 0) for d in sorted(digests)],
                [M.Group(GROUP, False, False, False, [], [], [])], True)

    def make(self, up, name, key):
        s = self.server
        cid = s.addChannel(MAKING + secrets.token_hex(4), up)
        # Kept before anything else, so a restart knows it made this one.
        self.made[cid] = {"kind": key[0], "server": key[1], "state": "making"}
        if key[0] == "team":
            self.made[cid]["channel"] = key[2]
        self.save_made()
        s.setACL(cid, *self.acl(key[0]))
        state = s.getChannelState(cid)
        state.name = name
        state.description = DESCRIPTION
        s.setChannelState(state)
        del self.made[cid]["state"]
        self.save_made()
        return cid

    # The look and the moves, every POLL seconds while connected.
    def step(self, live):
        s = self.server
        M = self.M
        calls = [s.getUptimeAsync(), s.getChannelsAsync(), s.getUsersAsync()]
        try:
            uptime, chans, users = [f.result() for f in calls]
        except Ice.MemoryLimitException:
            # Beyond the bound: said once, not a loop of reconnections; Ice
            # opens a new connection for the next look.
            self.once(("size",), "refuse: the Mumble server's users (their identities and comments) are more "
                      "than %d MiB together, past this program's bound: moving nobody until they are fewer"
                      % (ICE_MESSAGE_MAX // 1024))
            return self.last_seen
        self.said.discard(("size",))
        restarted = uptime < self.uptime
        if restarted:
            # The Mumble server restarted between two looks (Ice opens a new
            # connection to it unasked): its sessions and groups are new.
            log("mumble: the Mumble server restarted: checking its channels and every right afresh")
            self.members.clear()
            self.swept.clear()
        self.uptime = uptime
        if restarted or time.monotonic() - self.verified >= VERIFY or any(cid not in chans for cid in self.made):
            self.check_made(chans=chans)

        parent = self.parent_id(chans)
        if parent is None:
            self.once(("parent",), "refuse: no channel %s on the Mumble server: moving nobody"
                      % shown("/".join(self.args.parent)))
        else:
            self.said.discard(("parent",))
        sweep = {n for n in live if n not in self.swept}
        p = plan(chans, users, self.made, live, parent, set(self.members), sweep)
        self.forget = p.forget
        self.renamed = p.renamed
        for key, line in p.lines:
            self.once(key, line)
        dups = {k for k, _ in p.lines if k and k[0] == "dup"}
        self.said = {k for k in self.said if k[0] != "dup"} | dups

        ids = {}
        for key, up, name in p.make:
            cid = self.make(ids.get(up, up), name, key)
            ids[key] = cid
            chans[cid] = s.getChannelState(cid)
            log("channel: made %s" % path_of(chans, cid))

        def real(ref):
            return ids.get(ref, ref)

        # Rights first: a right wanted now is granted before its user moves,
        # and one no longer wanted is gone before anyone could use it.
        digests = {}
        for cid in p.reset:
            wanted = p.wanted_in.get(cid, {})
            if 1 in wanted:
                digests[cid] = self.digest(users[1])
        batch = [s.setACLAsync(cid, *self.acl("team", [digests[cid]] if digests.get(cid) else []))
                 for cid in p.reset]
        for cid, session in p.revoke:
            digest = self.members.pop((cid, session), None)
            if digest is not None and cid not in p.reset:
                self.let_out_certificate(cid, digest)
            elif session != 1 or digest is None:
                batch.append(s.removeUserFromGroupAsync(cid, session, GROUP))
        for cid in p.reset:
            if digests.get(cid):
                self.members[(cid, 1)] = digests[cid]
        for ref, session, token in p.grant:
            cid = real(ref)
            if (cid, session) in self.members:
                continue
            if session == 1:
                self.members[(cid, session)] = self.let_in_certificate(cid, users[session])
            else:
                batch.append(s.addUserToGroupAsync(cid, session, GROUP))
                self.members[(cid, session)] = None
        self.settle(batch)
        if sweep and hasattr(s, "getListeningUsersAsync"):
            self.stop_listeners(chans, [cid for cid, e in self.made.items() if e["server"] in sweep and cid in chans])
        self.swept |= sweep

        # The moves, pipelined: every state asked for, then every state set.
        moves = [(session, real(ref), token) for session, ref, token in p.moves]
        asked = [(m, s.getStateAsync(m[0])) for m in moves]
        states = []
        for m, f in asked:
            try:
                states.append((m, f.result()))
            except (M.InvalidSessionException, M.InvalidChannelException):
                pass
        sets = []
        for (session, cid, token), state in states:
            was = state.channel
            state.channel = cid
            sets.append(((session, cid, token, was), s.setStateAsync(state)))
        for (session, cid, token, was), f in sets:
            try:
                f.result()
            except (M.InvalidSessionException, M.InvalidChannelException):
                continue
            u = users[session]
            log("move: %s (session %d%s) from %s to %s" % (
                shown(u.name), session, ", token %s" % short(token) if token else ", no token of the game's",
                path_of(chans, was), path_of(chans, cid)))
            u.channel = cid

        for cid in p.remove:
            where = path_of(chans, cid)
            try:
                s.removeChannel(cid)
            except M.InvalidChannelException:
                pass
            log("channel: removed %s (empty)" % where)
            self.made.pop(cid, None)
            for key in [k for k in self.members if k[0] == cid]:
                del self.members[key]
        if p.remove:
            self.save_made()
        self.last_seen = seen(chans, users)
        return self.last_seen

    def settle(self, futures):
        for f in futures:
            try:
                f.result()
            except (self.M.InvalidSessionException, self.M.InvalidChannelException):
                pass

    def digest(self, user):
        certs = self.server.getCertificateList(user.session)
        if not certs:
            self.once(("nocert", user.session, user.name), "refuse: %s (session 1) has no certificate: "
                      "moved, but the ACL cannot let them back in" % shown(user.name))
            return None
        return hashlib.sha1(bytes(certs[0])).hexdigest()

    def let_in_certificate(self, cid, user):
        """Lets session 1 enter and speak in channel CID. A temporary group
        membership would not do: with session 1 in a group, every unregistered
        user (user id -1) counts as a member too, seen on 1.3.4 and 1.5.735
        alike. Session 1 gets an ACL entry on its certificate's hash instead,
        taken back when it is no longer wanted there."""
        s = self.server
        digest = self.digest(user)
        if digest is None:
            return None
        acls, groups, inherit = s.getACL(cid)
        acls = [a for a in acls if not a.inherited]
        if not any(a.group == "$" + digest for a in acls):
            acls.append(self.M.ACL(True, False, False, -1, "$" + digest, PLACED, 0))
            s.setACL(cid, acls, [g for g in groups if not g.inherited], inherit)
        return digest

    def let_out_certificate(self, cid, digest):
        s = self.server
        try:
            acls, groups, inherit = s.getACL(cid)
            mine = [a for a in acls if not a.inherited]
            kept = [a for a in mine if a.group != "$" + digest]
            if len(kept) != len(mine):
                s.setACL(cid, kept, [g for g in groups if not g.inherited], inherit)
        except (self.M.InvalidSessionException, self.M.InvalidChannelException):
            pass

    def stop_listeners(self, chans, cids):
        """Nobody is let listen in a game channel (its ACL denies Listen):
        whoever listens there all the same, by any means, stops."""
        s = self.server
        lists = [(cid, s.getListeningUsersAsync(cid)) for cid in cids]
        batch = []
        for cid, f in lists:
            for session in f.result():
                log("channel: session %d stops listening in %s" % (session, path_of(chans, cid)))
                batch.append(s.stopListeningAsync(session, cid))
        self.settle(batch)


def describe(e):
    # Ice's text starts with the exception's name; the rest says why.
    rest = " ".join(l.strip() for l in str(e).splitlines()[1:] if l.strip())
    return type(e).__name__ + (": " + rest[:120] if rest else "")
