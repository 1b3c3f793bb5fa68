#!/usr/bin/env bash
# Publishes this build's launcher as a release of the launcher itself (app "tavrin_launcher") in
# an update service's folder, through the publisher's tool, for the launcher's own update.
#   publish-launcher.sh SERVICE_ROOT VERSION [CHANNEL] [PLATFORM]
# The build holds the launcher's program files (the window, the companion, the webview library)
# and tavrin-launcher.version, which names VERSION: the version the launcher reports once it runs
# from these files. Extra tavrin-publish options (e.g. --signing-key KEY.pem) may follow in
# TAVRIN_PUBLISH_OPTIONS.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="$1" version="$2" channel="${3:-stable}" platform="${4:-linux}"
bin="${TAVRIN_BUILD_DIR:-$here/build}/bin"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
# The programs stripped of their debugging information (a thirtieth of their size), and the
# library as they load it (by its soname, a file); the build folder's libwebview.so link is for
# linking only. A release without links is also one a delta update can fetch.
for program in tavrin-launcher tavrin-launcher-cli; do strip -o "$stage/$program" "$bin/$program"; done
find "$bin" -maxdepth 1 -name 'libwebview.so.*' -type f -exec cp {} "$stage/" \;
printf '%s\n' "$version" > "$stage/tavrin-launcher.version"
read -r -a extra <<<"${TAVRIN_PUBLISH_OPTIONS:-}"
"$bin/tavrin-publish" --root "$root" --app tavrin_launcher --platform "$platform" --channel "$channel" \
  --version "$version" ${extra[@]+"${extra[@]}"} "$stage"
