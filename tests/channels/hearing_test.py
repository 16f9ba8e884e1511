#!/usr/bin/python3
"""quillop-channels' step from the game's relation (who may hear whom) to the
Mumble server's channels, Speak rights, links and listeners, judged by
Mumble's own rules of who hears a voice: on 1.4 and later ("listen") and on
1.3 ("link") exactly the relation; in the fallback of channels alone ("room")
never more than it, and what misses is said. Prints the structure for a
128-player round and how long the step takes (figures, not checks)."""

import copy
import os
import random
import sys
import time

program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..",
                                                              "quillop-channels", "program")
sys.path.insert(0, program)
import hearing  # noqa: E402  (the program's step, from its folder)

FORMS = ("listen", "link", "room")
failed = 0


def check(name, got, want):
    global failed
    ok = got == want
    failed += not ok
    if not ok:
        print("  %-70s FAIL (got %r, want %r)" % (name, got, want))
    return ok


def judge(name, hears, s):
    """The form's promise, by Mumble's rules: exact, or never more than the
    relation with the rest reported."""
    want = hearing.pairs(hears)
    got = hearing.audible(s)
    ok = check(name + ": nothing heard beyond the relation", got - want, set())
    ok &= check(name + ": the misses said are the misses", s.missing, want - got)
    if s.form != "room":
        ok &= check(name + ": nothing misses", s.missing, set())
    return ok


def counts(s):
    members = s.members()
    return {"channels": len(members),
            "listeners": sum(len(cs) for cs in s.listening.values()),
            "links": len(s.links),
            "rights": sum(len(ts - members[c]) for c, ts in s.speak.items()),
            "misses": len(s.missing)}


def rules(roles, gag=()):
    """A round's rule set over players 0.. with these ROLES: everyone hears
    the living; the dead and spectators hear each other, and the living never
    hear them; the team talks apart (only its members hear it, flat); a
    gagged player is heard by nobody. Returns hears, flat."""
    def can(l, t):
        if t in gag:
            return False
        if roles[t] == "team":
            return roles[l] == "team"
        if roles[t] == "living":
            return True
        return roles[l] in ("dead", "spectator")
    n = len(roles)
    hears = {l: {t for t in range(n) if t != l and can(l, t)} for l in range(n)}
    flat = {l: {t for t in hears[l] if roles[t] == "team"} for l in range(n)}
    return hears, flat


def round_based(living, team, dead, spectators, gagged=0):
    # The first GAGGED living players are gagged.
    roles = ["living"] * living + ["team"] * team + ["dead"] * dead + ["spectator"] * spectators
    return rules(roles, set(range(gagged)))


def dead_flat(living, dead):
    hears, _ = round_based(living, 0, dead, 0)
    return hears, {l: set(range(living)) for l in range(living, living + dead)}


def distance(n, seed, spread=1000.0, reach=300.0):
    rng = random.Random(seed)
    spots = [(rng.uniform(0, spread), rng.uniform(0, spread)) for _ in range(n)]
    return spots, reach


def in_reach(spots, reach):
    return {l: {t for t in range(len(spots)) if t != l and
                (spots[l][0] - spots[t][0]) ** 2 + (spots[l][1] - spots[t][1]) ** 2 <= reach * reach}
            for l in range(len(spots))}


def apply(s, step):
    """One step of a plan, as the Mumble server takes it: a channel is made
    before use and removed only when empty."""
    kind, *what = step
    if kind in ("listen", "unlisten"):
        p, c = what
        assert c in s.speak, step
        (s.listening.setdefault(p, set()).add if kind == "listen" else s.listening[p].remove)(c)
    elif kind in ("speak", "unspeak"):
        c, p = what
        (s.speak[c].add if kind == "speak" else s.speak[c].remove)(p)
    elif kind in ("link", "unlink"):
        assert what[0] in s.speak and what[1] in s.speak, step
        (s.links.add if kind == "link" else s.links.remove)(tuple(what))
    elif kind == "make":
        assert what[0] not in s.speak, step
        s.speak[what[0]] = set()
    elif kind == "remove":
        assert what[0] not in s.channel.values(), step
        del s.speak[what[0]]
        s.links = {l for l in s.links if what[0] not in l}
    elif kind == "move":
        p, c = what
        assert c in s.speak, step
        s.channel[p] = c
    else:
        s.channel.pop(what[0])
        s.listening.pop(what[0], None)


