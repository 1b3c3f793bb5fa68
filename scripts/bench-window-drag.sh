#!/usr/bin/env bash
# Bridge responsiveness while the launcher's window is dragged, under Xvfb with openbox:
#   - move_window and get_window_rect round trips at the page's manual-drag pace (every 5 ms)
#   - how long begin_drag takes while the primary button is held on the title bar
#   - get_window_rect round trips while the window manager drags the window
# Each figure is the median over RUNS runs (default 3).
# Usage: scripts/bench-window-drag.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-3}"
bin="$build/bin"
[ -x "$bin/tavrin-launcher-drag-probe" ] || cmake --build "$build" --target tavrin-launcher-drag-probe >/dev/null
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=":$((200 + RANDOM % 300))"
Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
sleep 1
export DISPLAY="$display" WAYLAND_DISPLAY=
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

declare -A figures
keys="move_p50_ms move_p99_ms rect_p99_ms begin_drag_ms during_drag_p99_ms rect_saw_move moves"
for run in $(seq "$runs"); do
  out="$work/run-$run.out"
  XDG_DATA_HOME="$work/data" TAVRIN_LOG_LEVEL=debug TR_API_BASE_URL="http://127.0.0.1:9" "$bin/tavrin-launcher-drag-probe" > "$out" 2>&1 &
  pid=$!
  until grep -q 'Calling method: ui_ready' "$out"; do sleep 0.01; done
  # The page measures moves for 3 s; hold the button on the window from then on, so that
  # begin_drag meets a pressed button, and let it go 2 s later.
  sleep 2.5
  wid="$(xdotool search --name '^probe$|^Tavrin Launcher$' | head -n1)"
  xdotool mousemove --window "$wid" 200 20 mousedown 1
  sleep 0.2
  xdotool mousemove_relative 30 10
  sleep 2
  xdotool mouseup 1
  wait "$pid" || true
  report="$(sed -n 's/^Request string: //p' "$out" | grep '"probe_report"' | head -n1)"
  for key in $keys; do
    value="$(printf '%s' "$report" | python3 -c "import json,sys; print(json.load(sys.stdin)['params'].get('$key'))")"
    figures[$key]+="$value "
  done
  echo "run $run: $(printf '%s' "$report" | python3 -c "import json,sys; p=json.load(sys.stdin)['params']; print({k: p.get(k) for k in p})")"
done
echo "medians over $runs runs:"
for key in $keys; do
  printf '  %-20s %s\n' "$key" "$(printf '%s\n' ${figures[$key]} | median)"
done
