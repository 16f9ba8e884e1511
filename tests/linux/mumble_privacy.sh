#!/usr/bin/env bash
# Nothing of the player's reaches the game's Lua: the player's home, XDG
# config folder and %APPDATA% hold a marker account name, and neither any
# value quillop.Mumble() returns, nor Link's failure reason, nor
# quillop.record may hold that name, another path of the player's, or a
# pid (a stand-in Mumble's, the game's own). One table of rows, run with the
# Linux module natively and with the Windows module under Wine (its Linux
# HOME holding the marker too). Runs in a mount namespace of its own (needs
# root): a private /dev/shm, so the record is nobody else's, and a /home of
# its own for the marked account; under Wine a copy of the build's prefix,
# as tests/wine/mumble_verdict.sh does. The last rows are hostile too:
# a settings file crafted to be slow to parse, and 500 idle processes of
# the player's and 500 of another user's; each wants an answer in time.
#   mumble_privacy.sh HOST MODULE_DIR PROBE.lua WINE_RUN PROBE.exe MODULE.dll MUMBLE.exe SAVED_DIR
# The probes (tests/linux/look_probe.lua, tests/windows/look_probe.cpp)
# print every value, one a line; their first line names the game's own pid
# (under Wine its Windows one; the Linux one is the pid this script starts).
set -euo pipefail
host=$1 modules=$2 lua=$3 wine_run=$4 probe=$5 dll=$6 stand_in=$7 saved=$8
base=${QUILLOP_WINEPREFIX:-$(cd "$(dirname "$wine_run")/.." && pwd)/build/windows/wineprefix}

if [ -z "${QUILLOP_PRIVACY_NAMESPACE:-}" ]; then
  # The build's prefix is made, if need be, outside the namespace.
  "$wine_run" cmd.exe /c exit >/dev/null
  export QUILLOP_PRIVACY_NAMESPACE=1
  exec unshare --mount --propagation private bash "$0" "$@"
fi
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /home

