#!/usr/bin/env bash
# The release archive is the same bytes whenever the same files are packed:
# packs dist/'s modules and the tree again, in another time zone and under
# another umask, with the time `make dist` gave its entries, and compares.
# And no module names the folder it was built in (the debug information
# names the sources relative to the checkout), nor carries a link time.
#   check_reproducible.sh ROOT ARCHIVE
set -euo pipefail
root=$1 archive=$2
fail() { echo "FAIL: $*"; exit 1; }

[ -f "$archive" ] || fail "no $archive: run make dist"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

epoch=$(/usr/bin/python3 -c 'import sys, zipfile, calendar
print(calendar.timegm(zipfile.ZipFile(sys.argv[1]).infolist()[0].date_time + (0, 0, 0)))' "$archive")
(umask 077 && TZ=Pacific/Kiritimati SOURCE_DATE_EPOCH=$epoch \
  cmake -DQUILLOP_ARCHIVE="$tmp/again.zip" -P "$root/cmake/release.cmake" >/dev/null)
cmp "$archive" "$tmp/again.zip" \
  || fail "packing the same files again gives other bytes (or dist/ or the addon changed since make dist: run it again)"

(cd "$tmp" && cmake -E tar xf "$archive")
modules=0
for m in "$tmp"/garrysmod/lua/bin/*.dll; do
  name=$(basename "$m")
  if grep -qaF "$root" "$m"; then
    fail "$name names the folder it was built in: $(strings -a "$m" | grep -F "$root" | head -n 3 | tr '\n' ' ')"
  fi
  case $name in
    *_win*)
      # The file header's stamp and the export directory's, both zero.
      stamps=$(objdump -p "$m" | grep -E '^Time/Date') || fail "objdump shows no time stamp of $name"
      other=$(grep -vE '^Time/Date[[:space:]]+Thu Jan  1 00:00:00 1970$|^Time/Date stamp[[:space:]]+0$' <<<"$stamps" || true)
      [ -z "$other" ] || fail "$name carries a link time: $other" ;;
  esac
  modules=$((modules + 1))
done
[ "$modules" -gt 0 ] || fail "no module in the archive"
echo "ok: $(basename "$archive") packed again is the same bytes; its $modules modules name no build folder"
