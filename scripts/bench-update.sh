#!/usr/bin/env bash
# Times a whole update (download with SHA-256, ZIP extraction, placement) of a build of about
# 1 GiB in about 2,000 files, served by the reference update service on loopback, against
# shell pipelines doing the same work, and reports the launcher's peak resident memory.
#   naive:   curl -o, sha256sum, unzip -q, mv
#   expert:  curl -o, openssl dgst -sha256, bsdtar -xf, mv
#   durable: the expert pipeline, then the ZIP removed and the result flushed (syncfs), which is
#            what the launcher does before it records an install
# Each round also times the floor's parts alone: the download to /dev/null, the SHA-256 of the
# ZIP from the page cache, its extraction from the page cache, and the flush of that extraction;
# with everything overlapped an update cannot beat the largest of them.
# Usage: scripts/bench-update.sh [build-dir] [rounds]   (defaults: build, 5; the median round shown,
# since on a shared machine one lucky round moves a best-of figure by a fifth)
# With TAVRIN_BENCH_WINDOWS_BIN=<Windows build>/bin (and WINEPREFIX) the Windows
# tavrin-launcher-cli.exe under Wine runs the same update as a fourth contestant.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/bench-build.sh
. "$here/scripts/lib/bench-build.sh"
build="${1:-$here/build}"
rounds="${2:-5}"
bin="$build/bin"
ninja -C "$build" tavrin-update-service tavrin-launcher-cli >/dev/null

work="$(mktemp -d /tmp/tavrin-bench-update-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "Generating the build..." >&2
src="$work/build/app"
make_bench_build "$src" "$work"
publish="$work/root/tavrin_trader/linux/stable/2.0.0"
mkdir -p "$publish"
(cd "$work/build" && zip -q -r -n .bin "$publish/build.zip" app)
zip_bytes=$(stat -c %s "$publish/build.zip")
files=$(find "$src" -type f | wc -l)
unpacked=$(du -sb "$src" | cut -f1)
rm -rf "$work/build"
echo "Build: $files files, $((unpacked >> 20)) MiB unpacked, ZIP $((zip_bytes >> 20)) MiB" >&2

serve_bench_root "$work/root" tavrin_trader
base="$(cat "$work/root.base")"
url="$base/files/tavrin_trader/linux/stable/2.0.0/build.zip"
expected="$(sha256sum "$publish/build.zip" | cut -c1-64)"
win_bin="${TAVRIN_BENCH_WINDOWS_BIN:-}"
contestants="naive expert durable launcher floor"
if [ -n "$win_bin" ]; then
  mkdir -p "$work/root/tavrin_trader/win/stable/2.0.0"
  ln "$publish/build.zip" "$work/root/tavrin_trader/win/stable/2.0.0/build.zip"
  win_dir="$work/launcher-win"
  mkdir -p "$win_dir"
  cp "$win_bin/tavrin-launcher-cli.exe" "$win_dir/"
  echo '{"platform": "win", "install_mode": "portable", "portable_subdir": "apps"}' > "$win_dir/launcher_config.json"
  contestants="$contestants windows"
fi
windows() {
  (cd "$win_dir" && TR_API_BASE_URL="$base" WINEDEBUG=-all /usr/lib/wine/wine64 ./tavrin-launcher-cli.exe call start_update \
    > "$work/win.out" 2> "$work/win.err")
  grep -q 'Update complete!' "$work/win.out" || { echo "Windows launcher update failed" >&2; tail -5 "$work/win.err" >&2; exit 1; }
}

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }

# Both scripts end like the launcher: a fresh directory holding the build.
naive() {
  local d="$work/naive" t="$work/naive.tmp"
  mkdir -p "$d" "$t/x"
  curl -s -o "$t/build.zip" "$url"
  [ "$(sha256sum "$t/build.zip" | cut -c1-64)" = "$expected" ]
  unzip -q "$t/build.zip" -d "$t/x"
  mv "$t/x/"* "$d/"
  rm -rf "$t"
}
expert_into() {  # expert_into DIR
  local d="$1" t="$1.tmp"
  mkdir -p "$d" "$t/x"
  curl -s -o "$t/build.zip" "$url"
  [ "$(openssl dgst -sha256 -r "$t/build.zip" | cut -c1-64)" = "$expected" ]
  bsdtar -xf "$t/build.zip" -C "$t/x"
  mv "$t/x/"* "$d/"
  rm -rf "$t"
}
expert() { expert_into "$work/expert"; }
durable() {
  expert_into "$work/durable"
  sync -f "$work/durable"
}
# The floor's parts, each alone, recorded as contestants of their own.
timed() {  # timed NAME COMMAND...
  local t0 t1
  t0=$(now); "${@:2}"; t1=$(now)
  times[$1]="${times[$1]:-} $(elapsed "$t0" "$t1")"
}
floor() {
  local x="$work/floor"
  mkdir -p "$x"
  timed download curl -s -o /dev/null "$url"
  timed hash openssl dgst -sha256 -r "$publish/build.zip" >/dev/null
  timed extract bsdtar -xf "$publish/build.zip" -C "$x"
  timed flush sync -f "$x"
}
launcher_dir="$work/launcher"
mkdir -p "$launcher_dir"
cp "$bin/tavrin-launcher-cli" "$launcher_dir/"
echo '{"platform": "linux", "install_mode": "portable", "portable_subdir": "apps"}' > "$launcher_dir/launcher_config.json"
run_cli() {
  XDG_DATA_HOME="$work/data" TR_API_BASE_URL="$base" /usr/bin/time -f '%M %U %S' -o "$work/rss" \
    "$launcher_dir/tavrin-launcher-cli" call "$1" > "$work/cli.out" 2> "$work/cli.err"
}
launcher() {
  run_cli start_update
  grep -q 'Update complete!' "$work/cli.out" || { echo "launcher update failed; see $work/cli.err" >&2; tail -5 "$work/cli.err" >&2; exit 1; }
}

