#!/usr/bin/python3
"""quillop-channels' pure part, without a Mumble server: from the server's
channels and users, what the program made and what the game wants, the
actions it plans; and which ACLs and channels it takes for its own.
    plan_test.py quillop-channels/program"""

import sys
from types import SimpleNamespace as NS

sys.path.insert(0, sys.argv[1])
from base import CLOSED, EARLIER_CLOSED, GROUP, LISTEN, MAKING, PLACED, TAG  # noqa: E402
from plan import acl_is_ours, adoptable, plan  # noqa: E402

S = "My TTT"
A, B, C = "A" * 20, "B" * 20, "C" * 20


def chan(cid, parent, name, temporary=False, description=""):
    return NS(id=cid, parent=parent, name=name, temporary=temporary, description=description)


def user(session, channel, identity="", name=None):
    return NS(session=session, name=name or "u%d" % session, channel=channel, identity=identity)


ROOT = chan(0, -1, "Root")
# Ours: the game server's channel 10, its team red 11.
OURS = {10: {"kind": "server", "server": S}, 11: {"kind": "team", "server": S, "channel": "red"}}
CHANS = {0: ROOT, 10: chan(10, 0, S), 11: chan(11, 10, "red")}


def live(players, left=()):
    return {S: {"players": players, "left": set(left), "last": 1.0}}


# name, channels, users, made, live, members, sweep, what the plan must hold
CASES = [
    ("a wanted player in Root moves into our red",
     CHANS, {2: user(2, 0, A)}, OURS, live({A: "red"}), set(), (),
     {"moves": [(2, 11, A)], "grant": [(11, 2, A)], "make": [], "remove": []}),
    ("a user's temporary channel of the server's name (with the tag) is not ours: ours beside it",
     {0: ROOT, 5: chan(5, 0, S, True, TAG)}, {2: user(2, 0, A), 3: user(3, 5)}, {}, live({A: "red"}), set(), (),
     {"make": [(("server", S), 0, S + " (2)"), (("team", S, "red"), ("server", S), "red")],
      "moves": [(2, ("team", S, "red"), A)], "remove": [], "renamed": {S: {"server": S + " (2)"}}}),
    ("every name up to (9) taken: nobody placed, said once",
     dict([(0, ROOT)] + [(i, chan(i, 0, S if i == 1 else "%s (%d)" % (S, i))) for i in range(1, 10)]),
     {2: user(2, 0, A)}, {}, live({A: "red"}), set(), (),
     {"make": [], "moves": [], "lines": 1}),
    ("a player who left: to the parent, the group taken back",
     CHANS, {2: user(2, 11, A), 3: user(3, 11, B)}, OURS, live({B: "red"}, left=[A]), {(11, 2), (11, 3)}, (),
     {"moves": [(2, 0, A)], "revoke": [(11, 2)], "grant": [], "remove": []}),
    ("a user the game never placed, in our red: to the parent",
     CHANS, {2: user(2, 11, ""), 3: user(3, 11, B)}, OURS, live({B: "red"}), {(11, 3)}, (),
     {"moves": [(2, 0, None)], "revoke": []}),
    ("a lapsed game server's channel: its users stay with their rights, nobody moves; a leaver's go",
     CHANS, {2: user(2, 11, A), 3: user(3, 0, B)}, OURS, {}, {(11, 2), (11, 3)}, (),
     {"moves": [], "remove": [], "revoke": [(11, 3)]}),
    ("swept: every right in red but the wanted ones taken back, its ACL set afresh",
     CHANS, {1: user(1, 0), 2: user(2, 11, A), 3: user(3, 0, C)}, OURS, live({A: "red"}), set(), {S},
     {"revoke": [(11, 1), (11, 3)], "reset": [11], "grant": [(11, 2, A)], "moves": []}),
    ("empty channels of ours go, leaves first; hand-made ones with the prefix or the tag stay",
     {0: ROOT, 10: chan(10, 0, S), 11: chan(11, 10, "red"), 20: chan(20, 0, MAKING + "cafe"),
      21: chan(21, 0, "Hand", False, TAG)}, {}, OURS, live({}), set(), (),
     {"remove": [11, 10], "moves": []}),
    ("a half-made channel of ours is removed and never placed into",
     {0: ROOT, 10: chan(10, 0, S), 11: chan(11, 10, MAKING + "beef")},
     {2: user(2, 0, A)}, {10: OURS[10], 11: dict(OURS[11], state="making")}, live({A: "red"}), set(), (),
     {"make": [(("team", S, "red"), 10, "red")], "remove": [11]}),
    ("one token on two users: neither moves, a line",
     CHANS, {2: user(2, 0, A), 3: user(3, 0, A)}, OURS, live({A: "red"}), set(), (),
     {"moves": [], "lines": 1}),
    ("no parent channel: nobody moves, nothing made",
     CHANS, {2: user(2, 0, A)}, OURS, live({A: "red"}), set(), (),
     {"moves": [], "make": []}, None),
]


