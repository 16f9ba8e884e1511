#!/usr/bin/env bash
# The cost of one quillop.Mumble() call on a busy machine: 500 idle
# processes of the player's and 500 of another user's, the look made CALLS
# times in a row, its median and worst, and the first answers of fresh
# games; natively (Linux module) and under Wine (Windows 64-bit module, in a
# Wine game stand-in), with no Mumble running, with a stand-in Mumble
# (support/mumble_stand_in.py: a process named mumble of the player's that
# maps the record) answering on Mumble's socket, and with one whose socket
# cannot be reached, found among the running programs a part at each look;
# 1.5's saved settings. bench/run.sh runs it; the probes are
# tests/linux/look_probe.lua and tests/windows/look_probe.cpp. Runs in a
# mount namespace of its own with a private /dev/shm (as root), so the
# record it maps is nobody else's.
#   look_cost.sh ROOT LINUX_BUILD WINDOWS_BUILD [--print-layout]
set -euo pipefail
root=$1 build=$2 wbuild=$3
calls=50
others=500
native_goal=200 wine_goal=1000
probe_exe=$wbuild/tests/windows/quillop-look-probe.exe
dll=Z:$wbuild/module/gmcl_quillop_win64.dll

fresh=10

line() {   # LABEL MEDIAN WORST GOAL FIRST LOOKS
  printf '  %-48s median %6s us   worst %6s us   (goal <= %5s us)   first looks right %s of %s   looks to tell %s\n' \
    "$1" "$2" "$3" "$4" "$5" "$fresh" "$6"
}
header() {   # MINE THEIRS ALL
  echo "quillop.Mumble(), $calls calls in a row, with $others idle processes of yours and $others of another user's added"
  echo "  (processes: $1 of yours, $2 of that user's, $3 in all; the Mumble a stand-in with 1.5's saved settings;"
  echo "  first looks: the first answer of each of $fresh fresh games, right when it names the case;"
  echo "  looks to tell: how many looks a game asks until the running programs were all seen, median of those games)"
}
# LABEL|PLATFORM|MUMBLE|RIGHT: MUMBLE none, socket (answering on Mumble's
# socket) or hidden (none reachable: found among the running programs);
# RIGHT the code a first answer must give to be right.
rows=("native, no Mumble|native|none|not-running" "native, Mumble answering on its socket|native|socket|placing"
  "native, Mumble without a reachable socket|native|hidden|placing"
  "Wine, no Mumble|wine|none|not-running" "Wine, a Linux Mumble answering on its socket|wine|socket|placing"
  "Wine, a Linux Mumble without a reachable socket|wine|hidden|placing")
goal_of() {   # PLATFORM MUMBLE
  if [ "$1" = native ]; then echo $native_goal; elif [ "$2" = socket ]; then echo $wine_goal; else echo -; fi
}

if [ "${4:-}" = --print-layout ]; then
  header 0 0 0
  for r in "${rows[@]}"; do
    IFS='|' read -r label platform mumble _ <<<"$r"
    line "$label" 0 0 "$(goal_of "$platform" "$mumble")" 0 0
  done
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "quillop.Mumble()'s cost: not measured (needs root, for another user's processes and a /dev/shm of its own)"
  exit 0
fi
wine_base=$wbuild/wineprefix
if [ -z "${QUILLOP_LOOK_NAMESPACE:-}" ]; then
  # The build's prefix is made, if need be, outside the namespace.
  [ ! -e "$probe_exe" ] || "$root/scripts/wine" cmd.exe /c exit >/dev/null
  export QUILLOP_LOOK_NAMESPACE=1
  exec unshare --mount --propagation private bash "$0" "$@"
fi
mount -t tmpfs tmpfs /dev/shm

