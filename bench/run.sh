#!/usr/bin/env bash
# make bench: the cost of a quillop.Link call, through Lua and on its own,
# and the cost of a quillop.Mumble() call beside many processes (look_cost.sh).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/linux"
cost="$build/bench/module_cost"
calls=100000

# The figures that follow the Lua ones; the docs show both (report.txt).
report() {
  printf '  %-52s %s\n' "instructions per call in the module (callgrind)" "$((link_self / calls))   (goal < 150)"
  printf '  %-52s %s\n' "  with the host interface's 9 calls included" "$((link_all / calls))"
  printf '  %-52s %s\n' "system calls for 1000000 calls after the attach" "$((many - base))   (strace -c: $base without calls, $many with)"
  printf '  %-52s %s\n' "allocations for 1000000 calls after the attach" "$allocs"
  printf '  %-52s %s\n' "system calls a second at 50 calls a second" "$(per_second "$at50" "$rate_base")   (strace -c over ${seconds} s)"
  printf '  %-52s %s\n' "system calls a second at 300 calls a second" "$(per_second "$at300" "$rate_base")   (strace -c over ${seconds} s)"
}
per_second() { awk -v a="$1" -v b="$2" -v s="$seconds" 'BEGIN {printf "%.2f", (a - b) / s}'; }
seconds=4

# bench/run.sh --print-layout: the lines of both, every figure 0, nothing measured.
if [ "${1:-}" = --print-layout ]; then
  "$build/tools/quillop-host" "$root/bench/lua_call.lua" --print-layout
  link_self=0 link_all=0 many=0 base=0 allocs=0 at50=0 at300=0 rate_base=0
  echo
  report
  echo
  bash "$root/bench/look_cost.sh" "$root" "$build" "$root/build/windows" --print-layout
  exit 0
fi

tmp=$(mktemp -d)
report=$build/bench/report.txt
mkdir -p "$build/bench"
: >"$report"

# Every run here attaches the user's link record; remove it again if it is ours.
object="/dev/shm/MumbleLink.$(id -u)"
existed=no
[ -e "$object" ] && existed=yes
cleanup() {
  rm -rf "$tmp"
  if [ "$existed" = no ]; then rm -f "$object"; fi
}
trap cleanup EXIT

echo "== quillop-host bench/lua_call.lua"
"$build/tools/quillop-host" --modules "$build/module" --modules "$build/bench/modules" "$root/bench/lua_call.lua" \
  | tee "$report"
echo

echo "== module_cost: Link without Lua, through an interface that does nothing (16-byte context)"
"$cost" --benchmark_min_time=1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null \
  | grep -E "^BM_" | sed 's/^/  /'

# Instructions, counted only around the attached calls.
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$tmp/cg" "$cost" --calls "$calls" >/dev/null 2>&1
# Every function and part of one that the module's sources gave, its cold
# path (the look at the clock every 8th call) included.
link_self=$(callgrind_annotate "$tmp/cg" | awk '/file:function/ {on = 1; next} /Auto-annotated/ {on = 0}
  on && / \/quillop\/module\// {gsub(",", "", $1); sum += $1} END {print sum + 0}')
link_all=$(callgrind_annotate --inclusive=yes "$tmp/cg" | grep -F '::Link(lua_State*)' | head -1 | awk '{gsub(",","",$1); print $1}')

# System calls: the same program with no attached calls and with a million.
syscalls() { strace -f -c -o "$tmp/st" "$cost" --calls "$1" >/dev/null; awk '/ total$/ {print $(NF-2)}' "$tmp/st"; }
base=$(syscalls 0)
many=$(syscalls 1000000)
allocs=$("$cost" --calls 1000000 | awk '{print $4}')

# System calls a second of steady play: R calls a second for some seconds,
# the sleeps between calls not counted, less the same program with no calls.
rated() { strace -f -c -e 'trace=!clock_nanosleep' -o "$tmp/st" "$cost" --rate "$1" --seconds "$2" >/dev/null; awk '/ total$/ {print $(NF-2)}' "$tmp/st"; }
rate_base=$(rated 50 0)
at50=$(rated 50 "$seconds")
at300=$(rated 300 "$seconds")

{ echo; report; } | tee -a "$report"

# The look at Mumble, in a /dev/shm of its own; it leaves the record alone.
{ echo; bash "$root/bench/look_cost.sh" "$root" "$build" "$root/build/windows"; } | tee -a "$report"