def held(s):
    """A structure's state as the server holds it: nobody listens to nothing."""
    return s.channel, s.speak, {p: cs for p, cs in s.listening.items() if cs}, s.links


def transition(name, old, new):
    """Step by step from OLD to NEW: nobody ever hears what neither allows,
    and the end is NEW."""
    allowed = hearing.audible(old) | hearing.audible(new)
    state = copy.deepcopy(old)
    for i, step in enumerate(hearing.plan(old, new)):
        try:
            apply(state, step)
        except (AssertionError, KeyError):
            return check("%s: step %d %r is one the server takes" % (name, i, step), "refused", "taken")
        if not check("%s: step %d %r hears nothing neither allows" % (name, i, step),
                     hearing.audible(state) - allowed, set()):
            return False
    return check(name + ": the plan ends in the new structure", held(state), held(new))


def hearing_of(hears, p):
    return frozenset(hears[p]), frozenset(l for l in hears if p in hears[l])


def random_relation(rng, n):
    kind = rng.choice(("pairs", "blocks", "distance"))
    if kind == "pairs":
        p = rng.choice((0.05, 0.5, 0.95))
        return {l: {t for t in range(n) if t != l and rng.random() < p} for l in range(n)}
    if kind == "blocks":
        # Kinds of player, as a gamemode has: many share a key, some don't.
        k = rng.randint(1, 6)
        kind_of = [rng.randrange(k) for _ in range(n)]
        rule = {(a, b): rng.random() < 0.5 for a in range(k) for b in range(k)}
        gag = {t for t in range(n) if rng.random() < 0.05}
        return {l: {t for t in range(n) if t != l and t not in gag and rule[kind_of[l], kind_of[t]]}
                for l in range(n)}
    spots, reach = distance(n, rng.random())
    return in_reach(spots, reach)


print("quillop-channels: the relation on the Mumble server")

