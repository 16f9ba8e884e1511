#!/usr/bin/env bash
# quillop.Mumble() of the Windows module under Wine, row by row. Windows:
# a stand-in mumble.exe in the process list, with 1.3's settings in the
# registry (as Qt keeps them: bools as REG_SZ, floats as a QVariant in
# REG_BINARY) or a mumble_settings.json that the real 1.5 client saved, in
# %APPDATA%\Mumble\Mumble. Proton: no mumble.exe, a Linux process named
# mumble, and the files that the real Linux clients saved in the player's
# Linux home, read through Wine's way into the Linux file system. Runs in a
# mount namespace of its own with a private /dev/shm (needs root), so the
# record it maps is nobody else's, and with a Wine prefix of its own, a copy
# of the build's: Wine's server opens files for its programs, so one started
# in here must serve no other test.
#   mumble_verdict.sh WINE_RUN GAME.exe MODULE.dll MUMBLE.exe SAVED_DIR
set -euo pipefail
wine_run=$1 game=$2 module=$3 stand_in=$4 saved=$5
base=${QUILLOP_WINEPREFIX:-$(cd "$(dirname "$wine_run")/.." && pwd)/build/windows/wineprefix}

if [ -z "${QUILLOP_VERDICT_NAMESPACE:-}" ]; then
  # The build's prefix is made, if need be, outside the namespace.
  "$wine_run" cmd.exe /c exit >/dev/null
  export QUILLOP_VERDICT_NAMESPACE=1
  exec unshare --mount --propagation private bash "$0" "$@"
fi
mount -t tmpfs tmpfs /dev/shm

