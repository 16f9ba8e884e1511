#!/usr/bin/env bash
# The demo behind `make run`: the game addon drives a player walking a circle
# (examples/addon_walk.lua in quillop-host) while quillop-monitor shows what
# Mumble reads from the link record.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/build/linux/tools"
seconds=4
object="/dev/shm/MumbleLink.$(id -u)"

# The record outlives the process; if the demo makes it, the demo removes it.
existed=no
[ -e "$object" ] && existed=yes
# Off a terminal (CI, a pipe) a sample a second is plenty to read.
interval=0.25
[ -t 1 ] || interval=1

out=$(mktemp)
"$bin/quillop-host" "$root/examples/addon_walk.lua" "$root/addon/quillop" "$seconds" >"$out" &
host_pid=$!
cleanup() {
  kill "$host_pid" 2>/dev/null || true
  rm -f "$out"
  if [ "$existed" = no ]; then rm -f "$object"; fi
}
trap cleanup EXIT

echo "quillop-host examples/addon_walk.lua: the addon drives a player walking a circle for $seconds s; quillop-monitor shows what Mumble reads"
echo
for _ in $(seq 100); do [ -e "$object" ] && break; sleep 0.02; done
"$bin/quillop-monitor" --watch --interval "$interval" --seconds "$seconds"
wait "$host_pid"
cat "$out"
