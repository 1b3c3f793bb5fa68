#!/usr/bin/env bash
# Publishes the demo application as a ZIP build into an update service's folder.
#   publish-demo.sh SERVICE_ROOT APP_ID CHANNEL VERSION [PLATFORM]
# Layout: SERVICE_ROOT/APP_ID/PLATFORM/CHANNEL/VERSION/APP_ID-VERSION.zip, holding
# APP_ID/APP_ID (the executable) and APP_ID/VERSION.
# The reference update service makes the build's manifest (for delta updates) itself. For a
# static web server, write it beside the build and state its digest in the static check reply:
#   tavrin-update-service --write-manifest BUILD.zip BUILD.zip.manifest.json
#   "manifest_url": "<build url>.manifest.json",
#   "manifest_sha256": "<first 64 characters of: sha256sum BUILD.zip.manifest.json>"
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="$1" app="$2" channel="$3" version="$4" platform="${5:-linux}"
# The archive is written from inside the staging folder: a relative root must not follow it there.
case "$root" in /*) ;; *) root="$PWD/$root" ;; esac
bin="${TAVRIN_BUILD_DIR:-$here/build}/bin"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$app"
cp "$bin/tavrin-demo-app" "$stage/$app/$app"
printf '%s\n' "$version" > "$stage/$app/VERSION"
dest="$root/$app/$platform/$channel/$version"
mkdir -p "$dest"
rm -f "$dest"/*.zip
(cd "$stage" && bsdtar --format zip -cf "$dest/$app-$version.zip" "$app")
echo "Published $app $version on $channel: $dest/$app-$version.zip"
