"""The tests' own view of a Mumble server over Ice (not the program's code):
the users and channels as the server has them."""

import importlib
import os
import re
import struct
import tempfile

import Ice


def connect(port, secret):
    props = Ice.createProperties()
    props.setProperty("Ice.Default.EncodingVersion", "1.0")
    props.setProperty("Ice.ImplicitContext", "Shared")
    props.setProperty("Ice.RetryIntervals", "0 500 1000")
    # The users' identities and comments may be as large as the server sends.
    props.setProperty("Ice.MessageSizeMax", "65536")
    init = Ice.InitializationData()
    init.properties = props
    ice = Ice.initialize(init)
    ice.getImplicitContext().put("secret", secret)
    base = ice.stringToProxy("Meta:tcp -h 127.0.0.1 -p %d" % port)
    ok, out = base.ice_invoke("getSlice", Ice.OperationMode.Idempotent, b"")
    p, n = 7, out[6]
    if n == 255:
        n, p = struct.unpack_from("<i", out, 7)[0], 11
    text = out[p:p + n].decode()
    name = re.search(r"^\s*module\s+(\w+)", text, re.M).group(1)
    if name not in globals().get("_loaded", set()):
        text = text.replace("#include <Ice/SliceChecksumDict.ice>",
                            "module Ice { dictionary<string, string> SliceChecksumDict; };")
        with tempfile.TemporaryDirectory() as d:
            f = os.path.join(d, name + ".ice")
            open(f, "w").write(text)
            Ice.loadSlice("", ["-I" + d, f])
        globals().setdefault("_loaded", set()).add(name)
    M = importlib.import_module(name)
    meta = M.MetaPrx.checkedCast(base)
    return ice, M, meta.getServer(1)


class View:
    def __init__(self, port, secret):
        self.port, self.secret = port, secret
        self.ice, self.M, self.server = connect(port, secret)

    def reconnect(self):
        self.ice.destroy()
        self.ice, self.M, self.server = connect(self.port, self.secret)

    def paths(self):
        """{channel id: 'Root/a/b'}."""
        chans = self.server.getChannels()

        def path(cid):
            names = []
            while cid in chans and cid != 0:
                names.append(chans[cid].name)
                cid = chans[cid].parent
            return "/".join(["Root"] + names[::-1])
        return {cid: path(cid) for cid in chans}

    def where(self):
        """{user name: channel path} of every connected user."""
        paths = self.paths()
        return {u.name: paths.get(u.channel, "?") for u in self.server.getUsers().values()}

    def channel_id(self, path):
        for cid, p in self.paths().items():
            if p == path:
                return cid
        return None

    def close(self):
        self.ice.destroy()
