#!/usr/bin/env bash
# Times updates that fetch only what changed against ones that download the whole build, in
# alternating rounds, and reports the medians of wall time, the bytes each update transferred
# and (large files) the companion's peak memory above an idle call.
#   files: the benchmark build of about 1 GiB in about 2,000 files is installed as 1.0.0, then
#          2.0.0, which differs in 20 files (about 10 MB), is installed over it, by delta and
#          (the installed manifest removed) in full.
#   large: a build holding one 500 MiB file (TAVRIN_BENCH_LARGE_MIB; TAVRIN_BENCH_LARGE_KINDS and
#          TAVRIN_BENCH_LARGE_EDITS pick some of the cases below), random (which the publisher stores) or text-like
#          (which it deflates, in chunks), of which 1 MiB is changed in the middle, inserted
#          near the start, or removed; published by tavrin-publish.
# Usage: scripts/bench-delta.sh [build-dir] [rounds] [files|large|all]   (defaults: build, 5, all)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/bench-build.sh
. "$here/scripts/lib/bench-build.sh"
build="${1:-$here/build}"
rounds="${2:-5}"
cases="${3:-all}"
bin="$build/bin"
ninja -C "$build" tavrin-update-service tavrin-launcher-cli tavrin-publish >/dev/null

work="$(mktemp -d /tmp/tavrin-bench-delta-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

launcher="$work/launcher"
mkdir -p "$launcher"
cp "$bin/tavrin-launcher-cli" "$launcher/"
echo '{"platform": "linux", "install_mode": "portable", "portable_subdir": "apps"}' > "$launcher/launcher_config.json"
log="$work/data/TavrinApp/launcher.log"
cli() {  # cli BASE -> runs start_update; its peak memory (KiB) goes to $work/cli.rss
  XDG_DATA_HOME="$work/data" TR_API_BASE_URL="$1" /usr/bin/time -f %M -o "$work/cli.rss" \
    "$launcher/tavrin-launcher-cli" call start_update > "$work/cli.out" 2> "$work/cli.err"
  grep -q 'Update complete!' "$work/cli.out" || { echo "update failed; see $work/cli.err" >&2; tail -5 "$work/cli.err" >&2; exit 1; }
}
now() { date +%s.%N; }
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
# Bytes the last update transferred, from its log.
transferred() {
  if [ "$1" = delta ]; then
    sed -n 's/.*delta: [0-9]* of [0-9]* files, \([0-9]*\) of .*/\1/p' "$log" | tail -1
  else
    sed -n 's/.*Built from [0-9]* files: .* fetched (\([0-9]*\) of .*/\1/p' "$log" | tail -1
  fi
}
# Rounds of a delta and a full update from BASE1's build to BASE2's; prints a line per round
# to stderr and leaves the medians in $td $tf $bd $bf $md (peak KiB of the delta update).
time_updates() {
  local base1="$1" base2="$2" r what s b
  local -A times=() mems=()
  for r in $(seq "$rounds"); do
    for what in delta full; do
      # 1.0.0 installed by the launcher every round, untimed: a restored copy would hold other
      # files (new identities and change times), which an update rightly does not take over.
      rm -rf "$launcher/apps" "$launcher/apps.tmp"
      cli "$base1"
      [ "$what" = full ] && rm -f "$launcher/apps/tavrin_trader/installed_manifest.json"
      : > "$log"
      sync
      t0=$(now); cli "$base2"; t1=$(now)
      s=$(echo "$t1 - $t0" | bc)
      b=$(transferred "$what")
      [ -n "$b" ] || { echo "no transfer figure in the log of the $what update" >&2; cat "$log" >&2; exit 1; }
      printf 'round %d %-6s %6.2f s  %11d bytes  %7d KiB peak\n' "$r" "$what" "$s" "$b" "$(cat "$work/cli.rss")" >&2
      times[$what]="${times[$what]:-} $s"
      mems[$what]="${mems[$what]:-} $(cat "$work/cli.rss")"
      if [ "$what" = delta ]; then bd=$b; else bf=$b; fi
    done
  done
  td=$(median "${times[delta]}")
  tf=$(median "${times[full]}")
  md=$(median "${mems[delta]}")
}

bench_many_files() {
  echo "Generating the builds..." >&2
  make_bench_build "$work/v1/app" "$work"
  zip1="$work/one/tavrin_trader/linux/stable/1.0.0/build.zip"
  mkdir -p "$(dirname "$zip1")"
  (cd "$work/v1" && zip -q -r -n .bin "$zip1" app)
  # 2.0.0: twenty files get 512 KiB of new content each.
  cp -a "$work/v1" "$work/v2"
  rm -rf "$work/v1"
  for i in $(seq 0 19); do
    head -c $((512 << 10)) /dev/urandom > "$work/v2/app/res/small$((i * 90 + 1)).bin"
  done
  zip2="$work/two/tavrin_trader/linux/stable/2.0.0/build.zip"
  mkdir -p "$(dirname "$zip2")" "$work/two/tavrin_trader/linux/stable/1.0.0"
  (cd "$work/v2" && zip -q -r -n .bin "$zip2" app)
  ln "$zip1" "$work/two/tavrin_trader/linux/stable/1.0.0/build.zip"
  rm -rf "$work/v2"
  echo "Builds: ZIP $(($(stat -c %s "$zip1") >> 20)) MiB and $(($(stat -c %s "$zip2") >> 20)) MiB" >&2

  serve_bench_root "$work/one" tavrin_trader
  serve_bench_root "$work/two" tavrin_trader
  base1="$(cat "$work/one.base")"
  base2="$(cat "$work/two.base")"
  time_updates "$base1" "$base2"
  printf '\nMany files, median of %d rounds:\n' "$rounds"
  printf '  full update   %6.2f s  %11d bytes transferred\n' "$tf" "$bf"
  printf '  delta update  %6.2f s  %11d bytes transferred\n' "$td" "$bd"
  printf '  delta / full: %.3f of the time, %.4f of the bytes\n' "$(echo "$td / $tf" | bc -l)" "$(echo "$bd / $bf" | bc -l)"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
  rm -rf "$work/one" "$work/two" "$work/one.base" "$work/two.base"
}

