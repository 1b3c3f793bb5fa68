#!/usr/bin/env bash
# Publishes the demo application as a release of an update service's folder, through the
# publisher's tool (tavrin-publish: a deterministic ZIP, its manifest, placed in one step).
#   publish-demo.sh SERVICE_ROOT APP_ID CHANNEL VERSION [PLATFORM]
# The build holds APP_ID/APP_ID (the executable) and APP_ID/VERSION; the release lands in
# SERVICE_ROOT/APP_ID/PLATFORM/CHANNEL/VERSION/ as APP_ID-VERSION.zip and its manifest. A
# version must be newer than what the channel offers (tavrin-publish refuses it otherwise).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="$1" app="$2" channel="$3" version="$4" platform="${5:-linux}"
bin="${TAVRIN_BUILD_DIR:-$here/build}/bin"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$app"
cp "$bin/tavrin-demo-app" "$stage/$app/$app"
printf '%s\n' "$version" > "$stage/$app/VERSION"
"$bin/tavrin-publish" --root "$root" --app "$app" --platform "$platform" --channel "$channel" --version "$version" "$stage"
