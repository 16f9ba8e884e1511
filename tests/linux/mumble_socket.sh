#!/usr/bin/env bash
# The look finds the player's Mumble through Mumble's own socket, on its
# first call: one table of what may be at the socket's place, run with the
# Linux module and with the Windows module under Wine beside a Linux Mumble
# (support/mumble_stand_in.py, a program named mumble). Each row starts a
# fresh game and takes its first answer (tests/linux/look_probe.lua,
# tests/windows/look_probe.cpp): the verdict wanted and a detail. Rows that
# need another user run as root alone; 1000 more processes (500 of the
# player's, 500 of another user's) for the last rows. In a mount namespace
# with a /dev/shm of its own, so the record is nobody else's.
#   mumble_socket.sh QUILLOP_HOST MODULE_DIR PROBE_LUA WINE_RUN PROBE_EXE DLL
set -euo pipefail
host=$1 modules=$2 lua=$3 wine_run=$4 probe=$5 dll=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
stand_in=$here/../../support/mumble_stand_in.py
saved=$here/../windows/saved
base=${QUILLOP_WINEPREFIX:-$(cd "$(dirname "$wine_run")/.." && pwd)/build/windows/wineprefix}
root=no
[ "$(id -u)" = 0 ] && root=yes

if [ $root = yes ] && [ -z "${QUILLOP_SOCKET_NAMESPACE:-}" ]; then
  [ ! -e "$probe" ] || "$wine_run" cmd.exe /c exit >/dev/null
  export QUILLOP_SOCKET_NAMESPACE=1
  exec unshare --mount --propagation private bash "$0" "$@"
fi
[ $root = no ] || mount -t tmpfs tmpfs /dev/shm

