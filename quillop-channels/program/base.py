"""What every part of quillop-channels shares: its limits, names and log."""

import re
import sys
import threading

PATH = "/v1/state"
MAX_BODY = 65536
MAX_PLAYERS = 256
WINDOW = 120            # seconds a request's time may be off the program's clock
RATE = 20               # requests a second, all callers together
POLL = 0.5              # seconds between looks at the Mumble server's users
RECONNECT = 1.0         # seconds between tries while the Mumble server is away, each on a fresh connection
ICE_CONNECT = 1.0       # seconds a try may take to open its connection
ICE_CALL = 5.0          # seconds one Ice call (or a batch of them) may take
VERIFY = 5.0            # seconds between checks that the channels made here still carry their ACLs
# A look reads every user's identity and comment in one reply, which the
# server sends at any size (its own MessageSizeMax bounds what it reads):
# Ice's default of 1 MiB is passed by one large identity, this bound by no
# fewer than eight users of the largest identity the server takes (8 MiB).
ICE_MESSAGE_MAX = 65536 + 1024  # KiB
STATE_FILE = "channels.json"
# A channel made here carries this in its description, for the people who
# see it; the program knows its own channels by the ids it keeps.
TAG = "<!--quillop-channels-->"
DESCRIPTION = TAG + "Made by quillop-channels for the game server; only its players may enter."
# A channel is made under this name and renamed only once its ACL is set.
MAKING = "quillop-channels-making-"
GROUP = "quillop"       # the temporary group of the players placed in a channel

TOKEN = re.compile(r"[A-Za-z0-9_-]{16,64}\Z")
NONCE = re.compile(r"[A-Za-z0-9]{16,64}\Z")
DECIMAL = re.compile(r"[0-9]{1,19}\Z")
CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")

# Mumble's ACL bits (the same in 1.3 and 1.5); Listen (1.4 and later, no Ice
# constant) keeps a user without a token from listening in on a game channel.
ENTER, SPEAK, WHISPER, TEXT_MESSAGE, LISTEN = 0x04, 0x08, 0x100, 0x200, 0x800
MAKE_CHANNEL, LINK_CHANNEL, MAKE_TEMP = 0x40, 0x80, 0x400
# Text in a game channel is for the players placed there, as its voice is.
CLOSED = ENTER | SPEAK | WHISPER | TEXT_MESSAGE | LISTEN | MAKE_CHANNEL | LINK_CHANNEL | MAKE_TEMP
PLACED = ENTER | SPEAK | WHISPER | TEXT_MESSAGE
# What earlier versions set, still taken for the program's own.
EARLIER_CLOSED, EARLIER_PLACED = CLOSED & ~TEXT_MESSAGE, PLACED & ~TEXT_MESSAGE

_log_lock = threading.Lock()


def log(line):
    with _log_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def shown(text):
    """A hostile string (a user's or channel's name) as one safe log word."""
    return "'" + CONTROL.sub(lambda m: "\\x%02x" % ord(m.group()), text[:80]) + "'"


def short(token):
    # A token lets whoever knows it be placed as that player: logs keep a prefix.
    return token[:6] + "..."