# name, hears, flat, {form: counts wanted}, pairs the game wants flat but placed
h_dead, _ = round_based(5, 0, 3, 2)
h_gag, _ = round_based(4, 0, 0, 0, gagged=1)
h_team, f_team = round_based(4, 3, 0, 0)
h_round, f_round = round_based(6, 3, 3, 2, gagged=1)
h_flat, f_flat = dead_flat(4, 3)
n = 6
ROWS = [
    ("the dead and spectators hear the living, the living never the dead", h_dead, None,
     {"listen": dict(channels=2, listeners=5), "link": dict(channels=2, links=1, rights=5),
      "room": dict(channels=2, misses=25)}, set()),
    ("a gagged talker is heard by nobody, and still hears", h_gag, None,
     {"listen": dict(channels=1, listeners=0), "link": dict(channels=1, links=0),
      "room": dict(channels=1, misses=0)}, set()),
    ("one team talks apart, flat: it hears the others placed, so not flat", h_team, f_team,
     {"listen": dict(channels=2, listeners=3), "link": dict(channels=2, links=1, rights=4),
      "room": dict(channels=2, misses=12)}, {(l, t) for l in range(4, 7) for t in range(4, 7) if l != t}),
    ("the dead hear the living flat: another context", h_flat, f_flat,
     {"listen": dict(channels=2), "link": dict(channels=2), "room": dict(channels=2)}, set()),
    ("a round: living, a team apart, the dead, spectators, a gag", h_round, f_round,
     {"listen": dict(channels=3, listeners=3 + 3 + 2), "link": dict(channels=3),
      "room": dict(channels=3)}, {(l, t) for l in range(6, 9) for t in range(6, 9) if l != t}),
    ("no players", {}, None, {f: dict(channels=0) for f in FORMS}, set()),
    ("everyone hears everyone: one channel", {l: set(range(n)) for l in range(n)}, None,
     {f: dict(channels=1, listeners=0, links=0, misses=0) for f in FORMS}, set()),
    ("nobody hears anybody: muted together", {l: set() for l in range(n)}, None,
     {f: dict(channels=1, listeners=0, links=0, misses=0) for f in FORMS}, set()),
    ("one hears all, nobody hears them", {**{l: set() for l in range(1, n)}, 0: set(range(1, n))}, None,
     {"listen": dict(channels=n - 1, listeners=n - 2), "link": dict(channels=n, links=n - 1, rights=n - 1),
      "room": dict(channels=n - 1, misses=n - 2)}, set()),
    ("a ring: each hears the next only", {l: {(l + 1) % n} for l in range(n)}, None,
     {"listen": dict(channels=n, listeners=n), "link": dict(channels=n, links=n - 1, rights=n),
      "room": dict(channels=n, misses=n)}, set()),
    ("names, not numbers", {"alice": {"bob"}, "bob": {"alice", "carol"}, "carol": set()}, {"bob": {"carol"}},
     {"listen": dict(channels=2, listeners=1), "link": dict(channels=3, links=2, rights=3),
      "room": dict(channels=2, misses=1)}, set()),
]
for name, hears, flat, want, unplaced in ROWS:
    for form in FORMS:
        s = hearing.realise(hears, form, flat)
        row = "%s [%s]" % (name, form)
        ok = judge(row, hears, s)
        got = counts(s)
        ok &= check(row + ": structure", {k: got[k] for k in want.get(form, {})}, want.get(form, {}))
        ok &= check(row + ": flat where it can be", s.unplaced, unplaced)
        print("  %-78s %s" % (row, "pass" if ok else "FAIL"))

# The round's events, each from the structure in place: the plan's every step
# hears nothing that neither the rules before nor after allow.
print("quillop-channels: a round's events, step by step")
R0 = ["living"] * 6 + ["team"] * 3 + ["dead"] * 2 + ["spectator"]
EVENTS = [
    ("a living player dies", R0, (), ["dead"] + R0[1:], ()),
    ("the dead respawn", R0, (), R0[:9] + ["living"] * 2 + R0[11:], ()),
    ("a gag", R0, (), R0, {1}),
    ("a gag lifted", R0, {1}, R0, ()),
    ("a team member goes over to the living", R0, (), R0[:6] + ["living"] + R0[7:], ()),
    ("one dies as another respawns", R0, (), ["dead"] + R0[1:9] + ["living"] + R0[10:], ()),
    ("the round ends: all alive, nobody apart", R0, {1}, ["living"] * 12, ()),
    ("a new round: teams drawn afresh", ["living"] * 12, (), R0[::-1], {11}),
    ("one goes over to the team as a spectator arrives", R0, (), ["team"] + R0[1:] + ["spectator"], ()),
]
for name, before, gag_before, after, gag_after in EVENTS:
    h0, f0 = rules(before, gag_before)
    h1, f1 = rules(after, gag_after)
    for form in FORMS:
        s0 = hearing.realise(h0, form, f0)
        s1 = hearing.realise(h1, form, f1, previous=s0)
        row = "%s [%s]" % (name, form)
        ok = judge(row, h1, s1) and transition(row, s0, s1)
        print("  %-78s %s" % ("%s: %d moves" % (row, hearing.changes(s0, s1).get("move", 0)),
                              "pass" if ok else "FAIL"))

