#!/usr/bin/env bash
# Writes dist/tavrin-launcher_<version>_amd64.deb (or into $TAVRIN_DIST_DIR) with CPack's DEB
# generator from the build in build/ (or $TAVRIN_BUILD_DIR), after building the launcher and
# its companion there, and checks it with lintian: the script fails on any lintian error.
# Prints the package's path last.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVRIN_BUILD_DIR:-$here/build}"
dist="${TAVRIN_DIST_DIR:-$here/dist}"

bash "$here/scripts/install-deps.sh" >&2
TAVRIN_BUILD_TARGETS="tavrin-launcher tavrin-launcher-cli debian_changelog" bash "$here/scripts/build.sh" >&2

work="$build/deb-package"
rm -rf "$work"
(cd "$build" && cpack -G DEB -B "$work" >&2)
deb="$(find "$work" -maxdepth 1 -name 'tavrin-launcher_*.deb' -print -quit)"
[ -n "$deb" ] || { echo "CPack wrote no package into $work" >&2; exit 1; }
mkdir -p "$dist"
mv -f "$deb" "$dist/"
deb="$dist/$(basename "$deb")"
rm -rf "$work"

# Errors fail the script; warnings and notes are shown.
lintian --fail-on error --tag-display-limit 0 "$deb" >&2
echo "$deb"