tmp=$(mktemp -d)
prefix=
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$prefix" ]; then
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# A Wine prefix of its own beside the build's (linked, not copied; the
# registry, which Wine writes, copied), as the Wine tests do.
if [ -e "$probe_exe" ]; then
  prefix=$(mktemp -d "$wine_base.look.XXXXXX")
  rmdir "$prefix"
  cp -al "$wine_base" "$prefix"
  for f in "$wine_base"/*.reg; do cp --remove-destination "$f" "$prefix/"; done
fi

# The crowd: idle processes of the player's, and of a user id that no one
# has (no account needed for setpriv).
other=$(awk -F: 'BEGIN {u = 64000} {seen[$3] = 1} END {while (u in seen) u++; print u}' /etc/passwd)
for _ in $(seq "$others"); do
  sleep infinity &
  pids+=($!)
  setpriv --reuid="$other" --regid="$other" --clear-groups sleep infinity &
  pids+=($!)
done

home=$tmp/home
mkdir -p "$home/.config/Mumble/Mumble"
cp "$root/tests/windows/saved/1.5/all-on/mumble_settings.json" "$home/.config/Mumble/Mumble/"
cp "$(readlink -f /usr/bin/python3)" "$tmp/mumble"
stand_in=
mumble_start() {   # socket|hidden: a stand-in mapping the record
  rm -f "$tmp/ready"
  HOME=$home "$tmp/mumble" "$root/support/mumble_stand_in.py" --map --ready "$tmp/ready" $([ "$1" = hidden ] && echo --no-socket) &
  stand_in=$!
  pids+=($stand_in)
  local end=$((SECONDS + 60))
  until [ -e "$tmp/ready" ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
}
mumble_stop() {
  [ -z "$stand_in" ] || kill "$stand_in" 2>/dev/null || true
  wait "$stand_in" 2>/dev/null || true
  stand_in=
  rm -f "$tmp/ready" /dev/shm/MumbleLink.* "$home/.MumbleSocket"
}
probe() {   # PLATFORM CALLS
  if [ "$1" = native ]; then
    env -i PATH=/usr/bin:/bin HOME="$home" "$build/tools/quillop-host" --modules "$build/module" "$root/tests/linux/look_probe.lua" "$2" 2>&1 || true
  else
    env -i PATH=/usr/bin:/bin HOME="$home" QUILLOP_WINEPREFIX="$prefix" "$root/scripts/wine" "$probe_exe" "$dll" "$2" 2>&1 | tr -d '\r' || true
  fi
}

# Every process of the crowd must be there before a look counts them.
end=$((SECONDS + 60))
for p in "${pids[@]}"; do
  until [ "$(cat "/proc/$p/comm" 2>/dev/null)" = sleep ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
done
mine=$(ps -u "$(id -u)" -o pid= | wc -l)
theirs=$(ps -u "$other" -o pid= | wc -l)
all=$(ps -e -o pid= | wc -l)

header "$mine" "$theirs" "$all"
for r in "${rows[@]}"; do
  IFS='|' read -r label platform mumble right <<<"$r"
  if [ "$platform" = wine ] && [ ! -e "$probe_exe" ]; then
    echo "  $label: not measured (build the windows preset: no $probe_exe)"
    continue
  fi
  [ "$mumble" = none ] || mumble_start "$mumble"
  out=$(probe "$platform" "$calls")
  # Fresh games, one after another: their first answers, and how many looks
  # each took until the running programs were all seen.
  good=0 asks=() firsts=()
  for _ in $(seq "$fresh"); do
    one=$(probe "$platform" 0)
    first=$(sed -n 's/^mumble 3: //p' <<<"$one")
    [ "$first" != "$right" ] || good=$((good + 1))
    firsts+=("$first")
    asks+=("$(sed -n 's/^asks: //p' <<<"$one")")
  done
  mumble_stop
  cost=$(sed -n 's/^look: median \([0-9]*\) us, worst \([0-9]*\) us, of [0-9]* calls, \([0-9]*\) told$/\1 \2 \3/p' <<<"$out")
  if [ -z "$cost" ]; then
    echo "  $label: no figures; the probe said:"
    sed 's/^/    /' <<<"$out"
    continue
  fi
  read -r median worst _ <<<"$cost"
  looks=$(printf '%s\n' "${asks[@]}" | sort -n | awk '{a[NR] = $1} END {print (NR ? a[int((NR + 1) / 2)] : "?")}')
  line "$label" "$median" "$worst" "$(goal_of "$platform" "$mumble")" "$good" "$looks"
  # The answers the figures belong to, on the console alone.
  printf '    first answers: %s\n' "${firsts[*]}" >&2
  printf '    %s\n' "$(sed -n 's/^mumble 1: //p' <<<"$out" | head -n 1)" >&2
done
