#!/usr/bin/env bash
# The launcher's own update, in rounds (default 5), medians reported:
#   - full: launcher 1.0.0 stages 1.0.1 (this build's programs, stripped, and webview library), bytes
#     transferred and time; then the companion swaps it in and the new companion answers;
#   - delta: 1.0.1 stages 1.0.2, whose companion changed and nothing else;
#   - window: under Xvfb, 1.0.2 running with 1.0.3 staged, "Restart now" pressed to the new
#     launcher's page reaching ui_ready (its log line "Launcher updated from ..."), and the
#     longest time without any launcher window until the old one has ended.
# Usage: scripts/bench-self-update.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
rounds="${2:-5}"
bin="$build/bin"
# shellcheck source=lib/bench-build.sh
. "$here/scripts/lib/bench-build.sh"
ninja -C "$build" tavrin-launcher tavrin-launcher-cli tavrin-update-service tavrin-publish >/dev/null

work="$(mktemp -d /tmp/tavrin-bench-self-update-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pkill -f "$work/launcher/tavrin-launcher" 2>/dev/null || true
  [ -n "${TAVRIN_KEEP_BENCH:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

# Launcher releases, as scripts/publish-launcher.sh makes them (stripped programs): 1.0.1 is this
# build; 1.0.2 and 1.0.3 change the companion (a few bytes appended, as a fix of its own would
# change it) and keep the window program and the library. (A release that changes both
# programs changes most of the build, and a delta then fetches it whole.)
release() {  # release ROOT VERSION CHANGED(0|1)
  local stage="$work/stage-$2"
  rm -rf "$stage"
  mkdir -p "$stage"
  for p in tavrin-launcher tavrin-launcher-cli; do strip -o "$stage/$p" "$bin/$p"; done
  cp "$bin/libwebview.so.0.12" "$stage/"
  [ "$3" = 1 ] && head -c 4096 /dev/urandom >>"$stage/tavrin-launcher-cli"
  printf '%s\n' "$2" >"$stage/tavrin-launcher.version"
  "$bin/tavrin-publish" --root "$1" --app tavrin_launcher --platform linux --channel stable --version "$2" \
    "$stage" >/dev/null
}
release "$work/one" 1.0.1 0
release "$work/two" 1.0.1 0
release "$work/two" 1.0.2 1
release "$work/three" 1.0.3 1

serve_bench_root "$work/one" tavrin_launcher
serve_bench_root "$work/two" tavrin_launcher
serve_bench_root "$work/three" tavrin_launcher
base1="$(cat "$work/one.base")"
base2="$(cat "$work/two.base")"
base3="$(cat "$work/three.base")"

launcher="$work/launcher"
log="$work/data/TavrinApp/launcher.log"
fresh_launcher() {
  rm -rf "$launcher" "$work/data"
  mkdir -p "$launcher"
  cp "$bin/tavrin-launcher" "$bin/tavrin-launcher-cli" "$bin/libwebview.so.0.12" "$launcher/"
  echo 1.0.0 >"$launcher/tavrin-launcher.version"
  echo '{"app_id": "tavrin_courier", "platform": "linux", "install_mode": "portable", "portable_subdir": "apps"}' \
    >"$launcher/launcher_config.json"
}
cli() {  # cli BASE METHOD [PARAMS] -> its reply's first line
  XDG_DATA_HOME="$work/data" TR_API_BASE_URL="$1" "$launcher/tavrin-launcher-cli" call "${@:2}" 2>/dev/null | head -1
}
expect() {  # expect REPLY STATE
  grep -q "\"state\":\"$2\"" <<<"$1" || { echo "expected $2, got: $1" >&2; tail -5 "$log" >&2; exit 1; }
}
now() { date +%s.%N; }
ms_since() { echo "($(now) - $1) * 1000" | bc | cut -d. -f1; }
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

declare -A times bytes
for r in $(seq "$rounds"); do
  fresh_launcher
  sync
  t0=$(now); expect "$(cli "$base1" check_launcher_update '{"wait": true}')" staged; times[full]+=" $(ms_since "$t0")"
  bytes[full]=$(sed -n 's/.*Downloaded [0-9]* bytes (\([0-9]*\) transferred.*/\1/p' "$log" | tail -1)
  t0=$(now); expect "$(cli "$base1" apply_launcher_update)" applied; times[apply]+=" $(ms_since "$t0")"
  : >"$log"
  sync
  t0=$(now); expect "$(cli "$base2" check_launcher_update '{"wait": true}')" staged; times[delta]+=" $(ms_since "$t0")"
  bytes[delta]=$(sed -n 's/.*delta: [0-9]* of [0-9]* files, \([0-9]*\) of .*/\1/p' "$log" | tail -1)
  expect "$(cli "$base2" apply_launcher_update)" applied
  printf 'round %d: full %s ms %s bytes, delta %s ms %s bytes, companion swap+start %s ms\n' "$r" \
    "${times[full]##* }" "${bytes[full]}" "${times[delta]##* }" "${bytes[delta]}" "${times[apply]##* }" >&2
done

# The window: 1.0.2 runs and stages 1.0.3 by itself; Restart now at the notice's button.
display=":$((200 + RANDOM % 300))"
Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
sleep 1
export DISPLAY="$display" WAYLAND_DISPLAY=
for r in $(seq "$rounds"); do
  fresh_launcher
  echo 1.0.2 >"$launcher/tavrin-launcher.version"
  XDG_DATA_HOME="$work/data" TR_API_BASE_URL="$base3" "$launcher/tavrin-launcher" >/dev/null 2>&1 &
  old=$!
  until grep -q 'Launcher update 1.0.3 is staged' "$log" 2>/dev/null &&
    wid="$(xdotool search --onlyvisible --name '^Tavrin Launcher$' 2>/dev/null | head -n1)" && [ -n "$wid" ]; do
    sleep 0.05
  done
  sleep 1
  # A click the page was not ready for is given again after five seconds (timed from the last).
  # Meanwhile, and until the old launcher has ended, the windows are sampled (as fast as xdotool
  # answers) for the longest stretch without any launcher window.
  gap=0 since="" restarted=""
  sample_windows() {
    if [ -z "$(xdotool search --onlyvisible --name '^Tavrin Launcher$' 2>/dev/null)" ]; then
      [ -n "$since" ] || since=$(now)
      local without; without=$(ms_since "$since")
      [ "$without" -gt "$gap" ] && gap=$without
    else
      since=""
    fi
    return 0
  }
  for attempt in 1 2 3 4; do
    xdotool mousemove --window "$wid" 824 856
    sleep 0.2
    t0=$(now)
    xdotool click 1
    while [ "$(ms_since "$t0")" -lt 5000 ]; do
      sample_windows
      if grep -q 'Launcher updated from 1.0.2 to 1.0.3' "$log"; then restarted=$(ms_since "$t0"); break 2; fi
    done
    echo "round $r: the click $attempt did not restart the launcher" >&2
  done
  [ -n "$restarted" ] || { echo "no restart; see $log" >&2; exit 1; }
  times[restart]+=" $restarted"
  while kill -0 "$old" 2>/dev/null && [ "$(ms_since "$t0")" -lt 60000 ]; do sample_windows; done
  sample_windows
  times[gap]+=" $gap"
  printf 'round %d: Restart now to the new page'"'"'s ui_ready %s ms; longest time without a window %s ms\n' \
    "$r" "$restarted" "$gap" >&2
  wait "$old" 2>/dev/null || true
  pkill -f "$launcher/tavrin-launcher" || true
  sleep 0.5
done

printf '\nMedians of %d rounds (load average %s):\n' "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  full:  staged in %s ms, %s bytes transferred; companion swap + first start %s ms\n' \
  "$(median "${times[full]}")" "${bytes[full]}" "$(median "${times[apply]}")"
printf '  delta: staged in %s ms, %s bytes transferred\n' "$(median "${times[delta]}")" "${bytes[delta]}"
printf '  window: Restart now to the new page'"'"'s ui_ready %s ms; longest time without a window %s ms\n' \
  "$(median "${times[restart]}")" "$(median "${times[gap]}")"
