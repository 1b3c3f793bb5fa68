#!/usr/bin/env bash
# What writing large files in chunks costs: the benchmark build (about 1 GiB in about 2,000
# files) is published with chunks from several file sizes on, and without any; reports each
# ZIP's size against the one without chunks, the number of chunks and the publishing time. A
# ZIP of the same folder by bsdtar (libarchive, the same deflate level) is listed for reference.
# Usage: scripts/bench-chunks.sh [build-dir] [sizes in bytes...]
#        (defaults: build, 16 MiB 4 MiB 1 MiB 256 KiB)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/bench-build.sh
. "$here/scripts/lib/bench-build.sh"
build="${1:-$here/build}"
shift || true
sizes=("$@")
((${#sizes[@]})) || sizes=($((16 << 20)) $((4 << 20)) $((1 << 20)) $((256 << 10)))
bin="$build/bin"
ninja -C "$build" tavrin-publish >/dev/null

work="$(mktemp -d /tmp/tavrin-bench-chunks-XXXXXX)"
trap 'rm -rf "$work"' EXIT
echo "Generating the build..." >&2
make_bench_build "$work/build/app" "$work"

# One release per size, each on a channel of its own; a size beyond every file gives no chunks.
publish() {
  local channel="$1" size="$2" start end
  start=$(date +%s.%N)
  "$bin/tavrin-publish" --root "$work/root" --app bench --platform linux --channel "$channel" --version 1.0.0 \
    --chunked-from "$size" "$work/build" >/dev/null
  end=$(date +%s.%N)
  zip="$work/root/bench/linux/$channel/1.0.0/bench-1.0.0.zip"
  chunks=$(python3 -c 'import json,sys; print(sum(len(e.get("chunks",[])) for e in json.load(open(sys.argv[1]))["entries"]))' "$zip.manifest.json")
  printf '%s %s %s %.1f\n' "$size" "$(stat -c %s "$zip")" "$chunks" "$(echo "$end - $start" | bc)"
  rm -rf "$work/root/bench/linux/$channel"
}
results=("$(publish none $((1 << 40)))")
for size in "${sizes[@]}"; do results+=("$(publish "c$size" "$size")"); done
(cd "$work/build" && bsdtar --format zip -cf "$work/bsdtar.zip" app)

read -r _ plain _ _ <<<"${results[0]}"
printf '%-22s %14s %9s %8s %10s\n' "chunked from" "ZIP bytes" "vs none" "chunks" "publish s"
for line in "${results[@]}"; do
  read -r size bytes chunks seconds <<<"$line"
  label=$([ "$size" = $((1 << 40)) ] && echo "no chunks" || echo "$size bytes")
  printf '%-22s %14s %8.3f%% %8s %10s\n' "$label" "$bytes" "$(echo "($bytes - $plain) * 100 / $plain" | bc -l)" \
    "$chunks" "$seconds"
done
bsd=$(stat -c %s "$work/bsdtar.zip")
printf '%-22s %14s %8.3f%%\n' "bsdtar (reference)" "$bsd" "$(echo "($bsd - $plain) * 100 / $plain" | bc -l)"
