"""Who hears whom, as the Mumble server can make it: from the game's relation
(hears[listener] = the talkers the game lets that listener hear) to channels,
Speak ACLs, links and listeners. Pure: no Ice, no server.

Three forms, by what the server can do:
- "listen" (1.4 and later): one channel per set of players heard by the same
  players; every other player who hears them listens to that channel. Exact.
- "link" (1.3): one channel per set of players who hear the same players; a
  talker may Speak in every channel whose members hear them, and those
  channels are linked to the talker's. A voice crosses a link only into a
  channel where the talker may Speak, so transitive links give nothing more.
  Exact.
- "room" (1.3, the fallback should a server not let a talker's voice into a
  linked channel on a Speak right there): channels where everyone hears
  everyone; every one-way hearing misses, and is reported.

Nobody ever hears a talker the relation does not allow, in any form."""


class Structure:
    """What the Mumble server must hold. Channel ids are this module's own
    small integers; the program maps them to the server's channels.
    - channel: player -> channel id
    - speak: channel id -> players who may Speak there (its speaking members,
      and in "link" the talkers from linked channels its members hear);
      Enter is for the channel's members alone
    - muted: players heard by nobody: in a channel, but without Speak there
      (the program sets their suppress flag as well, rather than rely on the
      server to judge the ACL again for a user already in the channel)
    - links: pairs (a, b) of linked channel ids, a < b
    - listening: player -> channel ids they listen to
    - context: player -> context group: voices are placed only within one
    - missing: (listener, talker) pairs the relation allows but this form
      cannot give
    - unplaced: pairs the game wants flat that are placed all the same"""

    __slots__ = ("form", "channel", "speak", "muted", "links", "listening", "context", "missing", "unplaced")

    def __init__(self, form):
        self.form = form
        self.channel = {}
        self.speak = {}
        self.muted = set()
        self.links = set()
        self.listening = {}
        self.context = {}
        self.missing = set()
        self.unplaced = set()

    def members(self):
        out = {}
        for p, c in self.channel.items():
            out.setdefault(c, set()).add(p)
        return out


def pairs(hears):
    """The relation as (listener, talker) pairs; hearing oneself is no pair."""
    for listener, talkers in hears.items():
        for t in talkers:
            if t not in hears:
                raise ValueError("talker %r heard by %r is not a player" % (t, listener))
    return {(l, t) for l, ts in hears.items() for t in ts if t != l}


def audible(s):
    """Mumble's rules: a talker who may Speak in their own channel is heard by
    its members, by the members of every channel linked to it (transitively)
    where the talker may Speak, and by the users listening to any channel the
    voice reaches (the 1.4 server's wider reading; no form here relies on the
    narrower one, as none both links and listens)."""
    members = s.members()
    for link in s.links:
        for c in link:
            members.setdefault(c, set())
    root = _components(members, s.links)
    linked = {}
    for c in members:
        linked.setdefault(root[c], []).append(c)
    listeners = {}
    for p, cs in s.listening.items():
        for c in cs:
            listeners.setdefault(c, set()).add(p)
    heard = set()
    for t, c in s.channel.items():
        if t not in s.speak.get(c, ()):
            continue
        for d in linked[root[c]]:
            if d == c or t in s.speak.get(d, ()):
                for l in members[d] | listeners.get(d, set()):
                    if l != t:
                        heard.add((l, t))
    return heard


def plan(old, new):
    """The Ice changes that turn OLD into NEW (both as realise makes them: a
    Speak right in a channel means its members hear the talker), in an order
    in which nobody hears, at any step, a talker that neither OLD nor NEW lets
    them hear: every right NEW drops is taken first, the rights it adds come
    last, and a user is given their right to speak in their new channel before
    moving there only if nobody in that channel or one linked to it is still
    to move (else they arrive silent, and get it with the rest). Steps:
    ("unlisten", player, channel), ("unspeak", channel, player), ("unlink",
    a, b), ("make", channel), ("leave", player): no player any more,
    ("speak", channel, player), ("move", player, channel), ("listen", player,
    channel), ("link", a, b), ("remove", channel)."""
    steps = _beyond("unlisten", old.listening, new.listening) + _beyond("unspeak", old.speak, new.speak)
    for a, b in sorted(old.links - new.links):
        steps.append(("unlink", a, b))
    for c in sorted(set(new.speak) - set(old.speak)):
        steps.append(("make", c))
    for p in sorted(set(old.channel) - set(new.channel)):
        steps.append(("leave", p))
    speak = {c: old.speak[c] & new.speak.get(c, set()) for c in old.speak}
    where = {p: c for p, c in old.channel.items() if p in new.channel}
    pending = [p for p in sorted(new.channel) if where.get(p) != new.channel[p]]
    # Links stay as they are while users move: the ones both keep.
    links = old.links & new.links
    root = _components(set(old.speak) | set(new.speak), links)
    waiting = {}            # link group -> movers still in a channel of it
    for p in pending:
        if where.get(p) is not None:
            waiting[root[where[p]]] = waiting.get(root[where[p]], 0) + 1
    while pending:
        for p in pending:
            c = new.channel[p]
            mine = where.get(p) is not None and root[where[p]] == root[c]
            if waiting.get(root[c], 0) == mine:
                if p in new.speak[c] and p not in speak.get(c, set()):
                    steps.append(("speak", c, p))
                    speak.setdefault(c, set()).add(p)
                break
        else:
            # Everyone left waits on someone: the first goes in silent.
            p = pending[0]
            c = new.channel[p]
        steps.append(("move", p, c))
        if where.get(p) is not None:
            waiting[root[where[p]]] -= 1
        where[p] = c
        pending.remove(p)
    steps += _beyond("speak", new.speak, speak) + _beyond("listen", new.listening, old.listening)
    for a, b in sorted(new.links - old.links):
        steps.append(("link", a, b))
    for c in sorted(set(old.speak) - set(new.speak)):
        steps.append(("remove", c))
    return steps


