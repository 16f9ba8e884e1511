#!/usr/bin/python3
"""The server owners' table of what goes wrong, against quillop-channels'
real words: each case here runs the program from the tree into a fault an
owner meets (nothing on the Ice port, something else there, a game server
with another secret, a clock that is off, a game server gone quiet, and
beside a real murmurd set up as the docs say: no such virtual server, no
such parent channel, the Mumble server stopping), and the line the program
logs must be quoted in docs/server-owners.md's table ("When something is
off"). Numbers (ports, seconds) may differ; a quote ending in "..." stands
for every line that starts with the rest.

  owner_table.py ROOT
"""
import hashlib
import hmac
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SECRET = "a-secret-of-the-test-0123456789"


def normal(text):
    return " ".join(re.sub(r"[-+]?\d+", "N", text).split())


def table_quotes(doc):
    """The log lines the table quotes: the first column's code spans."""
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    part = text[text.index("### When something is off"):]
    quotes = []
    for line in part.splitlines():
        if line.startswith("| `"):
            quotes.append(line[3:line.index("`", 3)])
    return quotes


def quoted(line, quotes):
    got = normal(line)
    for q in quotes:
        want = normal(q)
        if want.endswith("..."):
            if got.startswith(want[:-3].rstrip()):
                return True
        elif got == want:
            return True
    return False


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, secret, skew=0):
    body = b'{"server": "My TTT", "players": []}'
    stamp, nonce = str(int(time.time()) + skew), os.urandom(12).hex()
    mac = hmac.new(secret.encode(), stamp.encode() + b"\n" + nonce.encode() + b"\n" + body, hashlib.sha256)
    req = urllib.request.Request("http://127.0.0.1:%d/v1/state" % port, data=body, method="POST", headers={
        "Content-Type": "application/json", "X-Quillop-Time": stamp, "X-Quillop-Nonce": nonce,
        "X-Quillop-Signature": mac.hexdigest()})
    try:
        urllib.request.urlopen(req, timeout=10).read()
    except urllib.error.HTTPError:
        pass


MURMURD = "/usr/sbin/murmurd"


def start_murmurd(run, ice_secret):
    """Debian 12's murmurd with Ice on loopback and the Ice secret for
    reading and writing, as the docs set it up; its Ice port."""
    port, ice = free_port(), free_port()
    ini = os.path.join(run, "murmur.ini")
    with open(ini, "w") as f:
        f.write("database=%s/murmur.sqlite\nhost=127.0.0.1\nport=%d\nbonjour=false\nusers=10\n"
                "ice=\"tcp -h 127.0.0.1 -p %d\"\nicesecretread=%s\nicesecretwrite=%s\n"
                % (run, port, ice, ice_secret, ice_secret))
    cmd = [MURMURD, "-ini", ini, "-fg"]
    if os.geteuid() == 0:
        # As root murmurd takes the system's user for itself: a user of its own here, as the channels tests do.
        uid = 64182
        for path in (run, ini):
            os.chown(path, uid, uid)
        cmd = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + cmd
    log = open(os.path.join(run, "murmur.log"), "w+")
    p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + 60
    while time.time() < deadline:
        log.seek(0)
        if "Endpoint" in log.read():
            return p, ice
        time.sleep(0.2)
    p.kill()
    raise SystemExit("murmurd: no Ice endpoint within 60 s")


def main(root):
    program = os.path.join(root, "quillop-channels/program/__main__.py")
    quotes = table_quotes(os.path.join(root, "docs/server-owners.md"))
    run = tempfile.mkdtemp(prefix="owner-table-")
    # murmurd runs as a user of its own: it goes through this folder to its own.
    os.chmod(run, 0o755)
    mumble_run = tempfile.mkdtemp(dir=run)
    secret = os.path.join(run, "secret")
    with open(secret, "w") as f:
        f.write(SECRET + "\n")
    os.chmod(secret, 0o600)
    # Something that is not Ice on a port: it takes connections and says nothing.
    other = socket.socket()
    other.bind(("127.0.0.1", 0))
    other.listen(8)
    ice_secret = os.path.join(run, "ice-secret")
    with open(ice_secret, "w") as f:
        f.write("an-ice-secret-of-the-test\n")
    os.chmod(ice_secret, 0o600)
    murmurd = None
    if os.path.exists(MURMURD):
        murmurd, ice = start_murmurd(mumble_run, "an-ice-secret-of-the-test")
    else:
        print("no %s here: the cases beside a Mumble server are skipped" % MURMURD)
    # case: the Ice port, options, what the game server sends, the line the
    # program logs, and what to do to the Mumble server once it speaks to it
    cases = [
        ("nothing on the Ice port", free_port(), [], None, "mumble: cannot reach", None),
        ("something else on the Ice port", other.getsockname()[1], [], None, "mumble: cannot reach", None),
        ("another secret", free_port(), [], ("another-secret-0123456789", 0), "refuse: ", None),
        ("a clock 300 s ahead", free_port(), [], (SECRET, 300), "refuse: ", None),
        ("a game server gone quiet", free_port(), ["--heartbeat", "2"], (SECRET, 0), "heartbeat: ", None),
    ]
    if murmurd:
        cases += [
            ("no such virtual server", ice, ["--virtual-server", "2"], None, "mumble: cannot reach", None),
            ("no such parent channel", ice, ["--parent", "Games/GMod"], (SECRET, 0), "refuse: ", None),
            ("the Mumble server stopping", ice, [], None, "mumble: lost", murmurd.terminate),
        ]
    failed = 0
    for name, ice, options, send, prefix, then in cases:
        port = free_port()
        state = tempfile.mkdtemp(dir=run)
        args = [program, "--secret-file", secret, "--listen", "127.0.0.1:%d" % port, "--ice", "127.0.0.1:%d" % ice,
                "--ice-secret-file", ice_secret] + options
        # The state directory where the program keeps one; older ones take none.
        help_text = subprocess.run([program, "--help"], capture_output=True, text=True).stdout
        if "--state-dir" in help_text:
            args += ["--state-dir", state]
        log = open(os.path.join(run, "log"), "w+")
        p = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
        line, deadline = None, time.time() + 30
        try:
            while line is None and time.time() < deadline:
                log.seek(0)
                lines = log.read().splitlines()
                if send and any(l.startswith("quillop-channels: listening") for l in lines):
                    request(port, *send)
                    send = None
                if then and any(l.startswith("mumble: speaking to") for l in lines):
                    then()
                    then = None
                line = next((l for l in lines if l.startswith(prefix)), None)
                time.sleep(0.2)
        finally:
            p.terminate()
            p.wait()
            log.close()
        if line is None:
            print("FAIL: %s: no line starting %r within 30 s" % (name, prefix))
            failed += 1
        elif not quoted(line, quotes):
            print("FAIL: %s: the program says\n    %s\n  which docs/server-owners.md's table does not quote" % (name, line))
            failed += 1
        else:
            print("ok: %s: %s" % (name, line))
    other.close()
    if murmurd:
        murmurd.kill()
        murmurd.wait()
    subprocess.run(["rm", "-rf", run])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
