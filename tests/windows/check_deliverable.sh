#!/usr/bin/env bash
# What the game loads on Windows must be a 64-bit DLL under its own name that
# imports from KERNEL32.dll alone, exports the two entry points and nothing
# else, carries unwind data for SEH (Link's too), and runs nothing of its own
# at load or unload (no entry point, no TLS callbacks).
#   check_deliverable.sh OBJDUMP NM DLL
set -euo pipefail
objdump=$1
nm=$2
dll=$3
fail() { echo "FAIL: $*"; exit 1; }

p=$("$objdump" -p "$dll")

grep -q 'file format pei-x86-64' <<<"$p" || fail "not a PE32+ x86-64 image"
grep -qE '^Magic[[:space:]]+020b' <<<"$p" || fail "not PE32+"
sed -n '/^Characteristics/,/^$/p' <<<"$p" | grep -qx '[[:space:]]*DLL' || fail "not a DLL"
grep -qE '^AddressOfEntryPoint[[:space:]]+0+$' <<<"$p" || fail "has an entry point: $(grep AddressOfEntryPoint <<<"$p")"

dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$p" | tr '\n' ' ')
[ "$dlls" = "KERNEL32.dll " ] || fail "imports from: $dlls"

name=$(sed -n 's/^Name[[:space:]]\+[0-9a-f]\+ //p' <<<"$p")
[ "$name" = "gmcl_quillop_win64.dll" ] || fail "export directory name: $name"
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]\+\] //p' <<<"$p" | sort | tr '\n' ' ')
[ "$exports" = "gmod13_close gmod13_open " ] || fail "exports: $exports"

directory() { sed -n "s/^Entry $1 \([0-9a-f]*\) \([0-9a-f]*\) .*/\1 \2/p" <<<"$p"; }
[ "$(directory 3)" != "0000000000000000 00000000" ] || fail "no .pdata exception directory"
[ -n "$(directory 3)" ] || fail "no exception directory entry"
[ "$(directory 9)" = "0000000000000000 00000000" ] || fail "has a TLS directory, whose callbacks run at load"

# Every exported function has an unwind entry that begins at its address.
base=$(sed -n 's/^ImageBase[[:space:]]\+//p' <<<"$p")
for rva in $(sed -n 's/^[[:space:]]*\[ *[0-9]\+\] +base\[ *[0-9]\+\] \([0-9a-f]\+\) Export RVA/\1/p' <<<"$p"); do
  start=$(printf '%016x' $((0x$base + 0x$rva)))
  sed -n '/^The Function Table/,/^$/p' <<<"$p" | grep -q ":[[:space:]]*$start " || fail "no unwind entry for the export at RVA $rva"
done

# The host's Lua errors unwind through Link, which no export reaches by name:
# an unwind entry must cover its first byte (a PE symbol carries no size).
start=$("$nm" -C "$dll" | sed -n 's/^\([0-9a-f]\+\) t (anonymous namespace)::Link(.*/\1/p')
[ -n "$start" ] || fail "no (anonymous namespace)::Link in the symbol table"
covered=
while read -r lo hi; do
  if (( 0x$lo <= 0x$start && 0x$start < 0x$hi )); then covered=1; fi
done < <(sed -n '/^The Function Table/,/^$/s/^[[:space:]]*[0-9a-f]\+:[[:space:]]*\([0-9a-f]\+\) \([0-9a-f]\+\) [0-9a-f]\+$/\1 \2/p' <<<"$p")
[ -n "$covered" ] || fail "no .pdata entry covers Link at 0x$start"

echo "ok: $dll imports KERNEL32.dll alone, exports $exports"
