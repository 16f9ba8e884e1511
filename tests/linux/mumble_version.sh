#!/usr/bin/env bash
# quillop.Mumble() of the real module beside a stand-in Mumble (a program
# named mumble, listening on Mumble's socket) that maps files named as
# Mumble's libraries are: the
# version comes from what the process maps, not from the settings file's
# form, and decides the defaults and the Link plugin's checks. Every row
# starts from Qt's INI file, as a 1.5 does the first time it starts after
# a 1.3.
#   mumble_version.sh QUILLOP_HOST MODULE_DIR VERDICT_LUA
set -euo pipefail
host=$1 modules=$2 script=$3
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
cp "$(readlink -f /usr/bin/python3)" "$tmp/mumble"
stand_in=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../support" && pwd)/mumble_stand_in.py
mkdir -p "$tmp/lib" "$tmp/home/.config/Mumble"
for lib in libQt5Core.so.5 libPocoFoundation.so.100; do head -c 4096 /dev/zero >"$tmp/lib/$lib"; done
# Mumble keeps a plugin's settings under the SHA-1 of its path.
hash=$(printf %s /usr/lib/x86_64-linux-gnu/mumble/plugins/liblink.so | sha1sum | cut -d' ' -f1)

passed=0 failed=0
# NAME LIBS INI VERDICT DETAIL: LIBS the stand-in maps, INI the settings.
row() {
  local name=$1 libs=$2 ini=$3 want=$4 detail=$5 got end ok=no
  [ -z "$pid" ] || { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  printf '%b' "$ini" >"$tmp/home/.config/Mumble/Mumble.conf"
  # shellcheck disable=SC2086
  HOME="$tmp/home" "$tmp/mumble" "$stand_in" $libs &
  pid=$!
  end=$((SECONDS + 30))
  while :; do
    got=$(env -i PATH=/usr/bin:/bin HOME="$tmp/home" "$host" --modules "$modules" "$script" 2>&1) || true
    if head -n 1 <<<"$got" | grep -qE -- "$want" && grep -qE -- "$detail" <<<"$got"; then ok=yes; break; fi
    [ $SECONDS -lt $end ] || break
    sleep 0.2
  done
  if [ $ok = yes ]; then
    printf '  %-40s pass  %s\n' "$name" "$(head -n 1 <<<"$got")"
    passed=$((passed + 1))
  else
    printf '  %-40s FAIL\n    wanted: %s / %s\n' "$name" "$want" "$detail"
    sed 's/^/    got: /' <<<"$got"
    failed=$((failed + 1))
  fi
}
qt=$tmp/lib/libQt5Core.so.5 poco=$tmp/lib/libPocoFoundation.so.100
transmit='[audio]\npostransmit=true\n'
all='[audio]\npositional=true\npostransmit=true\n'
plugin="[plugins]\n$hash\\\\enabled=true\n$hash\\\\positionalDataEnabled=true\n"
echo "quillop.Mumble() names and judges the Mumble that runs"
row "maps no Mumble library: the file's form" "" "$transmit" \
  "^Mumble 1\.3 is running, but it does not read the game's record" "^code: not-reading, version: not told$"
row "maps Qt alone: 1.3" "$qt" "$transmit" \
  "^Mumble 1\.3 is running, but it does not read the game's record" "^code: not-reading, version: 1\.3$"
row "maps Poco: 1.5, positional audio off" "$qt $poco" "$transmit" \
  "^Mumble 1\.5 is running, but its positional audio is off" "^code: positional-off, version: 1\.5$"
row "1.5, no Link plugin entry" "$qt $poco" "$all" \
  "^Mumble 1\.5 is running, but its Link plugin is disabled" "^code: plugin-disabled, version: 1\.5$"
row "1.5, Link plugin PA off" "$qt $poco" "$all[plugins]\n$hash\\\\enabled=true\n" \
  "^Mumble 1\.5 is running, but its Link plugin may not give positional data" "^code: plugin-no-pa, version: 1\.5$"
row "1.5, Link plugin on" "$qt $poco" "$all$plugin" \
  "^Mumble 1\.5 is running, but it does not read the game's record" "^code: not-reading, version: 1\.5$"
echo "running Mumble's version: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