def _beyond(kind, have, want):
    """(KIND, key, item) for each item HAVE holds under a key and WANT not."""
    return [(kind, k, x) for k in sorted(have) for x in sorted(have[k] - want.get(k, set()))]


def changes(old, new):
    """What turning OLD into NEW costs the server: the number of each kind of
    step in its plan."""
    out = {}
    for step in plan(old, new):
        out[step[0]] = out.get(step[0], 0) + 1
    return out


def realise(hears, form, flat=None, previous=None, settle=True):
    """The structure for relation HEARS in FORM ("listen", "link" or "room").
    FLAT: listener -> talkers the game wants heard unplaced. PREVIOUS: the
    structure in place; players keep their channels where that stays exact
    (a change of listeners or rights instead of a move). SETTLE: also merge
    channels that now hold the same kind of player, which moves users; the
    fewest channels without PREVIOUS or with SETTLE."""
    if form not in ("listen", "link", "room"):
        raise ValueError("form %r is not listen, link or room" % (form,))
    relation = pairs(hears)
    hears = {l: set(ts) - {l} for l, ts in hears.items()}
    players = sorted(hears)
    heard_by = {p: set() for p in players}
    for l, t in relation:
        heard_by[t].add(l)
    muted = {p for p in players if not heard_by[p]}
    before = previous.channel if previous is not None else {}
    s = Structure(form)
    s.muted = muted
    if form == "listen":
        # Listeners of a channel hear all who speak there: its speakers must
        # be heard by the same players (and by each other, as the set holds
        # them too). A muted player fits any channel whose speakers they hear.
        key = {p: frozenset(heard_by[p] | {p}) for p in players if p not in muted}
        s.channel = _group(key, before, settle)
        _seat_muted(s.channel, muted, hears, before, settle)
        for c, ms in s.members().items():
            speakers = ms - muted
            s.speak[c] = speakers
            if speakers:
                for l in heard_by[min(speakers)] - ms:
                    s.listening.setdefault(l, set()).add(c)
    elif form == "link":
        # A talker reaches a whole channel or none of it: its members must hear
        # the same players, and that set is who may Speak there.
        key = {p: frozenset(hears[p] | ({p} if p not in muted else set())) for p in players}
        s.channel = _group(key, before, settle)
        for c, ms in s.members().items():
            s.speak[c] = set(key[min(ms)])
        reach = {(s.channel[t], c) for c, ts in s.speak.items() for t in ts if s.channel[t] != c}
        root = _components(s.speak, reach)
        # One link from each channel to the lowest of its group: links are
        # transitive, and the Speak rights decide where a voice goes.
        low = {}
        for c in sorted(s.speak):
            low.setdefault(root[c], c)
        s.links = {(low[root[c]], c) for c in s.speak if low[root[c]] != c}
    else:
        s.channel = _rooms(players, hears, relation, muted, before, settle)
        for c, ms in s.members().items():
            s.speak[c] = ms - muted
        s.missing = {(l, t) for l, t in relation if s.channel[l] != s.channel[t]}
    s.context, s.unplaced = _contexts(players, relation, flat or {})
    return s


def _components(nodes, links):
    root = {c: c for c in nodes}

    def find(c):
        while root[c] != c:
            root[c] = root[root[c]]
            c = root[c]
        return c
    for a, b in links:
        root[find(a)] = find(b)
    return {c: find(c) for c in nodes}


