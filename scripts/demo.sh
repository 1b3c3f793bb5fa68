#!/usr/bin/env bash
# A complete demonstration on this desktop: the reference update service on 127.0.0.1
# publishing the demo application on both channels, and the launcher pointed at it.
# Ctrl-C (or closing the launcher) stops everything this script started.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVRIN_BUILD_DIR:-$here/build}"
demo="$build/demo"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'MSG'
There is no display to show the launcher on (neither DISPLAY nor WAYLAND_DISPLAY is set).
Run it inside a virtual X server instead, for example:
    xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash scripts/run.sh
or start one yourself and point DISPLAY at it:
    Xvfb :99 -screen 0 1280x1024x24 -noreset & DISPLAY=:99 bash scripts/run.sh
MSG
  exit 1
fi

# A fresh demo folder: the launcher beside its configuration, and the service's publishing folder.
rm -rf "$demo"
mkdir -p "$demo/launcher" "$demo/service"
cp "$build/bin/tavrin-launcher" "$build/bin/libwebview.so.0.12" "$demo/launcher/"
# The demo's publisher key: the service signs every offer with it, the launcher carries its
# public half and refuses offers that it did not sign.
openssl genpkey -algorithm ed25519 -out "$demo/signing.pem" 2>/dev/null
public_key="$(openssl pkey -in "$demo/signing.pem" -pubout -outform DER | tail -c 32 | base64 -w0)"
# The service's own timestamp key: it states which release each channel offers now, and the
# launcher takes only offers a fresh statement names (no replay of an older signed offer).
timestamp_key="$("$build/bin/tavrin-update-service" --make-timestamp-key "$demo/timestamp.pem")"
cat > "$demo/launcher/launcher_config.json" <<JSON
{
  "app_id": "tavrin_courier",
  "build": "demo",
  "channel": "stable",
  "current_version": "0.0.0",
  "install_mode": "portable",
  "install_subdir": "TavrinApps",
  "launch_relative": "",
  "platform": "linux",
  "portable_subdir": "apps",
  "preferred_exe": "",
  "update_public_key": "$public_key",
  "update_timestamp_key": "$timestamp_key",
  "verify_sha256": true
}
JSON
for app in tavrin_courier tavrin_trader; do
  bash "$here/scripts/publish-demo.sh" "$demo/service" "$app" stable 1.0.0 >/dev/null
  bash "$here/scripts/publish-demo.sh" "$demo/service" "$app" beta 1.1.0 >/dev/null
done

password="$(openssl rand -hex 6)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

fifo="$demo/service.out"
TR_SERVICE_ADMIN_PASSWORD="$password" "$build/bin/tavrin-update-service" --root "$demo/service" --port 0 \
  --signing-key "$demo/signing.pem" --timestamp-key "$demo/timestamp.pem" >"$fifo" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^Listening on ' "$fifo" 2>/dev/null && break; sleep 0.1; done
url="$(sed -n 's/^Listening on //p' "$fifo" | head -n1)"
if [ -z "$url" ]; then
  echo "The update service did not start:" >&2
  cat "$fifo" >&2
  exit 1
fi

cat <<MSG
Update service: $url  (publishing folder: $demo/service)
  stable 1.0.0 and beta 1.1.0 of the demo application, offers signed with $demo/signing.pem
  beta admin password: $password
Launcher: $demo/launcher/tavrin-launcher  (log: \${XDG_DATA_HOME:-~/.local/share}/TavrinApp/launcher.log)
Press "Launch Application" to download, install and start the demo application.
Publish a newer version while it runs:
  bash scripts/publish-demo.sh "$demo/service" tavrin_courier stable 1.0.1
MSG

TR_API_BASE_URL="$url" "$demo/launcher/tavrin-launcher" &
pids+=($!)
wait "${pids[-1]}"
