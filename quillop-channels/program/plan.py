"""What to do, from what the Mumble server shows, what this program made and
what the game servers want: a list of actions and log lines, no Ice.

The Mumble side hands in plain snapshots; every object needs only the
attributes named below, so a table test runs this part without a server.
    chans    {id: channel}     channel.id, .parent, .name, .temporary
                               (and .description, for adoptable())
    users    {session: user}   user.session, .name, .channel, .identity
    made     {id: entry}       the channels this program made and still
                               trusts: {"kind": "server", "server": S} or
                               {"kind": "team", "server": S, "channel": C};
                               "state": "making" while half-made
    live     {S: {"players": {token: channel}, "left": set(tokens), "last": t}}
    parent   the id of the channel the game's channels go under, or None
    members  {(channel id, session)}: the rights granted on this connection
    sweep    the game servers whose channels' rights are checked whole now
A channel still to be made is named by its key, ("server", S) or
("team", S, C), wherever an id would stand."""

import re

from base import (CLOSED, EARLIER_CLOSED, EARLIER_PLACED, GROUP, LISTEN, MAKING, PLACED, TAG, TOKEN, shown, short)

CERT_GROUP = re.compile(r"\$[0-9a-f]{40}\Z")

# A name taken by someone else's channel: the game's channel takes the first
# free of NAME (2) ... NAME (9) instead, and says so.
RENAMES = 9


class Plan:
    def __init__(self):
        self.make = []       # (key, parent id or key, name), server channels before their teams
        self.moves = []      # (session, channel id or key, token or None)
        self.grant = []      # (channel id or key, session, token): let this session in
        self.revoke = []     # (channel id, session): take the right back
        self.reset = []      # channel ids whose ACL is set afresh (the rights wanted now alone)
        self.remove = []     # channel ids, emptied leaves before their parents
        self.lines = []      # (once key or None, log line)
        self.forget = {}     # game server -> tokens of players gone for good
        self.renamed = {}    # game server -> {"server": name} and/or {"channels": {C: name}}
        self.wanted_in = {}  # channel id or key -> {session: token}: who may be in each team channel


def path_of(chans, cid):
    names = []
    while cid in chans and cid != 0:
        names.append(chans[cid].name)
        cid = chans[cid].parent
    return "/".join(["Root"] + names[::-1])


def plan(chans, users, made, live, parent, members, sweep=()):
    p = Plan()
    kids = {}
    for c in chans.values():
        kids.setdefault(c.parent, []).append(c)
    mine = {cid: e for cid, e in made.items() if cid in chans}
    done = {cid: e for cid, e in mine.items() if e.get("state") != "making"}
    by_key = {}
    for cid, e in sorted(done.items()):
        if e["kind"] == "server" and chans[cid].parent == parent:
            by_key.setdefault(("server", e["server"]), cid)
    for cid, e in sorted(done.items()):
        if e["kind"] == "team" and by_key.get(("server", e["server"])) == chans[cid].parent:
            by_key.setdefault(("team", e["server"], e["channel"]), cid)
    making = {}          # key -> name chosen this pass

    def path(ref):
        if isinstance(ref, tuple):
            up = by_key.get(("server", ref[1])) if ref[0] == "team" else parent
            if ref[0] == "team" and up is None:
                return path(("server", ref[1])) + "/" + making.get(ref, ref[2])
            return path_of(chans, up) + "/" + making.get(ref, ref[-1])
        return path_of(chans, ref)

    def place(key, up, wanted_name, what):
        """The channel for KEY under UP (an id or a key), made if need be."""
        if key in by_key:
            return by_key[key]
        if key in making:
            return key
        taken = set() if isinstance(up, tuple) else {c.name for c in kids.get(up, [])}
        names = [wanted_name] + ["%s (%d)" % (wanted_name, n) for n in range(2, RENAMES + 1)]
        free = [n for n in names if n not in taken]
        where = path(up)
        if not free:
            p.lines.append((("taken", where, wanted_name), "refuse: channels %s/%s to %s exist and were not made "
                            "by quillop-channels: placing nobody there" % (where, shown(wanted_name), names[-1])))
            return None
        if free[0] != wanted_name:
            p.lines.append((("taken", where, wanted_name), "channel: %s/%s exists and was not made by "
                            "quillop-channels: the game's %s is %s/%s instead"
                            % (where, shown(wanted_name), what, where, shown(free[0]))))
        making[key] = free[0]
        p.make.append((key, up, free[0]))
        return key

    if parent is None:
        live = {}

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

    targets = {}        # session -> (channel id or key, token)
    for token, (server_name, channel) in sorted(wanted.items()):
        us = by_token.get(token, [])
        if len(us) > 1:
            names = ", ".join("%s session %d" % (shown(u.name), u.session) for u in us)
            p.lines.append((("dup", token, tuple(sorted(u.session for u in us))),
                            "refuse: token %s is the identity of %d users (%s): moving neither"
                            % (short(token), len(us), names)))
            continue
        if not us or channel == "":
            continue
        sid = place(("server", server_name), parent, server_name, "channel of game server %s" % shown(server_name))
        if sid is None:
            continue
        lid = place(("team", server_name, channel), sid, channel, "channel %s" % shown(channel))
        if lid is not None:
            targets[us[0].session] = (lid, token)
    for token, server_name in left.items():
        us = by_token.get(token, [])
        if token in wanted:
            continue
        if not (len(us) == 1 and us[0].channel in mine):
            p.forget.setdefault(server_name, set()).add(token)

    # Everyone in a channel of a game server heard from, but where the game
    # places them, goes to the parent: leavers, users the game puts nowhere,
    # whoever got in by other means.
    live_ids = {cid for cid, e in mine.items() if e["server"] in live}
    for u in users.values():
        gone_player = u.identity in left or wanted.get(u.identity, ("", "-"))[1] == ""
        if u.session not in targets and parent is not None and (
                u.channel in live_ids or (u.channel in mine and gone_player)):
            targets[u.session] = (parent, u.identity if u.identity in wanted or u.identity in left else None)

    for session, (ref, token) in sorted(targets.items()):
        if users[session].channel != ref:
            p.moves.append((session, ref, token))
        if isinstance(ref, tuple) or mine.get(ref, {}).get("kind") == "team":
            p.wanted_in.setdefault(ref, {})[session] = token
            if (ref, session) not in members:
                p.grant.append((ref, session, token))

    # Rights granted on this connection and no longer wanted go; for the swept
    # game servers, every connected user's, whoever granted them. A lapsed
    # game server's players keep theirs while they stay where it put them.
    for cid, session in sorted(members):
        lapsed = cid in mine and mine[cid]["server"] not in live
        stays = session in users and users[session].channel == cid
        if session not in p.wanted_in.get(cid, {}) and not (lapsed and stays):
            p.revoke.append((cid, session))
    for cid, e in sorted(done.items()):
        if e["kind"] == "team" and e["server"] in sweep:
            p.reset.append(cid)
            for session in sorted(users):
                if session not in p.wanted_in.get(cid, {}) and (cid, session) not in members:
                    p.revoke.append((cid, session))

    for key, name in making.items():
        if name != key[-1]:
            r = p.renamed.setdefault(key[1], {})
            if key[0] == "server":
                r["server"] = name
            else:
                r.setdefault("channels", {})[key[2]] = name
    for key, cid in by_key.items():
        if chans[cid].name != key[-1]:
            r = p.renamed.setdefault(key[1], {})
            if key[0] == "server":
                r["server"] = chans[cid].name
            else:
                r.setdefault("channels", {})[key[2]] = chans[cid].name

    # Channels of ours with nobody in them, nobody on the way in and no
    # channel below go, the leaves before their game server's channel.
    occupied = {u.channel for u in users.values() if u.session not in targets}
    occupied |= {ref for ref, _ in targets.values()}
    below = {}
    for c in chans.values():
        below[c.parent] = below.get(c.parent, 0) + 1
    for key, up, _ in p.make:
        if not isinstance(up, tuple):
            below[up] = below.get(up, 0) + 1
    removed = True
    gone = set()
    while removed:
        removed = False
        for cid in sorted(mine):
            if cid in gone or cid in occupied or below.get(cid, 0):
                continue
            p.remove.append(cid)
            gone.add(cid)
            below[chans[cid].parent] -= 1
            removed = True
    return p


