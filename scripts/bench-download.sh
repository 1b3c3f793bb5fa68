#!/usr/bin/env bash
# Times HttpClient::downloadFile (with its SHA-256) against `curl -o` for the same file from the
# reference update service on loopback, and reports the downloader's peak resident memory.
# Usage: scripts/bench-download.sh [build-dir] [size-MiB]   (defaults: build, 1024)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
size_mib="${2:-1024}"
bin="$build/bin"
ninja -C "$build" tavrin-update-service tavrin-bench-download >/dev/null

work="$(mktemp -d /tmp/tavrin-bench-XXXXXX)"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root/bench/linux/stable/1.0" "$work/out"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/root/bench/linux/stable/1.0/build.bin"
expected="$(sha256sum "$work/root/bench/linux/stable/1.0/build.bin" | cut -c1-64)"

"$bin/tavrin-update-service" --root "$work/root" > "$work/service.out" 2>/dev/null &
service_pid=$!
for _ in $(seq 100); do grep -q Listening "$work/service.out" 2>/dev/null && break; sleep 0.05; done
url="$(head -1 "$work/service.out" | sed 's/^Listening on //')/files/bench/linux/stable/1.0/build.bin"

time_curl() {
  rm -f "$work/out/curl.bin"
  local start end
  start=$(date +%s.%N)
  curl -s -o "$work/out/curl.bin" "$url"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
time_client() {
  rm -f "$work/out/client.bin"
  "$bin/tavrin-bench-download" "$url" "$work/out/client.bin" | grep '^seconds='
}

# Warm the page cache with one run of each, then alternate three timed runs.
time_curl >/dev/null
time_client >/dev/null
echo "file: ${size_mib} MiB, loopback, $(nproc) cores"
curl_times=(); client_times=()
for run in 1 2 3; do
  c=$(time_curl); curl_times+=("$c")
  line=$(time_client); client_times+=("$(echo "$line" | sed 's/^seconds=\([0-9.]*\).*/\1/')")
  echo "run $run: curl -o ${c}s | downloadFile+sha256 $line"
  case "$line" in *"sha256=$expected"*) ;; *) echo "digest mismatch" >&2; exit 1 ;; esac
done
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
mc=$(median "${curl_times[@]}"); md=$(median "${client_times[@]}")
echo "median: curl -o ${mc}s, downloadFile ${md}s, ratio $(awk -v a="$md" -v b="$mc" 'BEGIN { printf "%.3f", a / b }')"