print("quillop-channels: what the step refuses")
for name, hears, form in [("a talker who is not a player", {1: {2}}, "listen"),
                          ("a form that is not one", {1: set()}, "shout")]:
    try:
        hearing.realise(hears, form)
        ok = check(name, "accepted", "ValueError")
    except ValueError:
        ok = True
    print("  %-78s %s" % (name, "pass" if ok else "FAIL"))

# Random relations, each realised from the structure of the one before (the
# program's case: the relation changes under a structure in place).
print("quillop-channels: random relations up to 128 players, from the previous structure")
rng = random.Random(20270104)
bad = 0
previous = {f: None for f in FORMS}
for i in range(300):
    n = rng.choice((1, 2, 3, 5, 8, 16, 40, 128)) if i % 3 else rng.randint(1, 128)
    hears = random_relation(rng, n)
    for form in FORMS:
        settle = rng.random() < 0.5
        previous_s = previous[form]
        s = hearing.realise(hears, form, previous=previous_s, settle=settle)
        previous[form] = s
        row = "random relation %d, %d players [%s]" % (i, n, form)
        ok = judge(row, hears, s)
        if previous_s is not None and max(n, len(previous_s.channel)) <= 40:
            ok &= transition(row, previous_s, s)
        if settle and form != "room":
            # Settling from any structure gives as few channels as starting afresh.
            ok &= check(row + ": settled, the fewest channels", counts(s)["channels"],
                        counts(hearing.realise(hears, form))["channels"])
        bad += not ok
print("  %-78s %s" % ("300 relations, each form", "pass" if not bad else "FAIL (%d)" % bad))

# Kinds of player changing a few at a time, as a round's events do, each
# change planned from the structure in place.
print("quillop-channels: random events, step by step")
rng = random.Random(4)
bad = 0
for run in range(40):
    n, k = rng.randint(2, 30), rng.randint(2, 5)
    rule = {(a, b): rng.random() < 0.5 for a in range(k) for b in range(k)}
    kind_of = [rng.randrange(k) for _ in range(n)]
    gag = set()

    def now():
        return {l: {t for t in range(n) if t != l and t not in gag and rule[kind_of[l], kind_of[t]]}
                for l in range(n)}
    s = {form: hearing.realise(now(), form) for form in FORMS}
    for event in range(6):
        for p in rng.sample(range(n), rng.randint(1, min(3, n))):
            kind_of[p] = rng.randrange(k)
        gag ^= {rng.randrange(n)} if rng.random() < 0.3 else set()
        hears = now()
        for form in FORMS:
            t = hearing.realise(hears, form, previous=s[form], settle=rng.random() < 0.5)
            row = "events %d.%d, %d players [%s]" % (run, event, n, form)
            bad += not (judge(row, hears, t) and transition(row, s[form], t))
            s[form] = t
print("  %-78s %s" % ("40 runs of 6 events, each form", "pass" if not bad else "FAIL (%d)" % bad))

# Walking players under a distance hook: one step of one player changes who
# hears them; the others keep their channels, listeners change instead.
print("quillop-channels: a player walks under a distance hook")
spots, reach = distance(128, 7)
hears = in_reach(spots, reach)
for form in FORMS:
    s = hearing.realise(hears, form)
    walked = list(spots)
    moved, changed, costs = 0, 0, []
    for step in range(20):
        x, y = walked[0]
        walked[0] = (x + 25.0, y)
        after = in_reach(walked, reach)
        t = hearing.realise(after, form, previous=s, settle=False)
        judge("walk step %d [%s]" % (step, form), after, t)
        # Only a player whose own hearing changed may have to move.
        changed += sum(1 for p in after if hearing_of(after, p) != hearing_of(hears, p))
        c = hearing.changes(s, t)
        moved += c.get("move", 0)
        costs.append(c)
        s, hears = t, after
    ok = check("walk [%s]: moves within the players whose hearing changed" % form, moved <= changed, True)
    print("  %-78s %s" % ("20 steps of one of 128 players [%s]: %d moves, %d listener and %d Speak changes"
                          % (form, moved, sum(c.get("listen", 0) + c.get("unlisten", 0) for c in costs),
                             sum(c.get("speak", 0) + c.get("unspeak", 0) for c in costs)),
                          "pass" if ok else "FAIL"))
    hears = in_reach(spots, reach)