def _group(key, before, settle):
    """Players with one key share a channel. Previous channels go to the keys
    most of their players still have, the largest share first (with SETTLE,
    one channel a key); the others join their key's channel, or a new one."""
    parts = {}
    for p in sorted(key):
        if p in before:
            parts.setdefault((before[p], key[p]), []).append(p)
    home = {}                   # key -> channel ids it keeps
    taken = set()
    channel = {}
    for (c, k), ps in sorted(parts.items(), key=lambda kv: (-len(kv[1]), kv[0][0], kv[1][0])):
        if c in taken or (settle and k in home):
            continue
        taken.add(c)
        home.setdefault(k, []).append(c)
        for p in ps:
            channel[p] = c
    size = {}
    for c in channel.values():
        size[c] = size.get(c, 0) + 1
    fresh = max(list(before.values()) + [-1]) + 1
    for p in sorted(key):
        if p in channel:
            continue
        cs = home.get(key[p])
        if not cs:
            cs = home[key[p]] = [fresh]
            fresh += 1
        c = max(cs, key=lambda c: (size.get(c, 0), -c))
        channel[p] = c
        size[c] = size.get(c, 0) + 1
    return channel


def _seat_muted(channel, muted, hears, before, settle):
    """A muted player stays where they hear every speaker (or where nobody
    speaks any more, unless settling), else joins the channel with the most
    speakers they all hear (fewest listeners), else one channel of muted
    players only."""
    speakers = {}
    for p, c in channel.items():
        speakers.setdefault(c, set()).add(p)
    fresh = max(list(before.values()) + list(channel.values()) + [-1]) + 1
    quiet = None
    for p in sorted(muted):
        c = before.get(p)
        if c in speakers and speakers[c] <= hears[p]:
            channel[p] = c
            continue
        if c is not None and c not in speakers and not settle:
            channel[p] = c
            continue
        fit = [d for d in sorted(speakers) if speakers[d] <= hears[p]]
        if fit:
            channel[p] = max(fit, key=lambda d: len(speakers[d]))
            continue
        if quiet is None:
            if c is not None and c not in speakers:
                quiet = c
            else:
                quiet, fresh = fresh, fresh + 1
        channel[p] = quiet


def _rooms(players, hears, relation, muted, before, settle):
    """Channels where every speaker hears and is heard by every other, and
    every muted member hears every speaker: nothing crosses a channel, so
    nothing forbidden is heard. Greedy, keeping previous channels' players
    where they still fit."""

    def fits(p, room):
        for q in room:
            if p in muted:
                if q not in muted and q not in hears[p]:
                    return False
            elif q in muted:
                if p not in hears[q]:
                    return False
            elif (p, q) not in relation or (q, p) not in relation:
                return False
        return True

    def gain(p, room):
        return sum((q not in muted and (p, q) in relation) + (p not in muted and (q, p) in relation) for q in room)

    rooms = {}
    was = {}
    for p in players:
        if p in before:
            was.setdefault(before[p], []).append(p)
    for c, ms in was.items():
        # Those who still fit with most of their channel stay first.
        for p in sorted(ms, key=lambda p: -sum(fits(p, (q,)) for q in ms)):
            if fits(p, rooms.get(c, ())):
                rooms.setdefault(c, set()).add(p)
    fresh = max(list(before.values()) + [-1]) + 1
    placed = set().union(*rooms.values()) if rooms else set()
    for p in players:
        if p in placed:
            continue
        best, score = None, 0 if p not in muted else -1
        for c in sorted(rooms):
            if fits(p, rooms[c]):
                g = gain(p, rooms[c])
                if g > score:
                    best, score = c, g
        if best is None:
            best, fresh = fresh, fresh + 1
        rooms.setdefault(best, set()).add(p)
    if settle:
        for c in sorted(rooms, key=lambda c: (len(rooms[c]), c)):
            for d in sorted(rooms, key=lambda d: (-len(rooms[d]), d)):
                if d != c and c in rooms and all(fits(p, rooms[d]) for p in rooms[c]):
                    rooms[d] |= rooms.pop(c)
                    break
    return {p: c for c, ms in rooms.items() for p in ms}


def _contexts(players, relation, flat):
    """Voices are placed only between users of one context: the pairs heard
    placed tie players into one; a pair the game wants flat is honoured when
    its two players end up in different ones."""
    wanted = {(l, t) for l, ts in flat.items() for t in ts if (l, t) in relation}
    if not wanted:
        return {p: 0 for p in players}, set()
    root = _components(players, relation - wanted)
    order = {}
    for p in players:
        order.setdefault(root[p], len(order))
    return {p: order[root[p]] for p in players}, {(l, t) for l, t in wanted if root[l] == root[t]}