def acl(group, allow=0, deny=0, subs=False, inherited=False, userid=-1):
    return NS(applyHere=True, applySubs=subs, inherited=inherited, userid=userid, group=group, allow=allow, deny=deny)


def grp(name, add=(), inherited=False):
    return NS(name=name, inherited=inherited, add=list(add), remove=[])


CERT = "$" + "ab" * 20
ADMIN = acl("admin", 1, 0, True, inherited=True)
ACLS = [
    ("server: as set", "server", [ADMIN, acl("all", 0, CLOSED, True)], [grp("admin", inherited=True)], True, True),
    ("server: as 1.3 keeps it, without Listen", "server", [acl("all", 0, CLOSED & ~LISTEN, True)], [], True, True),
    ("server: as an earlier version set it", "server", [acl("all", 0, EARLIER_CLOSED, True)], [], True, True),
    ("server: a user's entry added", "server", [acl("all", 0, CLOSED, True), acl("all", 0x4)], [], True, False),
    ("server: not inheriting", "server", [acl("all", 0, CLOSED, True)], [], False, False),
    ("server: a user's default ACL", "server", [acl("all", 0x30e)], [], True, False),
    ("team: as set", "team", [acl(GROUP, PLACED)], [grp(GROUP)], True, True),
    ("team: with a certificate entry", "team", [acl(GROUP, PLACED), acl(CERT, PLACED)], [grp(GROUP)], True, True),
    ("team: the group given members for good", "team", [acl(GROUP, PLACED)], [grp(GROUP, [7])], True, False),
    ("team: @all let in", "team", [acl(GROUP, PLACED), acl("all", PLACED)], [grp(GROUP)], True, False),
    ("team: no group", "team", [acl(GROUP, PLACED)], [], True, False),
]


def main():
    failed = 0
    for case in CASES:
        name, chans, users, made, wanted, members, sweep, want = case[:8]
        parent = case[8] if len(case) > 8 else 0
        p = plan(chans, users, made, wanted, parent, members, sweep)
        got = {"moves": p.moves, "grant": p.grant, "revoke": p.revoke, "reset": p.reset, "make": p.make,
               "remove": p.remove, "renamed": p.renamed, "lines": len(p.lines)}
        bad = {k: got[k] for k, v in want.items() if got[k] != v}
        failed += bool(bad)
        print("  %-92s %s" % (name, "FAIL %s" % bad if bad else "pass"))
    for name, kind, acls, groups, inherit, want in ACLS:
        ok = acl_is_ours(kind, acls, groups, inherit) == want
        failed += not ok
        print("  %-92s %s" % ("ACL " + name + (": ours" if want else ": not ours"), "pass" if ok else "FAIL"))
    chans = {0: ROOT, 1: chan(1, 0, S, False, TAG), 2: chan(2, 1, "red", False, TAG),
             3: chan(3, 0, "Temp", True, TAG), 4: chan(4, 3, "red", False, TAG),
             5: chan(5, 0, MAKING + "cafe", False, TAG), 6: chan(6, 0, "Plain")}
    got = adoptable(chans, 0)
    want = {1: {"kind": "server", "server": S}, 2: {"kind": "team", "server": S, "channel": "red"}}
    failed += got != want
    print("  %-92s %s" % ("an earlier version's channels: permanent, tagged, not half-made",
                          "pass" if got == want else "FAIL %s" % got))
    print("plan: %d failed" % failed)
    sys.exit(1 if failed else 0)


main()