# All 128 walking at once, a sweep apart: what the server is asked per sweep.
rng = random.Random(3)
for form in ("listen", "link"):
    spots, reach = distance(128, 11)
    s = hearing.realise(in_reach(spots, reach), form)
    total = {}
    sweeps = 30
    for sweep in range(sweeps):
        spots = [(x + rng.uniform(-40, 40), y + rng.uniform(-40, 40)) for x, y in spots]
        hears = in_reach(spots, reach)
        t = hearing.realise(hears, form, previous=s, settle=sweep % 10 == 9)
        judge("128 walking, sweep %d [%s]" % (sweep, form), hears, t)
        for k, v in hearing.changes(s, t).items():
            k = k[2:] if k.startswith("un") else k
            total[k] = total.get(k, 0) + v
        s = t
    print("  128 players walking, 30 sweeps, settled every 10th [%s]: per sweep %.1f moves, %.1f listener, "
          "%.1f Speak and %.1f link changes; %d channels at the end"
          % (form, total.get("move", 0) / sweeps, total.get("listen", 0) / sweeps, total.get("speak", 0) / sweeps,
             total.get("link", 0) / sweeps, counts(s)["channels"]))

print("quillop-channels: the structure for a 128-player round (figures)")
h128, f128 = round_based(80, 16, 24, 8, gagged=2)
for form in FORMS:
    s = hearing.realise(h128, form, f128)
    judge("128-player round [%s]" % form, h128, s)
    c = counts(s)
    print("  128 players (80 living, 2 of them gagged, a team of 16 apart, 24 dead, 8 spectators) [%s]: "
          "%d channels, %d listeners, %d links, %d Speak rights beyond members, %d pairs missing, "
          "%d flat pairs placed" % (form, c["channels"], c["listeners"], c["links"], c["rights"], c["misses"],
                                    len(s.unplaced)))

print("quillop-channels: time of one change for 128 players, and of its plan (figures)")
rng = random.Random(1)
random128 = {l: {t for t in range(128) if t != l and rng.random() < 0.5} for l in range(128)}
changed128 = {**random128, 0: {t for t in range(1, 128) if rng.random() < 0.5}}
roles128 = ["living"] * 80 + ["team"] * 16 + ["dead"] * 24 + ["spectator"] * 8
spots, reach = distance(128, 7)
walked = [(spots[0][0] + 25.0, spots[0][1])] + spots[1:]
for label, (h0, f0), (h1, f1) in [
        ("random relation", (random128, None), (changed128, None)),
        ("round, one dies", rules(roles128, {0, 1}), rules(roles128[:2] + ["dead"] + roles128[3:], {0, 1})),
        ("distance, one walks", (in_reach(spots, reach), None), (in_reach(walked, reach), None))]:
    for form in FORMS:
        s0 = hearing.realise(h0, form, f0)
        runs = 20
        start = time.perf_counter()
        for _ in range(runs):
            s1 = hearing.realise(h1, form, f1, previous=s0, settle=False)
        took = (time.perf_counter() - start) / runs
        start = time.perf_counter()
        for _ in range(runs):
            steps = hearing.plan(s0, s1)
        planned = (time.perf_counter() - start) / runs
        print("  %-20s [%-6s] %6.2f ms the structure, %6.2f ms its plan (%d steps)"
              % (label, form, took * 1000, planned * 1000, len(steps)))

print("%s" % ("all pass" if not failed else "%d FAILED" % failed))
sys.exit(1 if failed else 0)
