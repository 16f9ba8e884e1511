#!/usr/bin/env bash
# What the game loads on Windows must be a DLL for its build under its own
# name that imports from KERNEL32.dll alone, exports the two entry points
# undecorated and nothing else, runs nothing of its own at load or unload
# (no entry point, no TLS callbacks) and, in the 64-bit build, carries unwind
# data for SEH (Link's too), and carries the release's version as text in
# its read-only data. 32-bit code unwinds along the frame chain and has no
# such tables.
#   check_deliverable.sh OBJDUMP NM DLL win64|win32 VERSION
set -euo pipefail
objdump=$1
nm=$2
dll=$3
build=$4
version=$5
fail() { echo "FAIL: $*"; exit 1; }

p=$("$objdump" -p "$dll")

case $build in
  win64) format=pei-x86-64 magic='020b' ;;
  win32) format=pei-i386 magic='010b' ;;
  *) fail "usage: check_deliverable.sh OBJDUMP NM DLL win64|win32 VERSION" ;;
esac
grep -q "file format $format\$" <<<"$p" || fail "not a $format image"
grep -qE "^Magic[[:space:]]+$magic" <<<"$p" || fail "optional header magic is not $magic"
sed -n '/^Characteristics/,/^$/p' <<<"$p" | grep -x '[[:space:]]*DLL' >/dev/null || fail "not a DLL"
grep -qE '^AddressOfEntryPoint[[:space:]]+0+$' <<<"$p" || fail "has an entry point: $(grep AddressOfEntryPoint <<<"$p")"

dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$p" | tr '\n' ' ')
[ "$dlls" = "KERNEL32.dll " ] || fail "imports from: $dlls"

name=$(sed -n 's/^Name[[:space:]]\+[0-9a-f]\+ //p' <<<"$p")
[ "$name" = "gmcl_quillop_$build.dll" ] || fail "export directory name: $name"
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]\+\] //p' <<<"$p" | sort | tr '\n' ' ')
[ "$exports" = "gmod13_close gmod13_open " ] || fail "exports: $exports"

directory() { sed -n "s/^Entry $1 \([0-9a-f]*\) \([0-9a-f]*\) .*/\1 \2/p" <<<"$p"; }
[ "$(directory 9 | tr -d '0 ')" = "" ] || fail "has a TLS directory, whose callbacks run at load"

# Which release a file is, for anyone holding it: in .rdata, so stripping
# the debug information keeps it.
objcopy=${objdump%objdump}objcopy
data=$(mktemp)
trap 'rm -f "$data"' EXIT
"$objcopy" -O binary --only-section=.rdata "$dll" "$data"
found=$(grep -ao 'Quillop version [0-9.]*' "$data" | sort -u | tr '\n' ';' || true)
[ "$found" = "Quillop version $version;" ] || fail "carries '${found:-no version}' in .rdata, want Quillop version $version"

[ "$build" = win32 ] && { echo "ok: $dll is Quillop $version, imports KERNEL32.dll alone, exports $exports"; exit 0; }

[ -n "$(directory 3 | tr -d '0 ')" ] || fail "no .pdata exception directory"

# Every exported function has an unwind entry that begins at its address.
base=$(sed -n 's/^ImageBase[[:space:]]\+//p' <<<"$p")
for rva in $(sed -n 's/^[[:space:]]*\[ *[0-9]\+\] +base\[ *[0-9]\+\] \([0-9a-f]\+\) Export RVA/\1/p' <<<"$p"); do
  start=$(printf '%016x' $((0x$base + 0x$rva)))
  # grep reads all of its input: a grep -q that stops at the first match
  # would leave sed writing to a closed pipe, which pipefail takes for a failure.
  sed -n '/^The Function Table/,/^$/p' <<<"$p" | grep ":[[:space:]]*$start " >/dev/null || fail "no unwind entry for the export at RVA $rva"
done

# The host's Lua errors unwind through Link, which no export reaches by name:
# an unwind entry must cover its first byte (a PE symbol carries no size).
start=$("$nm" -C "$dll" | sed -n 's/^\([0-9a-f]\+\) t (anonymous namespace)::Link(lua_State\*)$/\1/p')
[ -n "$start" ] || fail "no (anonymous namespace)::Link in the symbol table"
covered=
while read -r lo hi; do
  if (( 0x$lo <= 0x$start && 0x$start < 0x$hi )); then covered=1; fi
done < <(sed -n '/^The Function Table/,/^$/s/^[[:space:]]*[0-9a-f]\+:[[:space:]]*\([0-9a-f]\+\) \([0-9a-f]\+\) [0-9a-f]\+$/\1 \2/p' <<<"$p")
[ -n "$covered" ] || fail "no .pdata entry covers Link at 0x$start"

echo "ok: $dll is Quillop $version, imports KERNEL32.dll alone, exports $exports"