tmp=$(mktemp -d)
# Another user's stand-in runs the copies here and says it is ready in flags/.
chmod 0755 "$tmp"
mkdir -m 0777 "$tmp/flags"
prefix=
if [ -e "$probe" ]; then
  # A Wine prefix of its own beside the build's (linked; the registry copied).
  prefix=$(mktemp -d "$base.socket.XXXXXX")
  rmdir "$prefix"
  cp -al "$base" "$prefix"
  for f in "$base"/*.reg; do cp --remove-destination "$f" "$prefix/"; done
fi
pids=() crowd=()
stop() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  local p
  stop
  for p in "${crowd[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$prefix" ]; then
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

home=$tmp/home run=$tmp/run
other=
[ $root = no ] || other=$(awk -F: 'BEGIN {u = 64000} {seen[$3] = 1} END {while (u in seen) u++; print u}' /etc/passwd)
cp "$(readlink -f /usr/bin/python3)" "$tmp/mumble"
cp "$(readlink -f /usr/bin/python3)" "$tmp/notmumble"

# What stands at the socket's place, started before the game (as USER, in
# the background; its pid kept). Waits until it is ready.
start() {   # PROGRAM USER ARGS...
  local program=$1 user=$2 end=$((SECONDS + 60))
  shift 2
  rm -f "$tmp/flags/ready"
  if [ "$user" = other ]; then
    setpriv --reuid="$other" --regid="$other" --clear-groups env HOME="$home" ${XDG_RUNTIME_DIR:+XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR} \
      "$program" "$stand_in" --ready "$tmp/flags/ready" "$@" &
  else
    HOME=$home "$program" "$stand_in" --ready "$tmp/flags/ready" "$@" &
  fi
  pids+=($!)
  until [ -e "$tmp/flags/ready" ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
}

# The game's first answer, as the player, with or without XDG_RUNTIME_DIR.
first() {   # PLATFORM XDG(yes|no)
  local env=(PATH=/usr/bin:/bin HOME="$home")
  [ "$2" = no ] || env+=(XDG_RUNTIME_DIR="$run")
  if [ "$1" = native ]; then
    timeout 60 env -i "${env[@]}" "$host" --modules "$modules" "$lua" 2>&1 || true
  else
    timeout 120 env -i "${env[@]}" QUILLOP_WINEPREFIX="$prefix" "$wine_run" "$probe" "$dll" 2>&1 | tr -d '\r' || true
  fi
}

passed=0 failed=0 skipped=0
# PLATFORM NAME XDG SETUP VERDICT DETAIL: SETUP makes the row's place.
row() {
  local platform=$1 name=$2 xdg=$3 setup=$4 want=$5 detail=$6 got
  rm -rf "$home" "$run" /dev/shm/MumbleLink.*
  mkdir -p "$home/.config/Mumble/Mumble"
  mkdir -m 0700 "$run"
  cp "$saved/1.5/all-on/mumble_settings.json" "$home/.config/Mumble/Mumble/"
  # The stand-in's own place: the row's XDG_RUNTIME_DIR, or none.
  if [ "$xdg" = yes ]; then export XDG_RUNTIME_DIR=$run; else unset XDG_RUNTIME_DIR; fi
  if ! eval "$setup"; then
    printf '  %-8s %-52s skipped (needs root)\n' "$platform" "$name"
    skipped=$((skipped + 1))
    unset XDG_RUNTIME_DIR
    return
  fi
  unset XDG_RUNTIME_DIR
  got=$(first "$platform" "$xdg")
  stop
  if grep -qE -- "^mumble 1: $want" <<<"$got" && grep -qE -- "$detail" <<<"$got"; then
    printf '  %-8s %-52s pass  %s\n' "$platform" "$name" "$(sed -n 's/^mumble 1: //p' <<<"$got" | cut -c1-70)"
    passed=$((passed + 1))
  else
    printf '  %-8s %-52s FAIL\n    wanted: %s / %s\n' "$platform" "$name" "$want" "$detail"
    grep -v '^game-pid' <<<"$got" | sed 's/^/    got: /'
    failed=$((failed + 1))
  fi
}
as_root() { [ $root = yes ]; }
# A socket file with no listener: a Mumble that was killed.
stale() { "$tmp/mumble" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$1"; }
crowd_start() {
  local i p end=$((SECONDS + 60))
  for i in $(seq 500); do
    sleep infinity &
    crowd+=($!)
    if [ -n "$other" ]; then
      setpriv --reuid="$other" --regid="$other" --clear-groups sleep infinity &
      crowd+=($!)
    else
      sleep infinity &
      crowd+=($!)
    fi
  done
  for p in "${crowd[@]}"; do
    until [ "$(cat "/proc/$p/comm" 2>/dev/null)" = sleep ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
  done
}

running='Mumble 1\.5 is running and will place voices'
absent='Mumble is not running'
platforms=(native)
if [ -e "$probe" ]; then platforms+=(wine); else echo "  (no $probe: the Windows module's rows are not run)"; fi
table() {   # the rows, for every platform
  local p
  for p in "${platforms[@]}"; do
    row "$p" "Mumble's socket, XDG_RUNTIME_DIR set" yes 'start "$tmp/mumble" me --map' "$running" 'process: mumble'
    row "$p" "Mumble's socket, XDG_RUNTIME_DIR unset (~/.MumbleSocket)" no 'start "$tmp/mumble" me --map' "$running" 'process: mumble'
    row "$p" "no socket, no Mumble" yes ':' "$absent" 'MumbleSocket is not there'
    row "$p" "a stale socket" yes 'stale "$run/MumbleSocket"' "$absent" 'MumbleSocket is stale'
    row "$p" "a symbolic link to Mumble's socket elsewhere" yes \
      'start "$tmp/mumble" me --map --socket "$tmp/elsewhere" && ln -s "$tmp/elsewhere" "$run/MumbleSocket"' \
      "$absent" "MumbleSocket (is a symbolic link|is stale)"
    row "$p" "a socket whose peer is not Mumble" yes 'start "$tmp/notmumble" me --map' \
      "$( [ "$p" = native ] && echo "$absent" || echo "$running")" \
      "$( [ "$p" = native ] && echo 'is held by a program that is not Mumble' || echo 'process: mumble')"
    row "$p" "another user's socket in another user's folder" yes \
      'as_root && chown "$other" "$run" && start "$tmp/mumble" other' "$absent" \
      "MumbleSocket (belongs to another user|lies in a folder that is not yours)"
    [ "$p" = wine ] ||
      row "$p" "the player's socket file, another user's listener" yes \
        'as_root && chmod 0777 "$run" && start "$tmp/mumble" other && chown 0 "$run/MumbleSocket" && chmod 0755 "$run"' \
        "$absent" 'is held by another user'"'"'s program'
  done
}
echo "quillop.Mumble()'s first answer, by what is at Mumble's socket"
table
echo "  with 1000 more processes"
crowd_start
for p in "${platforms[@]}"; do
  row "$p" "1000 more: Mumble's socket" yes 'start "$tmp/mumble" me --map' "$running" 'process: mumble'
  row "$p" "1000 more: no Mumble" yes ':' "$absent" 'MumbleSocket is not there'
done
echo "Mumble's socket: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
