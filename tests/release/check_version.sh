#!/usr/bin/env bash
# One version everywhere a player or a maintainer reads one: QUILLOP_VERSION
# in the addon, the newest release in CHANGELOG.md, the name of the release
# archive (the only one in dist/), and inside that archive the addon, the
# changelog and the text "Quillop version X.Y.Z" in each module's read-only
# data.
# Without DIST, the sources alone: the addon and CHANGELOG.md (the build's
# version and the archive's name are read from the addon).
#   check_version.sh ROOT [DIST]
set -euo pipefail
root=$1 dist=${2:-}
fail() { echo "FAIL: $*"; exit 1; }

addon_version() { sed -n 's/^QUILLOP_VERSION = "\([^"]*\)".*/\1/p' "$1"; }
# The first "## [X.Y.Z]" heading; "## [Unreleased]" is no release.
changelog_version() { sed -n 's/^## \[\([0-9][0-9.]*\)\].*/\1/p' "$1" | head -n 1; }

version=$(addon_version "$root/addon/quillop/lua/autorun/quillop_init.lua")
[ -n "$version" ] || fail "no QUILLOP_VERSION line in the addon"
logged=$(changelog_version "$root/CHANGELOG.md")
[ "$logged" = "$version" ] || fail "CHANGELOG.md's newest release is ${logged:-missing}, the addon's version $version"
# One entry per release: a version's heading once.
twice=$(sed -n 's/^## \[\([0-9][0-9.]*\)\].*/\1/p' "$root/CHANGELOG.md" | sort | uniq -d | tr '\n' ' ')
[ -z "$twice" ] || fail "CHANGELOG.md has more than one entry for $twice"
if [ -z "$dist" ]; then
  echo "ok: the addon and CHANGELOG.md's newest release both say $version"
  exit 0
fi

archives=$(cd "$dist" && ls quillop-*.zip 2>/dev/null | tr '\n' ' ')
[ "$archives" = "quillop-$version.zip " ] || fail "dist/ holds ${archives:-no archive}, want quillop-$version.zip alone"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && cmake -E tar xf "$dist/quillop-$version.zip")
packed=$(addon_version "$tmp/garrysmod/addons/quillop/lua/autorun/quillop_init.lua")
[ "$packed" = "$version" ] || fail "the archive's addon says ${packed:-nothing}, want $version"
packed=$(changelog_version "$tmp/CHANGELOG.md")
[ "$packed" = "$version" ] || fail "the archive's CHANGELOG.md names ${packed:-no release} newest, want $version"

# The version string of a module is in its read-only data, not merely in
# its debug information: .rodata on Linux, .rdata on Windows.
modules=0
for m in "$tmp"/garrysmod/lua/bin/*.dll; do
  case $(basename "$m") in
    *_linux*) section=.rodata ;;
    *_win*) section=.rdata ;;
    *) fail "a module named $(basename "$m")" ;;
  esac
  objcopy -O binary --only-section="$section" "$m" "$tmp/data" || fail "cannot read $section of $(basename "$m")"
  found=$(grep -ao 'Quillop version [0-9.]*' "$tmp/data" | sort -u | tr '\n' ';' || true)
  [ "$found" = "Quillop version $version;" ] || fail "$(basename "$m") carries '${found:-no version}' in $section, want Quillop version $version"
  modules=$((modules + 1))
done
[ "$modules" -gt 0 ] || fail "no module in the archive"

echo "ok: the addon, CHANGELOG.md, the archive's name and its $modules modules all say $version"
