#!/usr/bin/python3
"""Packs quillop-channels' parts into the one file that ships: a Python zip
application, its .py files alone (no byte code a test run left behind).
   pack_program.py SOURCE_DIR OUT"""

import os
import sys
import zipapp

source, out = sys.argv[1], sys.argv[2]
os.makedirs(os.path.dirname(out), exist_ok=True)
zipapp.create_archive(source, out, interpreter="/usr/bin/python3", filter=lambda p: p.suffix == ".py")
os.chmod(out, 0o755)