def acl_is_ours(kind, acls, groups, inherit):
    """Whether a channel's own ACL entries and groups (Ice's ACL and Group
    shapes) are still what this program sets on a KIND channel: "server"
    (nobody in) or "team" (its group and the certificate entries it adds)."""
    acls = [a for a in acls if not a.inherited]
    groups = [g for g in groups if not g.inherited]
    if not inherit:
        return False
    if kind == "server":
        return not groups and len(acls) == 1 and _entry(acls[0], "all", True, 0, (CLOSED, EARLIER_CLOSED))
    if len(groups) != 1 or groups[0].name != GROUP or groups[0].add or groups[0].remove:
        return False
    mark = [a for a in acls if a.group == GROUP]
    rest = [a for a in acls if a.group != GROUP]
    return (len(mark) == 1 and _entry(mark[0], GROUP, False, (PLACED, EARLIER_PLACED), 0)
            and all(CERT_GROUP.match(a.group) and _entry(a, a.group, False, (PLACED, EARLIER_PLACED), 0)
                    for a in rest))


def _entry(a, group, subs, allow, deny):
    allow = allow if isinstance(allow, tuple) else (allow,)
    deny = deny if isinstance(deny, tuple) else (deny,)
    # A server without Listen (1.3) drops that bit from what it keeps.
    return (a.applyHere and bool(a.applySubs) == subs and a.userid == -1 and a.group == group
            and a.allow in allow and (a.deny in deny or a.deny | LISTEN in deny))


def adoptable(chans, parent):
    """The channels an earlier version made, known then by the tag in their
    description: {id: entry} of the candidates, game servers' channels right
    under PARENT and their teams. Each is the program's only once its ACL
    passes acl_is_ours; a temporary channel is always a user's."""
    found = {}
    for c in chans.values():
        if (c.parent == parent and c.id != parent and not c.temporary and c.description.startswith(TAG)
                and not c.name.startswith(MAKING)):
            found[c.id] = {"kind": "server", "server": c.name}
    for c in chans.values():
        if (c.parent in found and not c.temporary and c.description.startswith(TAG)
                and not c.name.startswith(MAKING)):
            found[c.id] = {"kind": "team", "server": found[c.parent]["server"], "channel": c.name}
    return found


def seen(chans, users):
    """What the game server's reply says of each user whose identity could be
    a token: token -> [(session, channel name)]."""
    out = {}
    for u in users.values():
        if TOKEN.match(u.identity):
            out.setdefault(u.identity, []).append((u.session, chans[u.channel].name if u.channel in chans else ""))
    return out