peak_kib=0
declare -A times
for r in $(seq "$rounds"); do
  # The order turns every round: whoever runs right after the others' gigabytes were written
  # meets a busier disk. On a virtual machine that reports free memory to its host, memory also
  # costs more the longer it lay free: 1 GiB written into the page cache took 1.85 s of system
  # time on memory freed 5 s before and 0.20 s on memory freed just before, so each contestant's
  # figure depends on how much memory the one before it freed, and when.
  order=$(tr ' ' '\n' <<<"$contestants" | awk -v r="$r" '{a[NR]=$0} END {for (i = 0; i < NR; i++) print a[(i + r - 1) % NR + 1]}')
  for what in $order; do
    # Each starts from nothing installed; removing the last round's 1 GiB is not timed.
    rm -rf "$work/naive" "$work/naive.tmp" "$work/expert" "$work/expert.tmp" "$work/durable" "$work/durable.tmp" \
      "$work/floor" "$launcher_dir/apps" "${win_dir:-$work/none}/apps"
    sync
    # The ZIP as the service sends it: in the page cache, as after its first download.
    cat "$publish/build.zip" >/dev/null
    t0=$(now); "$what"; t1=$(now)
    s=$(elapsed "$t0" "$t1")
    printf 'round %d %-8s %6.2f s' "$r" "$what" "$s" >&2
    # How long the launcher's own flush waited, from its log.
    if [ "$what" = launcher ]; then
      read -r kib user sys < "$work/rss"
      ((kib > peak_kib)) && peak_kib=$kib
      cpu=$(echo "$user + $sys" | bc)
      times[cpu]="${times[cpu]:-} $cpu"
      printf '   (%s; CPU %.2f s)' "$(grep -o 'flushed to disk in [0-9]* ms' "$work/data/TavrinApp/launcher.log" | tail -1)" \
        "$cpu" >&2
    fi
    printf '\n' >&2
    [ "$what" = floor ] || times[$what]="${times[$what]:-} $s"
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
median_naive=$(median "${times[naive]}")
median_expert=$(median "${times[expert]}")
median_launcher=$(median "${times[launcher]}")
median_durable=$(median "${times[durable]}")
floor_largest=0
for part in download hash extract flush; do
  m=$(median "${times[$part]}")
  declare "median_$part=$m"
  if (($(echo "$m > $floor_largest" | bc -l))); then floor_largest=$m; fi
done
[ -n "$win_bin" ] && median_windows=$(median "${times[windows]}")
# Idle: the same process answering a call that does no update.
run_cli get_system_info
read -r idle_kib _ < "$work/rss"
median_cpu=$(median "${times[cpu]}")
cores=$(nproc)

printf '\nMedian of %d rounds (%d files, %d MiB unpacked, ZIP %d MiB):\n' "$rounds" "$files" "$((unpacked >> 20))" "$((zip_bytes >> 20))"
printf '  naive script   %6.2f s\n' "$median_naive"
printf '  expert script  %6.2f s\n' "$median_expert"
printf '  durable script %6.2f s\n' "$median_durable"
printf '  launcher       %6.2f s   (%.2f of naive, %.2f of expert, %.2f of durable)\n' "$median_launcher" \
  "$(echo "$median_launcher / $median_naive" | bc -l)" "$(echo "$median_launcher / $median_expert" | bc -l)" \
  "$(echo "$median_launcher / $median_durable" | bc -l)"
printf '  floor, each part alone: download %.2f s, hash %.2f s, extraction %.2f s, flush %.2f s\n' \
  "$median_download" "$median_hash" "$median_extract" "$median_flush"
printf '  launcher / largest part of the floor: %.2f\n' "$(echo "$median_launcher / $floor_largest" | bc -l)"
# The launcher's own processor time (user and system, the service's sending not included) spread
# over every core is a bound no overlap can beat: when it exceeds the floor, the CPU is the limit.
printf '  launcher CPU %.2f s (user and system): at least %.2f s on %d cores\n' "$median_cpu" \
  "$(echo "$median_cpu / $cores" | bc -l)" "$cores"
printf '  launcher peak RSS %d MiB during the update, %d MiB idle (+%d MiB)\n' \
  $((peak_kib >> 10)) $((idle_kib >> 10)) $(((peak_kib - idle_kib) >> 10))
if [ -n "$win_bin" ]; then
  printf '  Windows CLI under Wine %6.2f s   (%.2f of the Linux launcher)\n' "$median_windows" \
    "$(echo "$median_windows / $median_launcher" | bc -l)"
fi
