#!/usr/bin/env bash
# quillop.Mumble() of the real module with hostile or broken settings, beside
# a stand-in Mumble (a program named mumble): each row gives a verdict of
# "could not tell" with the reason, in time, and never a crash.
#   mumble_hostile.sh QUILLOP_HOST MODULE_DIR VERDICT_LUA SAVED_JSON
set -euo pipefail
host=$1 modules=$2 script=$3 saved=$4
tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
cp "$(command -v sleep)" "$tmp/mumble"
"$tmp/mumble" 1000 &
pids+=($!)

passed=0 failed=0
# NAME HOME MAKE VERDICT: MAKE builds the settings under $h, the row's own
# folder; HOME '$h' stands for it.
row() {
  local name=$1 home=$2 make=$3 want=$4 got rc=0
  h=$tmp/${name// /-}
  mkdir -p "$h/.config/Mumble/Mumble"
  if [ "$home" = '$h' ]; then home=$h; fi
  eval "$make"
  got=$(timeout 20 env -i PATH=/usr/bin:/bin ${home:+HOME="$home"} "$host" --modules "$modules" "$script" 2>&1) || rc=$?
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
echo "hostile settings: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
