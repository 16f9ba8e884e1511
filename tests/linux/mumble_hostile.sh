#!/usr/bin/env bash
# quillop.Mumble() of the real module with hostile or broken settings, beside
# a stand-in Mumble (a program named mumble, answering on its socket): each row gives a verdict of
# "could not tell" with the reason, in time, and never a crash. The last
# rows, a settings file crafted to be slow to parse and a crowd of other
# processes, want any answer at all (tests/linux/look_probe.lua), in time.
#   mumble_hostile.sh QUILLOP_HOST MODULE_DIR VERDICT_LUA SAVED_JSON PROBE_LUA
set -euo pipefail
host=$1 modules=$2 script=$3 saved=$4 probe=$5
tmp=$(mktemp -d)
pids=()
# The probe's Link attaches the user's record: one this script made goes
# again, so that no later test takes it for a game's or a Mumble's.
record=/dev/shm/MumbleLink.$(id -u)
record_existed=no
[ -e "$record" ] && record_existed=yes
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
  if [ $record_existed = no ]; then rm -f "$record"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
# The stand-in answers on Mumble's socket in a runtime folder of its own,
# which every row's game is given, whatever its HOME.
mkdir -m 0700 "$tmp/run"
cp "$(readlink -f /usr/bin/python3)" "$tmp/mumble"
XDG_RUNTIME_DIR=$tmp/run "$tmp/mumble" "$(dirname "${BASH_SOURCE[0]}")/../../support/mumble_stand_in.py" --ready "$tmp/ready" &
pids+=($!)
end=$((SECONDS + 60))
until [ -e "$tmp/ready" ] || [ $SECONDS -ge $end ]; do sleep 0.1; done