marker=qmarker7x
home=/home/$marker
xdg=$home/.xdg-config
tmp=$(mktemp -d "$base.privacy.XXXXXX")
cp -al "$base" "$tmp/prefix"
for f in "$base"/*.reg; do cp --remove-destination "$f" "$tmp/prefix/"; done
export QUILLOP_WINEPREFIX=$tmp/prefix
record=/dev/shm/MumbleLink.$(id -u)
pids=() crowd=()
stop_stand_ins() {
  local p
  exec 7>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_stand_ins
  ! declare -F crowd_stop >/dev/null || crowd_stop
  WINEPREFIX=$tmp/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The marked account's %APPDATA%: Wine sets the variable from its prefix's
# profile, so the probe takes it from QUILLOP_APPDATA.
appdata_windows="C:\\users\\$marker\\AppData\\Roaming"
appdata=$tmp/prefix/drive_c/users/$marker/AppData/Roaming

# Stand-ins: a Linux process named mumble (mapping the record or not), and
# a Windows mumble.exe under Wine that quits when its FIFO closes.
cp "$(readlink -f /usr/bin/python3)" "$tmp/mumble"
mumble_linux() {   # map|nomap: its pid is checked for too; it answers on ~/.MumbleSocket
  rm -f "$tmp/ready"
  HOME=$home "$tmp/mumble" "$(dirname "${BASH_SOURCE[0]}")/../../support/mumble_stand_in.py" --ready "$tmp/ready" \
    $([ "$1" = map ] && echo --map) &
  pids+=($!)
  row_pids="${row_pids:-} $!"
  local end=$((SECONDS + 60))
  until [ -e "$tmp/ready" ]; do
    [ $SECONDS -lt $end ] || break
    sleep 0.1
  done
}
mumble_windows() {
  rm -f "$tmp/stand-in"
  mkfifo "$tmp/stand-in"
  env -i "${player[@]}" "$wine_run" --stdin "$stand_in" <"$tmp/stand-in" &
  pids+=($!)
  row_pids="${row_pids:-} $!"
  exec 7>"$tmp/stand-in"
}

# The marked player's environment.
player=(PATH=/usr/bin:/bin HOME="$home" USER="$marker" LOGNAME="$marker" QUILLOP_APPDATA="$appdata_windows"
  QUILLOP_WINEPREFIX="$QUILLOP_WINEPREFIX")
probe() {   # PLATFORM [XDG]: the probe's lines into $tmp/out, as the marked
  # player; started straight from here (env and scripts/wine exec it), so
  # $! is the game's own Linux pid, under Wine too.
  local env=("${player[@]}") end=$((SECONDS + 60))
  [ -n "${2:-}" ] && env+=(XDG_CONFIG_HOME="$xdg")
  if [ "$1" = native ]; then
    env -i "${env[@]}" "$host" --modules "$modules" "$lua" >"$tmp/out" 2>&1 &
  else
    env -i "${env[@]}" "$wine_run" "$probe" "$dll" >"$tmp/out" 2>&1 &
  fi
  game_pid=$!
  while kill -0 "$game_pid" 2>/dev/null; do
    [ $SECONDS -lt $end ] || { echo "no answer within 60 s" >>"$tmp/out"; kill "$game_pid"; break; }
    sleep 0.05
  done
  wait "$game_pid" || true
}

# Waits (60 s at most) until the Windows process list shows mumble.exe, so
# a row does not pass for want of a Mumble to name.
wait_windows_mumble() {
  local end=$((SECONDS + 60))
  until env -i "${player[@]}" "$wine_run" tasklist.exe 2>/dev/null | grep -qi '^mumble\.exe'; do
    [ $SECONDS -lt $end ] || return 0
    sleep 1
  done
}

# The crowd for the last rows: 500 idle processes of the player's and 500
# of a user id nobody has.
crowd_start() {
  local other i p end=$((SECONDS + 60))
  other=$(awk -F: 'BEGIN {u = 64000} {seen[$3] = 1} END {while (u in seen) u++; print u}' /etc/passwd)
  for i in $(seq 500); do
    sleep infinity &
    crowd+=($!)
    setpriv --reuid="$other" --regid="$other" --clear-groups sleep infinity &
    crowd+=($!)
  done
  for p in "${crowd[@]}"; do
    until [ "$(cat "/proc/$p/comm" 2>/dev/null)" = sleep ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
  done
}
crowd_stop() {
  local p
  for p in "${crowd[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${crowd[@]}"; do wait "$p" 2>/dev/null || true; done
  crowd=()
}
crafted=$(dirname "${BASH_SOURCE[0]}")/crafted_settings.py
codes='placing|loud|not-running|positional-off|transmit-off|plugin-disabled|plugin-no-pa|not-reading|settings-unknown|could-not-tell'

passed=0 failed=0
# PLATFORM NAME MUMBLE SETTINGS RECORD
#   MUMBLE: none, linux (a Linux process named mumble), linux-map (that
#   maps the record), windows (mumble.exe under Wine)
#   SETTINGS: none, json (1.5's saved file in Qt's folder under HOME),
#   ini-xdg (1.3's Mumble.conf under XDG_CONFIG_HOME), xdg (XDG_CONFIG_HOME
#   set, no file), dir (a directory where mumble_settings.json goes),
#   appdata (1.5's file in %APPDATA%\Mumble\Mumble), crafted and
#   crafted-appdata (near 1 MiB crafted to be slow to parse, in either)
#   RECORD: plain, or link (the record's name a link into the home)
row() {
  local platform=$1 name=$2 mumble=$3 settings=$4 rec=$5 out text leaks=() p use_xdg=
  rm -rf "$home" "$record"
  mkdir -p "$home/.config" "$appdata"
  rm -rf "$appdata/Mumble"
  case $settings in
    json) mkdir -p "$home/.config/Mumble/Mumble" && cp "$saved/1.5/all-on/mumble_settings.json" "$home/.config/Mumble/Mumble/" ;;
    ini-xdg) mkdir -p "$xdg/Mumble" && cp "$saved/1.3/all-on/Mumble.conf" "$xdg/Mumble/"; use_xdg=1 ;;
    xdg) mkdir -p "$xdg"; use_xdg=1 ;;
    dir) mkdir -p "$home/.config/Mumble/Mumble/mumble_settings.json" ;;
    appdata) mkdir -p "$appdata/Mumble/Mumble" && cp "$saved/1.5/all-on/mumble_settings.json" "$appdata/Mumble/Mumble/" ;;
    crafted) mkdir -p "$home/.config/Mumble/Mumble" && /usr/bin/python3 "$crafted" 130 >"$home/.config/Mumble/Mumble/mumble_settings.json" ;;
    crafted-appdata) mkdir -p "$appdata/Mumble/Mumble" && /usr/bin/python3 "$crafted" 130 >"$appdata/Mumble/Mumble/mumble_settings.json" ;;
  esac
  if [ "$rec" = link ]; then
    : >"$home/record"
    ln -s "$home/record" "$record"
  fi
  case $mumble in
    linux) mumble_linux nomap ;;
    linux-map) mumble_linux map ;;
    windows) mumble_windows; wait_windows_mumble ;;
  esac
  probe "$platform" $use_xdg
  out=$(tr -d '\r' <"$tmp/out")
  stop_stand_ins
  text=$(grep -v '^game-pid ' <<<"$out" || true)
  grep -q '^mumble 1: ' <<<"$text" || leaks+=("no answer from quillop.Mumble()")
  for p in $(sed -n 's/^\(mumble\|last\) 3: //p' <<<"$text"); do
    grep -qxE "$codes" <<<"$p" || leaks+=("a code not in the list: $p")
  done
  grep -qi -- "$marker" <<<"$text" && leaks+=("the account name $marker")
  grep -qF -- "$tmp" <<<"$text" && leaks+=("the test's folder")
  grep -qiE '\bpid\b *:? *[0-9]' <<<"$text" && leaks+=("a pid")
  # Every pid: the game's (Linux and Windows), the stand-ins'.
  for p in "$game_pid" $(sed -n 's/^game-pid //p' <<<"$out") ${row_pids:-}; do
    [ "$p" -ge 100 ] && grep -qw -- "$p" <<<"$text" && leaks+=("pid $p")
  done
  if [ ${#leaks[@]} -eq 0 ]; then
    printf '  %-7s %-52s pass  %s\n' "$platform" "$name" \
      "$(sed -n 's/^last 1: //p; s/^mumble 1: //p' <<<"$text" | tail -n 1 | cut -c1-60)"
    passed=$((passed + 1))
  else
    printf '  %-7s %-52s FAIL: %s\n' "$platform" "$name" "$(IFS=,; echo "${leaks[*]}" | sed 's/,/, /g')"
    sed 's/^/      /' <<<"$out"
    failed=$((failed + 1))
  fi
}

table() {   # PLATFORM
  local w=$1
  row_pids=
  row "$w" "no Mumble, no settings" none none plain
  row "$w" "no Mumble, 1.5's settings in the home" none json plain
  row "$w" "Mumble, no settings" linux none plain
  row "$w" "Mumble, no settings, XDG_CONFIG_HOME set" linux xdg plain
  row "$w" "Mumble mapping the record, 1.5's settings" linux-map json plain
  row "$w" "Mumble, 1.3's settings under XDG_CONFIG_HOME" linux ini-xdg plain
  row "$w" "Mumble, a folder for its settings file" linux dir plain
  row "$w" "Mumble, the record a link into the home" linux json link
  if [ "$w" = wine ]; then
    row "$w" "mumble.exe, no settings" windows none plain
    row "$w" "mumble.exe, 1.5's settings in %APPDATA%" windows appdata plain
    row "$w" "mumble.exe, the record a link into the home" windows appdata link
    row "$w" "mumble.exe, a crafted settings file" windows crafted-appdata plain
  fi
  # Hostile too: an answer (a code from the list), within 60 s, no crash.
  row "$w" "Mumble, a crafted settings file" linux crafted plain
  crowd_start
  row "$w" "500 + 500 other processes, Mumble" linux-map json plain
  row "$w" "500 + 500 other processes, no Mumble" none json plain
  crowd_stop
}

echo "nothing personal in what the module hands Lua (marker: $home)"
table native
table wine
echo "privacy: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
