#!/usr/bin/env bash
# The release archive: unpacks it, checks its tree (the license, the
# changelog and the guides as the tree has them, and every file its
# plain-text guides name), and runs the addon's tests from the
# unpacked tree with the module it carries.
# usage: check_archive.sh ARCHIVE.zip QUILLOP_HOST TESTS_DIR VERSION
set -euo pipefail
archive=$1 host=$2 tests=$3 version=$4
fail() { echo "FAIL: $*"; exit 1; }

[ "$(basename "$archive")" = "quillop-$version.zip" ] || fail "archive named $(basename "$archive"), want quillop-$version.zip"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && cmake -E tar xf "$archive")

want=(
  CHANGELOG.md
  INSTALL.txt
  LICENSE
  docs/addon-authors.md
  docs/server-owners.md
  docs/troubleshooting.md
  garrysmod/lua/bin/gmcl_quillop_linux.dll
  garrysmod/lua/bin/gmcl_quillop_linux64.dll
  garrysmod/lua/bin/gmcl_quillop_win32.dll
  garrysmod/lua/bin/gmcl_quillop_win64.dll
  garrysmod/addons/quillop/addon.json
  garrysmod/addons/quillop/lua/autorun/quillop_init.lua
  garrysmod/addons/quillop/lua/quillop/quillop_client.lua
  garrysmod/addons/quillop/lua/quillop/quillop_protocol.lua
  garrysmod/addons/quillop/lua/quillop/quillop_server.lua
  garrysmod/addons/quillop/lua/quillop/quillop_channels.lua
  garrysmod/addons/quillop/lua/quillop/quillop_channels_client.lua
  quillop-channels/quillop-channels
  quillop-channels/quillop-channels.service
  quillop-channels/README.txt
)
for f in "${want[@]}"; do [ -f "$tmp/$f" ] || fail "no $f in the archive"; done
# Nothing else at the top, and no module anywhere but lua/bin/.
top=$(cd "$tmp" && ls -A | sort | tr '\n' ' ')
[ "$top" = "CHANGELOG.md INSTALL.txt LICENSE docs garrysmod quillop-channels " ] || fail "top level holds: $top"
# The program beside the Mumble server runs as unpacked, and is the tree's.
unzip_mode=$(/usr/bin/python3 -c 'import sys, zipfile
print(oct(zipfile.ZipFile(sys.argv[1]).getinfo("quillop-channels/quillop-channels").external_attr >> 16))' "$archive")
[ "$unzip_mode" = 0o100755 ] || fail "quillop-channels/quillop-channels is $unzip_mode in the archive, want 0o100755"
/usr/bin/python3 - "$tests/../../quillop-channels/program" "$tmp/quillop-channels/quillop-channels" <<'PY' \
  || fail "the archive's quillop-channels differs from the tree's"
import os, sys, zipfile
tree, packed = sys.argv[1:]
parts = sorted(f for f in os.listdir(tree) if f.endswith(".py"))
z = zipfile.ZipFile(packed)
assert sorted(z.namelist()) == parts, (z.namelist(), parts)
for f in parts:
    assert z.read(f) == open(os.path.join(tree, f), "rb").read(), f
PY
/usr/bin/python3 "$tmp/quillop-channels/quillop-channels" --help >/dev/null || fail "the archive's quillop-channels --help fails"
root=$(cd "$tests/../.." && pwd)
for f in LICENSE CHANGELOG.md docs/server-owners.md docs/troubleshooting.md docs/addon-authors.md; do
  cmp -s "$root/$f" "$tmp/$f" || fail "the archive's $f differs from the tree's"
done
# Every file of the archive that its plain-text guides send the reader to is there.
for guide in INSTALL.txt quillop-channels/README.txt; do
  for f in $(grep -oE '(^|[[:space:]("])(docs|quillop-channels)/[A-Za-z0-9_.-]*[A-Za-z0-9]' "$tmp/$guide" \
      | sed -E 's/^[[:space:]("]//' | sort -u); do
    [ -e "$tmp/$f" ] || fail "$guide names $f, which the archive lacks"
  done
done
stray=$(cd "$tmp" && find . -name '*.dll' ! -path './garrysmod/lua/bin/*')
[ -z "$stray" ] || fail "modules outside garrysmod/lua/bin/: $stray"
for f in gmcl_quillop_linux.dll gmcl_quillop_linux64.dll gmcl_quillop_win32.dll gmcl_quillop_win64.dll; do
  grep -q "$f" "$tmp/INSTALL.txt" || fail "INSTALL.txt does not name $f"
done

addon=$tmp/garrysmod/addons/quillop bin=$tmp/garrysmod/lua/bin
for t in conversion context status; do
  "$host" --modules "$bin" --with-reader "$tests/$t.lua" "$addon" "$bin" "$version" || fail "$t.lua on the unpacked archive"
done
for t in missing driving reload server_view channels channels_client private_http; do
  "$host" --modules "$bin" "$tests/$t.lua" "$addon" "$bin" || fail "$t.lua on the unpacked archive"
done
echo "ok: $(basename "$archive") holds the modules, the addon, the program, docs/, INSTALL.txt, LICENSE and CHANGELOG.md, and the addon's tests pass on it"