# BYTES of KIND (random or text) made from SEED into FILE.   content KIND SEED BYTES FILE
content() {
  local stream=(openssl enc -aes-128-ctr -pass "pass:$2" -nosalt -pbkdf2 -in /dev/zero)
  if [ "$1" = random ]; then
    "${stream[@]}" 2>/dev/null | head -c "$3" > "$4" || true
  else
    # Letters and spaces in lines: about the entropy of prose, which deflate halves.
    "${stream[@]}" 2>/dev/null | base64 -w 100 | tr 'A-Z0-9+/' 'a-z            ' | head -c "$3" > "$4" || true
  fi
}

# Publishes FOLDER as VERSION under ROOT.   publish ROOT VERSION FOLDER
publish() {
  "$bin/tavrin-publish" --root "$1" --app tavrin_trader --platform linux --channel stable --version "$2" "$3" >/dev/null
}

bench_large_file() {
  local kind edit size=$((${TAVRIN_BENCH_LARGE_MIB:-500} << 20)) mib=$((1 << 20))
  local at=$((size / 2 >> 20 << 20))
  for kind in ${TAVRIN_BENCH_LARGE_KINDS:-random text}; do
    rm -rf "$work/v1" "$work/one"
    mkdir -p "$work/v1/app/bin" "$work/v1/app/data"
    printf '#!/bin/sh\nexit 0\n' > "$work/v1/app/bin/tavrin_trader"
    chmod 755 "$work/v1/app/bin/tavrin_trader"
    content "$kind" 1 "$size" "$work/v1/app/data/large.bin"
    content "$kind" 2 "$mib" "$work/edit"
    publish "$work/one" 1.0.0 "$work/v1"
    for edit in ${TAVRIN_BENCH_LARGE_EDITS:-changed inserted removed}; do
      rm -rf "$work/v2" "$work/two"
      cp -a "$work/v1" "$work/v2"
      cp -a "$work/one" "$work/two"
      local old="$work/v1/app/data/large.bin" new="$work/v2/app/data/large.bin"
      case "$edit" in
        changed) dd if="$work/edit" of="$new" bs=1M seek=$((at >> 20)) conv=notrunc status=none ;;
        inserted) { head -c "$mib" "$old"; cat "$work/edit"; tail -c +$((mib + 1)) "$old"; } > "$new" ;;
        removed) { head -c "$at" "$old"; tail -c +$((at + mib + 1)) "$old"; } > "$new" ;;
      esac
      publish "$work/two" 2.0.0 "$work/v2"
      rm -rf "$work/v2"
      serve_bench_root "$work/one" tavrin_trader
      serve_bench_root "$work/two" tavrin_trader
      echo "$((size >> 20)) MiB $kind file, 1 MiB $edit:" >&2
      time_updates "$(cat "$work/one.base")" "$(cat "$work/two.base")"
      # The companion's peak when it does nothing: the memory an update takes is above it.
      XDG_DATA_HOME="$work/data" /usr/bin/time -f %M -o "$work/idle.rss" "$launcher/tavrin-launcher-cli" call check_app_installed \
        > /dev/null 2>&1 || true
      # The goal: 1.1 times the changed bytes and an average chunk (64 KiB) on each side.
      local goal
      [ "$edit" = removed ] && goal=$((128 << 10)) || goal=$((mib * 11 / 10 + (128 << 10)))
      results+=("$(printf '%-7s %-9s %7.2f s %7.2f s  %5.3f  %10d %10d %11d  %5d' "$kind" "$edit" "$tf" "$td" \
        "$(echo "$td / $tf" | bc -l)" "$bd" "$goal" "$bf" $(((md - $(cat "$work/idle.rss")) >> 10)))")
      for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
      pids=()
      rm -f "$work/one.base" "$work/two.base"
      rm -rf "$work/two"
    done
  done
  printf '\nOne %d MiB file, median of %d rounds:\n' "$((size >> 20))" "$rounds"
  printf '%-7s %-9s %9s %9s  %5s  %10s %10s %11s  %s\n' kind edit full delta ratio "delta B" "goal B" "full B" "delta MiB above idle"
  printf '%s\n' "${results[@]}"
}

results=()
case "$cases" in
  files) bench_many_files ;;
  large) bench_large_file ;;
  all) bench_many_files; bench_large_file ;;
  *) echo "cases: files, large or all" >&2; exit 2 ;;
esac
