#!/usr/bin/env bash
# What a stopped update costs: the bytes fetched, against the archive's size, when the launcher
# installs a build from nothing
#   whole: in one run;
#   kill:  killed (SIGKILL) once half the build is unpacked, then run again;
#   drop:  every connection dropped at 90 % unpacked, the run going on;
# and a repair of one damaged file of the installed build, against that entry's bytes. Two
# builds: the benchmark build (about 1 GiB in 2,000 files) and one 600 MB stored file. nginx
# serves them as static files (archive, manifest, check reply) at RATE per connection, through a
# proxy (scripts/lib/counting_proxy.py) that counts the bytes sent and drops the connections.
# Usage: scripts/bench-resume.sh [build-dir] [rate]   (defaults: build, 300m)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/bench-build.sh
. "$here/scripts/lib/bench-build.sh"
build="${1:-$here/build}"
rate="${2:-300m}"
bin="$build/bin"
ninja -C "$build" tavrin-update-service tavrin-launcher-cli >/dev/null

work="$(mktemp -d /tmp/tavrin-bench-resume-XXXXXX)"
nginx_pid=""
proxy_pid=""
cleanup() {
  for pid in $nginx_pid $proxy_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

site="$work/site"
mkdir -p "$site/updates" "$work/nginx"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<EOF
$( [ "$(id -u)" = 0 ] && echo "user root;")
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root "$site"; limit_rate $rate; }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
python3 "$here/scripts/lib/counting_proxy.py" "$port" "$work/count" > "$work/proxy.port" &
proxy_pid=$!
for _ in $(seq 100); do [ -s "$work/proxy.port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$work/proxy.port")"

# publish NAME FOLDER: the folder (holding app/) as the archive NAME.zip, its manifest and the
# check reply that offers it.
publish() {
  local zip="$site/$1.zip" sha manifest_sha
  (cd "$2" && zip -q -r -n .bin "$zip" app)
  "$bin/tavrin-update-service" --write-manifest "$zip" "$zip.manifest.json" >/dev/null
  sha=$(sha256sum "$zip" | cut -c1-64)
  manifest_sha=$(sha256sum "$zip.manifest.json" | cut -c1-64)
  printf '{"update_available": true, "version": "1.0.0", "url": "/%s.zip", "size": %d, "sha256": "%s", "manifest_url": "/%s.zip.manifest.json", "manifest_sha256": "%s"}' \
    "$1" "$(stat -c %s "$zip")" "$sha" "$1" "$manifest_sha" > "$site/updates/check"
}

launcher="$work/launcher"
mkdir -p "$launcher"
cp "$bin/tavrin-launcher-cli" "$launcher/"
echo '{"platform": "linux", "install_mode": "portable", "portable_subdir": "apps"}' > "$launcher/launcher_config.json"
cli() { XDG_DATA_HOME="$work/data" TR_API_BASE_URL="$base" "$launcher/tavrin-launcher-cli" call "$@" > "$work/cli.out" 2> "$work/cli.err"; }
# The bytes the proxy sent since the last call.
counted() {
  rm -f "$work/count"
  kill -USR2 "$proxy_pid"
  for _ in $(seq 100); do [ -s "$work/count" ] && break; sleep 0.02; done
  cat "$work/count"
}
staged_bytes() { du -sb "$launcher/apps/tavrin_trader.tmp_unpack" 2>/dev/null | cut -f1 || echo 0; }

# run_stopped HOW AT: one install from nothing, stopped (kill or drop) once AT percent of the
# unpacked build is staged; prints the bytes served over the archive's size.
run_stopped() {
  local how="$1" at="$2" name="$3" unpacked="$4" pid
  rm -rf "$launcher/apps" "$work/data"
  counted >/dev/null
  if [ "$how" = whole ]; then
    cli start_update
  else
    XDG_DATA_HOME="$work/data" TR_API_BASE_URL="$base" "$launcher/tavrin-launcher-cli" call start_update \
      > "$work/cli.out" 2> "$work/cli.err" &
    pid=$!
    until [ "$(staged_bytes)" -ge $((unpacked * at / 100)) ]; do sleep 0.02; done
    if [ "$how" = kill ]; then
      kill -9 "$pid"; wait "$pid" 2>/dev/null || true
      cli start_update
    else
      kill -USR1 "$proxy_pid"
      wait "$pid"
    fi
  fi
  grep -q 'Update complete!' "$work/cli.out" || { echo "the update failed ($how); see $work/cli.err" >&2; exit 1; }
  echo "scale=3; $(counted) / $(stat -c %s "$site/$name.zip")" | bc
}

report() {  # report NAME FOLDER DAMAGED_FILE
  local name="$1" unpacked entry_len before after
  publish "$name" "$2"
  unpacked=$(du -sb "$2/app" | cut -f1)
  printf '%-10s whole %s   kill at 50%% %s   drop at 90%% %s   (bytes served / archive)\n' "$name" \
    "$(run_stopped whole 0 "$name" "$unpacked")" "$(run_stopped kill 50 "$name" "$unpacked")" \
    "$(run_stopped drop 90 "$name" "$unpacked")"
  # A repair of one damaged file: the bytes served against that entry's bytes in the archive.
  counted >/dev/null
  printf 'damaged' | dd of="$launcher/apps/tavrin_trader/$3" bs=1 seek=1000 conv=notrunc status=none
  cli repair_installation
  entry_len=$(python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); print(next(e["length"] for e in m["entries"] if e["path"] == sys.argv[2]))' \
    "$site/$name.zip.manifest.json" "$3")
  printf '%-10s repair of %s: %d bytes served for an entry of %d bytes (piece %d)\n' "$name" "$3" "$(counted)" \
    "$entry_len" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["piece_size"])' "$site/$name.zip.manifest.json")"
}

echo "Generating the builds..." >&2
make_bench_build "$work/many/app" "$work"
report many "$work/many" app/data/large3.bin
rm -rf "$work/many" "$site/many.zip"
mkdir -p "$work/one/app/bin"
printf '#!/bin/sh\nexit 0\n' > "$work/one/app/bin/tavrin_trader"
chmod 755 "$work/one/app/bin/tavrin_trader"
head -c 600000000 /dev/urandom > "$work/one/app/data.bin"
report one "$work/one" app/data.bin
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs); load: $(cut -d' ' -f1-3 /proc/loadavg)"
