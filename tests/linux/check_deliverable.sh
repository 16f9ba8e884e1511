#!/usr/bin/env bash
# What the game loads must need libc alone, and nothing from a glibc newer
# than 2.17, carry no SONAME, export the four entry names and nothing else,
# keep its unwind tables (Link's too), run nothing of its own at load or
# unload, and carry the release's version as text in its read-only data.
#   check_deliverable.sh MODULE 64|32 VERSION
set -euo pipefail
so=$1
bits=$2
release=$3
fail() { echo "FAIL: $*"; exit 1; }

case $bits in
  64) class=ELF64 machine='Advanced Micro Devices X86-64' ;;
  32) class=ELF32 machine='Intel 80386' ;;
  *) fail "usage: check_deliverable.sh MODULE 64|32 VERSION" ;;
esac
header=$(readelf -h "$so")
grep -qE "Class:[[:space:]]+$class\$" <<<"$header" || fail "not $class: $(grep Class: <<<"$header")"
grep -qE "Machine:[[:space:]]+$machine\$" <<<"$header" || fail "not for $machine: $(grep Machine: <<<"$header")"
grep -qE 'Type:[[:space:]]+DYN' <<<"$header" || fail "not a shared object"

needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needed" = "libc.so.6" ] || fail "needs: $needed"
readelf -d "$so" | grep -q '(SONAME)' && fail "records a SONAME"
readelf -d "$so" | grep -qE '\((INIT|FINI|INIT_ARRAY|FINI_ARRAY|PREINIT_ARRAY)\)' && fail "has load or unload code"

# Players run distributions as old as glibc 2.17: every symbol the module
# imports must be there by that version.
floor=2.17
imports=$(readelf --dyn-syms -W "$so" | awk '$7 == "UND" && $8 ~ /@GLIBC_/ {print $8}')
[ -n "$imports" ] || fail "no versioned imports from glibc found"
newer=
for symbol in $imports; do
  version=${symbol##*@GLIBC_}
  [ "$(printf '%s\n' "$floor" "$version" | sort -V | tail -n 1)" = "$floor" ] || newer+=" $symbol"
done
[ -z "$newer" ] || fail "imports from a glibc newer than $floor:$newer"

exports=$(nm -D --defined-only "$so" | awk '{print $3}' | sort | tr '\n' ' ')
want="_Z16gmod13_open__ImpPN9GarrysMod3Lua8ILuaBaseE _Z17gmod13_close__ImpPN9GarrysMod3Lua8ILuaBaseE gmod13_close gmod13_open "
[ "$exports" = "$want" ] || fail "exports: $exports"

sections=$(readelf -SW "$so")
grep -q ' .eh_frame ' <<<"$sections" || fail "no .eh_frame"
grep -q ' .eh_frame_hdr ' <<<"$sections" || fail "no .eh_frame_hdr"
grep -qE ' \.(tdata|tbss|init_array|fini_array|ctors|dtors) ' <<<"$sections" && fail "has thread-local data, constructors or destructors"
readelf -lW "$so" | grep -q 'GNU_EH_FRAME' || fail "no GNU_EH_FRAME segment"
readelf -lW "$so" | grep -q ' TLS ' && fail "has a TLS segment"

# The host's Lua errors unwind through Link, which no export reaches by name:
# an FDE must cover it from its first byte to its last.
read -r start size < <(nm -CS "$so" | sed -n 's/^\([0-9a-f]\+\) \([0-9a-f]\+\) t (anonymous namespace)::Link(.*/\1 \2/p') || true
[ -n "${start:-}" ] || fail "no (anonymous namespace)::Link in the symbol table"
covered=
while read -r lo hi; do
  if (( 0x$lo <= 0x$start && 0x$start + 0x$size <= 0x$hi )); then covered=1; fi
done < <(readelf --debug-dump=frames "$so" | sed -n 's/.* FDE .* pc=\([0-9a-f]\+\)\.\.\([0-9a-f]\+\)$/\1 \2/p')
[ -n "$covered" ] || fail "no FDE in .eh_frame covers Link at 0x$start"

# Which release a file is, for anyone holding it: in .rodata, so stripping
# the debug information keeps it.
data=$(mktemp)
trap 'rm -f "$data"' EXIT
objcopy -O binary --only-section=.rodata "$so" "$data"
found=$(grep -ao 'Quillop version [0-9.]*' "$data" | sort -u | tr '\n' ';' || true)
[ "$found" = "Quillop version $release;" ] || fail "carries '${found:-no version}' in .rodata, want Quillop version $release"

echo "ok: $so is Quillop $release, needs libc.so.6 alone (glibc $floor or newer), exports $exports"
