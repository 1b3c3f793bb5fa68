#!/usr/bin/env bash
# Launcher start-up and idle cost against a bare program on the same webview library, under
# Xvfb: process start to the page's ui_ready (medians of alternating runs, RUNS each, default
# 7), idle CPU with the browser processes, and console output from start to 60 s of idling.
# The bare program (tools/bench_startup/bare_webview.cpp) is built here against the webview
# library the launcher ships with. Figures depend on the machine and its load.
# Usage: scripts/bench-startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-7}"
bin="$build/bin"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"${CXX:-g++}" -std=c++20 -O2 -I"$here/src" "$here/tools/bench_startup/bare_webview.cpp" \
  -o "$work/bare-webview" "$bin/libwebview.so.0.12" -Wl,-rpath,"$bin"

# The launcher as installed beside its configuration, talking to a local update service.
mkdir -p "$work/launcher" "$work/service"
cp "$bin/tavrin-launcher" "$bin/libwebview.so.0.12" "$work/launcher/"
printf '{"app_id": "tavrin_courier", "platform": "linux"}' > "$work/launcher/launcher_config.json"
"$bin/tavrin-update-service" --root "$work/service" --port 0 > "$work/service.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^Listening on ' "$work/service.out" && break; sleep 0.1; done
export TR_API_BASE_URL="$(sed -n 's/^Listening on //p' "$work/service.out" | head -n1)"

display=":$((200 + RANDOM % 300))"
Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
sleep 1
export DISPLAY="$display"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
python3 "$here/tools/bench_startup/startup_bench.py" --launcher "$work/launcher/tavrin-launcher" \
  --bare "$work/bare-webview" --runs "$runs" ${TAVRIN_BENCH_IDLE:+--idle "$TAVRIN_BENCH_IDLE"}
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
