#!/usr/bin/env bash
# Times a whole update of a build made of many tiny files (by default 20,000 files of 20 to
# 200 bytes in 100 folders, zipped by Info-ZIP), served by the reference update service on
# loopback, against `bsdtar -x` of the same archive alone. Each round installs afresh (no
# previous installation); the median of the rounds is shown.
#   launcher: tavrin-launcher-cli call start_update (check, download with SHA-256, extraction,
#             placement, executable search, record), the whole process
#   bsdtar:   bsdtar -xf build.zip -C fresh-folder
# Usage: scripts/bench-extract.sh [build-dir] [rounds] [files]   (defaults: build, 7, 20000)
# The work folder is made in $TMPDIR (default /tmp; TMPDIR=/dev/shm leaves the disk out).
# TAVRIN_BENCH_KEEP=1 keeps the work folder (its path is printed) for profiling.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
rounds="${2:-7}"
count="${3:-20000}"
bin="$build/bin"
ninja -C "$build" tavrin-update-service tavrin-launcher-cli >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-bench-extract-XXXXXX")"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  if [ "${TAVRIN_BENCH_KEEP:-0}" = 1 ]; then echo "Kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "Generating the build ($count files)..." >&2
src="$work/build/app"
mkdir -p "$src"
printf '#!/bin/sh\nexit 0\n' > "$src/tavrin_trader"
chmod 755 "$src/tavrin_trader"
/usr/bin/python3 - "$src" "$count" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
folders = max(1, count // 200)
for i in range(count - 1):
    folder = os.path.join(root, "res", "d%03d" % (i % folders))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.txt" % i), "w") as f:
        f.write(("tiny file %d " % i) * rng.randint(2, 20))
EOF
publish="$work/root/tavrin_trader/linux/stable/2.0.0"
mkdir -p "$publish"
(cd "$work/build" && zip -q -r "$publish/build.zip" app)
zip_bytes=$(stat -c %s "$publish/build.zip")
entries=$(bsdtar -tf "$publish/build.zip" | wc -l)
rm -rf "$work/build"
echo "Build: $entries entries, ZIP $((zip_bytes >> 10)) KiB" >&2

"$bin/tavrin-update-service" --root "$work/root" > "$work/service.out" 2>/dev/null &
service_pid=$!
for _ in $(seq 100); do grep -q Listening "$work/service.out" 2>/dev/null && break; sleep 0.05; done
base="$(head -1 "$work/service.out" | sed 's/^Listening on //')"

launcher_dir="$work/launcher"
mkdir -p "$launcher_dir"
cp "$bin/tavrin-launcher-cli" "$launcher_dir/"
echo '{"platform": "linux", "install_mode": "portable", "portable_subdir": "apps"}' > "$launcher_dir/launcher_config.json"

# Each round starts from nothing; the removal happens before the clock starts (on a disk
# mounted with online discard, removing 20,000 files takes many seconds of its own).
launcher_reset() { rm -rf "$launcher_dir/apps" "$work/data"; }
# Each run leaves "wall user system" seconds in $work/time.
timed() { /usr/bin/time -f '%e %U %S' -o "$work/time" "$@"; }
launcher() {
  XDG_DATA_HOME="$work/data" TR_API_BASE_URL="$base" \
    timed "$launcher_dir/tavrin-launcher-cli" call start_update > "$work/cli.out" 2> "$work/cli.err"
}
launcher_ok() {
  grep -q 'Update complete!' "$work/cli.out" ||
    { echo "launcher update failed; see $work/cli.err" >&2; tail -5 "$work/cli.err" >&2; exit 1; }
}
bsdtar_reset() { rm -rf "$work/bsdtar"; mkdir "$work/bsdtar"; }
bsdtar_x() {
  timed bsdtar -xf "$publish/build.zip" -C "$work/bsdtar"
}
bsdtar_ok() { [ -x "$work/bsdtar/app/tavrin_trader" ]; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > "$work/wall.launcher"; : > "$work/wall.bsdtar"; : > "$work/cpu.launcher"; : > "$work/cpu.bsdtar"
for r in $(seq "$rounds"); do
  for what in bsdtar launcher; do
    case $what in bsdtar) fn=bsdtar_x ;; launcher) fn=launcher ;; esac
    "${what}_reset"
    sync
    "$fn"
    "${what}_ok"
    read -r wall user sys < "$work/time"
    cpu=$(echo "$user + $sys" | bc)
    echo "$wall" >> "$work/wall.$what"
    echo "$cpu" >> "$work/cpu.$what"
    printf 'round %d %-8s %6.3f s wall %6.3f s CPU\n' "$r" "$what" "$wall" "$cpu" >&2
  done
done
installed=$(find "$launcher_dir/apps/tavrin_trader" -type f | wc -l)
m_launcher=$(median < "$work/wall.launcher")
m_bsdtar=$(median < "$work/wall.bsdtar")
c_launcher=$(median < "$work/cpu.launcher")
c_bsdtar=$(median < "$work/cpu.bsdtar")
printf '\nMedian of %d rounds (%d entries, ZIP %d KiB; %d files installed):\n' "$rounds" "$entries" \
  "$((zip_bytes >> 10))" "$installed"
printf '                         wall            CPU (user+system)\n'
printf '  bsdtar -x              %6.3f s         %6.3f s\n' "$m_bsdtar" "$c_bsdtar"
printf '  launcher start_update  %6.3f s (%.2f)  %6.3f s (%.2f)\n' "$m_launcher" \
  "$(echo "$m_launcher / $m_bsdtar" | bc -l)" "$c_launcher" "$(echo "$c_launcher / $c_bsdtar" | bc -l)"
