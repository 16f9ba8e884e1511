#!/usr/bin/python3
"""Where each user of a Mumble server is, as the server itself has it (Ice):
one line of NAME=CHANNEL, sorted by name; a channel under Root/SERVER/ by its
own name, any other by its path from Root.
  where.py ICE_PORT ICE_SECRET_FILE SERVER"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "channels"))
import ice_view  # noqa: E402  (the channel tests' view of the server, not the program's code)


def main(argv):
    port, secret_file, server = int(argv[1]), argv[2], argv[3]
    with open(secret_file) as f:
        secret = f.read().strip()
    view = ice_view.View(port, secret)
    try:
        under = "Root/" + server + "/"
        where = {name: path[len(under):] if path.startswith(under) else path for name, path in view.where().items()}
    finally:
        view.close()
    print(" ".join("%s=%s" % (name, where[name]) for name in sorted(where)))


if __name__ == "__main__":
    main(sys.argv)