# Beside the build's prefix, so that its files can be linked, not copied;
# the registry files, which Wine writes, are copied.
tmp=$(mktemp -d "$base.verdict.XXXXXX")
cp -al "$base" "$tmp/prefix"
for f in "$base"/*.reg; do cp --remove-destination "$f" "$tmp/prefix/"; done
export QUILLOP_WINEPREFIX=$tmp/prefix
home=$tmp/home
mkdir -p "$home"
pids=()
cleanup() {
  local p
  exec 7>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  WINEPREFIX=$tmp/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The prefix's %APPDATA%, as Linux names it.
appdata=$(HOME=$home "$wine_run" cmd.exe /c 'echo %APPDATA%' | tr -d '\r')
appdata=$tmp/prefix/drive_c/${appdata#C:\\}
appdata=${appdata//\\//}
[ -d "$appdata" ] || { echo "no %APPDATA% folder at $appdata"; exit 1; }

passed=0 failed=0
verdict() { HOME=$home "$wine_run" "$game" "$module" --mumble 2>&1 | tr -d '\r'; }
row() {   # NAME VERDICT [DETAIL]
  local name=$1 want=$2 detail=${3:-} got end=$((SECONDS + 60)) ok=no
  while :; do
    got=$(verdict)
    if head -n 1 <<<"$got" | grep -qE -- "$want" && { [ -z "$detail" ] || grep -qE -- "$detail" <<<"$got"; }; then ok=yes; break; fi
    [ $SECONDS -lt $end ] || break
    sleep 1
  done
  printf '  %-40s %s\n' "$name" "$([ $ok = yes ] && echo pass || echo FAIL)"
  if [ $ok = yes ]; then
    printf '    %s\n' "$(head -n 1 <<<"$got")"
    passed=$((passed + 1))
  else
    printf '    wanted: %s %s\n' "$want" "$detail"
    sed 's/^/    got: /' <<<"$got"
    failed=$((failed + 1))
  fi
}

# Mumble 1.3's audio settings in the registry, as Qt writes them: NAME=VALUE
# pairs, a float as the UTF-16 of "@Variant(" and its QVariant bytes.
registry() {   # NAME=VALUE...
  local reg=$tmp/mumble.reg kv name value hex
  "$wine_run" reg delete 'HKCU\Software\Mumble' /f >/dev/null 2>&1 || true
  {
    printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Mumble\\Mumble\\audio]\r\n'
    for kv in "$@"; do
      name=${kv%%=*} value=${kv#*=}
      case $value in
        true|false) printf '"%s"="%s"\r\n' "$name" "$value" ;;
        *)
          # The float's four bytes, big end first, after type 135 (0x87).
          hex=$(/usr/bin/python3 -c 'import struct,sys; print(",".join("%02x,00" % b for b in b"@Variant(\0\0\0\x87" + struct.pack(">f", float(sys.argv[1])) + b")"))' "$value")
          printf '"%s"=hex:%s\r\n' "$name" "$hex" ;;
      esac
    done
  } >"$reg"
  "$wine_run" regedit /S "Z:${reg//\//\\}" >/dev/null 2>&1
}
json() {   # ROW: the real 1.5 client's saved file for that row, or none
  rm -rf "$appdata/Mumble"
  if [ -n "$1" ]; then mkdir -p "$appdata/Mumble/Mumble" && cp "$saved/1.5/$1/mumble_settings.json" "$appdata/Mumble/Mumble/"; fi
}
linux_files() {   # VERSION ROW: the real Linux client's saved file, or none
  rm -rf "$home/.config"
  [ -n "${2:-}" ] || return 0
  if [ "$1" = 1.5 ]; then
    mkdir -p "$home/.config/Mumble/Mumble" && cp "$saved/1.5/$2/mumble_settings.json" "$home/.config/Mumble/Mumble/"
  else
    mkdir -p "$home/.config/Mumble" && cp "$saved/1.3/$2/Mumble.conf" "$home/.config/Mumble/"
  fi
}

echo "Windows module under Wine: quillop.Mumble() with a Windows Mumble"
# It quits when its standard input, a FIFO held open here, closes.
mkfifo "$tmp/stand-in"
"$wine_run" --stdin "$stand_in" <"$tmp/stand-in" &
exe_pid=$!
exec 7>"$tmp/stand-in"
json ""
registry positional=true postransmit=true maxdistancevolume=0.1
row "1.3 registry: all on" '^Mumble 1\.3 is running and will place voices$' 'process: mumble\.exe'
registry positional=false postransmit=true maxdistancevolume=0.1
row "1.3 registry: positional audio off" '^Mumble 1\.3 is running, but its positional audio is off'
registry postransmit=false maxdistancevolume=0.1
row "1.3 registry: transmit position off" '^Mumble 1\.3 is running, but "Link to Game and Transmit Position" is off'
registry postransmit=true
row "1.3 registry: Minimum Volume default" '^Mumble 1\.3 is running and will place voices, but far players stay loud: "Minimum Volume" is 80 %'
for r in "all-on|^Mumble 1\.5 is running and will place voices$" \
  "positional-audio-off|^Mumble 1\.5 is running, but its positional audio is off" \
  "transmit-position-off|^Mumble 1\.5 is running, but \"Link to Game and Transmit Position\" is off" \
  "Link-plugin-disabled|^Mumble 1\.5 is running, but its Link plugin is disabled" \
  "Link-plugin-PA-not-allowed|^Mumble 1\.5 is running, but its Link plugin may not give positional data"; do
  json "${r%%|*}"
  row "1.5 saved JSON: ${r%%|*}" "${r#*|}" 'mumble_settings\.json'
done
exec 7>&-
wait "$exe_pid" || true
json ""
"$wine_run" reg delete 'HKCU\Software\Mumble' /f >/dev/null 2>&1 || true
row "no Mumble running" '^Mumble is not running'

echo "Proton: the Windows module under Wine with a Linux Mumble"
# A Linux process named mumble (support/mumble_stand_in.py), mapping the
# player's record or not, answering on Mumble's socket or not.
cp "$(readlink -f /usr/bin/python3)" "$tmp/mumble"
stand_in_linux() {   # [--map] [--no-socket]
  rm -f "$tmp/ready"
  HOME=$home "$tmp/mumble" "$(dirname "${BASH_SOURCE[0]}")/../../support/mumble_stand_in.py" --ready "$tmp/ready" "$@" &
  pids+=($!)
  local end=$((SECONDS + 60))
  until [ -e "$tmp/ready" ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
}
stand_in_linux --map
linux_files 1.5 all-on
row "1.5 Linux files: all on" '^Mumble 1\.5 is running and will place voices$' 'process: mumble \(Linux\)'
linux_files 1.3 positional-audio-off
row "1.3 Linux files: positional audio off" '^Mumble 1\.3 is running, but its positional audio is off'
linux_files 1.5 Link-plugin-PA-not-allowed
row "1.5 Linux files: PA not allowed" '^Mumble 1\.5 is running, but its Link plugin may not give positional data'
kill "${pids[0]}"
pids=()
# Without its socket it is found among the running programs, whose look
# tells the record it maps.
stand_in_linux --no-socket
linux_files 1.5 all-on
row "1.5 Linux files: record not mapped" "^Mumble 1\.5 is running, but it does not read the game's record"
kill "${pids[0]}"
pids=()
row "no Mumble running" '^Mumble is not running'
echo "Wine verdicts: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
