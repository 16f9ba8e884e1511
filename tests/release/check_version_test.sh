#!/usr/bin/env bash
# check_version.sh on the sources alone, on small trees: the addon's
# version and the changelog's newest release must agree, once each.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
# (what the row shows, the addon's version, the changelog's headings, pass?)
row() {
  local what=$1 version=$2 headings=$3 want=$4 tree=$tmp/$RANDOM
  mkdir -p "$tree/addon/quillop/lua/autorun"
  printf '%s\nQUILLOP_VERSION = "%s"\n' "-- the addon" "$version" >"$tree/addon/quillop/lua/autorun/quillop_init.lua"
  printf '# Changelog\n\n%b' "$headings" >"$tree/CHANGELOG.md"
  if out=$(bash "$here/check_version.sh" "$tree" 2>&1); then got=pass; else got=fail; fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: check_version.sh said $got, want $want: $out"
    failed=1
  fi
}
row "the same version" 1.2.0 '## [1.2.0] - 2026-12-18\n\n## [1.1.0] - 2026-12-17\n' pass
row "unreleased work above the release" 1.2.0 '## [Unreleased]\n\n## [1.2.0] - 2026-12-18\n' pass
row "a bump with no changelog entry" 1.2.0 '## [Unreleased]\n\n## [1.1.0] - 2026-12-17\n' fail
row "a changelog ahead of the addon" 1.1.0 '## [1.2.0] - 2026-12-18\n\n## [1.1.0] - 2026-12-17\n' fail
row "one release in two entries" 1.2.0 '## [1.2.0] - 2026-12-18\n\n## [1.2.0] - 2026-12-17\n' fail
row "no release at all" 1.2.0 '## [Unreleased]\n' fail
row "no version in the addon" '' '## [1.2.0] - 2026-12-18\n' fail
[ $failed = 0 ] && echo "ok: check_version.sh tells agreeing versions from the rest"
exit $failed
