#!/usr/bin/env bash
# Launcher figures under Xvfb, each the median of RUNS runs (default 5):
#   - start-up: process start to the page's ui_ready call, and resident memory when idle
#   - launch: pressing "Launch Application" to the demo application's window, for a build of
#     about 100 MiB served by the reference service on loopback
# Usage: scripts/bench-launcher.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-5}"
bin="$build/bin"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  pkill -f "$work/launcher/apps/" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=":$((200 + RANDOM % 300))"
Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
sleep 1
export DISPLAY="$display" WAYLAND_DISPLAY=
now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# The demo build with ~100 MiB of incompressible data beside the program.
stage="$work/stage/tavrin_courier"
mkdir -p "$stage" "$work/service/tavrin_courier/linux/stable/1.0.0"
cp "$bin/tavrin-demo-app" "$stage/tavrin_courier"
echo 1.0.0 > "$stage/VERSION"
head -c $((100 * 1024 * 1024)) /dev/urandom > "$stage/assets.bin"
(cd "$work/stage" && bsdtar --format zip -cf "$work/service/tavrin_courier/linux/stable/1.0.0/build.zip" tavrin_courier)
"$bin/tavrin-update-service" --root "$work/service" --port 0 > "$work/service.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^Listening on ' "$work/service.out" && break; sleep 0.1; done
url="$(sed -n 's/^Listening on //p' "$work/service.out" | head -n1)"

mkdir -p "$work/launcher"
cp "$bin/tavrin-launcher" "$bin/libwebview.so.0.12" "$work/launcher/"
printf '{"app_id": "tavrin_courier", "platform": "linux"}' > "$work/launcher/launcher_config.json"

startup=() rss=() launch=()
for run in $(seq "$runs"); do
  rm -rf "$work/launcher/apps" "$work/data"
  out="$work/launcher-$run.out"
  start=$(now_ms)
  XDG_DATA_HOME="$work/data" TAVRIN_LOG_LEVEL=debug TR_API_BASE_URL="$url" "$work/launcher/tavrin-launcher" > "$out" 2>&1 &
  pid=$!
  until grep -q 'Calling method: ui_ready' "$out"; do sleep 0.005; done
  startup+=($(( $(now_ms) - start )))
  sleep 3
  rss+=($(awk '/VmRSS/ {print $2}' "/proc/$pid/status"))
  wid="$(xdotool search --name '^Tavrin Launcher$' | head -n1)"
  # "Launch Application" on the 900x900 page.
  xdotool mousemove --window "$wid" 590 583
  sleep 0.2
  pressed=$(now_ms)
  xdotool click 1
  xdotool search --sync --name '^Tavrin Demo App 1.0.0$' >/dev/null
  launch+=($(( $(now_ms) - pressed )))
  pkill -f "$work/launcher/apps/" || true
  kill "$pid"; wait "$pid" 2>/dev/null || true
done

echo "runs: $runs"
echo "start-up to ui_ready (ms), median: $(printf '%s\n' "${startup[@]}" | median)   all: ${startup[*]}"
echo "idle resident memory (MiB), median: $(printf '%s\n' "${rss[@]}" | median | awk '{printf "%.1f", $1/1024}')"
echo "Launch pressed to demo window, 100 MiB build (ms), median: $(printf '%s\n' "${launch[@]}" | median)   all: ${launch[*]}"