passed=0 failed=0
# NAME HOME MAKE VERDICT: MAKE builds the settings under $h, the row's own
# folder; HOME '$h' stands for it.
row() {
  local name=$1 home=$2 make=$3 want=$4 got rc=0
  h=$tmp/${name// /-}
  mkdir -p "$h/.config/Mumble/Mumble"
  if [ "$home" = '$h' ]; then home=$h; fi
  eval "$make"
  got=$(timeout 20 env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$tmp/run" ${home:+HOME="$home"} "$host" --modules "$modules" "$script" 2>&1) || rc=$?
  if [ $rc -eq 0 ] && head -n 1 <<<"$got" | grep -qE -- "$want"; then
    printf '  %-30s pass  %s\n' "$name" "$(head -n 1 <<<"$got")"
    passed=$((passed + 1))
  else
    printf '  %-30s FAIL (exit %d)\n    wanted: %s\n' "$name" "$rc" "$want"
    sed 's/^/    got: /' <<<"$got"
    failed=$((failed + 1))
  fi
}
json=.config/Mumble/Mumble/mumble_settings.json
ini=.config/Mumble/Mumble.conf
tell='^Mumble( 1\.[35])? is running, but could not tell its settings: '
echo "quillop.Mumble() with hostile settings"
row "HOME unset" "" ":" "${tell}HOME is not set"
row "HOME relative" "home/player" ":" "${tell}HOME is not an absolute path"
row "no settings" '$h' ":" "${tell}no Mumble.conf or mumble_settings.json in "
row "a FIFO" '$h' 'mkfifo "$h/$json"' "${tell}it is no regular file"
row "a directory" '$h' 'mkdir "$h/$json"' "${tell}it is no regular file"
row "a symbolic link loop" '$h' 'ln -s loop "$h/.config/Mumble/Mumble/loop"; ln -s loop "$h/$json"' "${tell}Too many levels of symbolic links"
row "over 1 MiB" '$h' 'truncate -s 2M "$h/$json"' "${tell}it is larger than 1 MiB"
row "cut short" '$h' 'head -c 300 "$saved" >"$h/$json"' "${tell}its JSON ends early"
row "binary" '$h' 'printf "{\"a\":\0\1\2}" >"$h/$json"' "${tell}it holds a zero byte"
row "nested 9000 deep" '$h' 'printf "%9000s" "" | tr " " "[" >"$h/$json"; printf "%9000s" "" | tr " " "]" >>"$h/$json"' \
  "${tell}it holds more JSON than Mumble writes"
row "not Mumble's JSON" '$h' 'echo "{\"positional_audio\": {}}" >"$h/$json"' "${tell}it has no settings_version"
row "INI of no known shape" '$h' 'printf "[audio]\npositional\n" >"$h/$ini"' "${tell}a line is neither a section nor key=value"

# NAME MAKE [CROWD]: any answer the module may give, within 60 s, no crash;
# a code, when the module returns one, from the fixed list ("could not
# tell" is fine: a look over its budget says so). CROWD: first add 500 idle
# processes of the player's and, as root, 500 of another user id.
codes='placing|loud|not-running|positional-off|transmit-off|plugin-disabled|plugin-no-pa|not-reading|settings-unknown|could-not-tell'
answer_row() {
  local name=$1 make=$2 crowd=${3:-} got rc=0 code
  h=$tmp/${name// /-}
  mkdir -p "$h/.config/Mumble/Mumble"
  eval "$make"
  [ -z "$crowd" ] || add_crowd
  got=$(timeout 60 env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$tmp/run" HOME="$h" "$host" --modules "$modules" "$probe" 2>&1) || rc=$?
  # The answer once a look told (the probe asks again while one says it
  # could not tell for its budget), else the first.
  local at=mumble
  grep -q '^last 1: ' <<<"$got" && at=last
  code=$(sed -n "s/^$at 3: //p" <<<"$got")
  # A code from the list; from a module that gives none, a verdict on Mumble.
  if [ $rc -eq 0 ] && if [ -n "$code" ]; then grep -qxE "$codes" <<<"$code"; else grep -q '^mumble 1: Mumble' <<<"$got"; fi; then
    printf '  %-30s pass  %s%s\n' "$name" "$(sed -n "s/^$at 1: //p" <<<"$got" | head -n 1)" "${code:+ ($code)}"
    passed=$((passed + 1))
  else
    printf '  %-30s FAIL (exit %d)\n    wanted: a verdict and one of %s\n' "$name" "$rc" "$codes"
    sed 's/^/    got: /' <<<"$got"
    failed=$((failed + 1))
  fi
}
add_crowd() {
  local other= i p end=$((SECONDS + 60))
  if [ "$(id -u)" = 0 ]; then
    other=$(awk -F: 'BEGIN {u = 64000} {seen[$3] = 1} END {while (u in seen) u++; print u}' /etc/passwd)
  else
    echo "  (not root: the crowd is the player's 500 processes alone)"
  fi
  for i in $(seq 500); do
    sleep infinity &
    pids+=($!)
    if [ -n "$other" ]; then
      setpriv --reuid="$other" --regid="$other" --clear-groups sleep infinity &
      pids+=($!)
    fi
  done
  # All of them started, so the look meets every one.
  for p in "${pids[@]}"; do
    until [ "$(cat "/proc/$p/comm" 2>/dev/null)" = sleep ] || [ "$(cat "/proc/$p/comm" 2>/dev/null)" = mumble ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
  done
}
# Near 1 MiB crafted to be slow to parse: many small tokens, and fewer long
# strings that fit the reader's room (tests/linux/crafted_settings.py).
crafted=$(dirname "${BASH_SOURCE[0]}")/crafted_settings.py
answer_row "crafted: small tokens" '/usr/bin/python3 "$crafted" 1 >"$h/$json"'
answer_row "crafted: long strings" '/usr/bin/python3 "$crafted" 130 >"$h/$json"'
# Rewritten in place again and again while the game reads it (as an editor
# or a Mumble saving may): the look tells Mumble runs, with the settings of
# one whole version or the reason it could not read one.
rewrite_row() {
  local name="rewritten while read" got rc=0 writer
  h=$tmp/rewritten
  mkdir -p "$h/.config/Mumble/Mumble"
  cp "$saved" "$h/$json"
  head -c 300 "$saved" >"$tmp/short.json"
  (while :; do cat "$saved" >"$h/$json"; cat "$tmp/short.json" >"$h/$json"; done) 2>/dev/null &
  writer=$!
  pids+=($writer)
  for _ in 1 2 3 4 5; do
    got=$(timeout 20 env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$tmp/run" HOME="$h" "$host" --modules "$modules" "$script" 2>&1) || rc=$?
    [ $rc -eq 0 ] && head -n 1 <<<"$got" | grep -qE '^Mumble( 1\.[35])? is running' || break
  done
  kill "$writer" 2>/dev/null || true
  if [ $rc -eq 0 ] && head -n 1 <<<"$got" | grep -qE '^Mumble( 1\.[35])? is running'; then
    printf '  %-30s pass  %s\n' "$name" "$(head -n 1 <<<"$got")"
    passed=$((passed + 1))
  else
    printf '  %-30s FAIL (exit %d)\n    wanted: Mumble is running, and a verdict\n' "$name" "$rc"
    sed 's/^/    got: /' <<<"$got"
    failed=$((failed + 1))
  fi
}
rewrite_row
answer_row "500 + 500 other processes" 'cp "$saved" "$h/$json"' crowd
echo "hostile settings: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
