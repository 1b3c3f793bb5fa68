#!/usr/bin/env bash
# Times an update that fetches only what changed against one that downloads the whole build:
# the benchmark build of about 1 GiB in about 2,000 files is installed as 1.0.0, then 2.0.0,
# which differs in 20 files (about 10 MB), is installed over it, by delta and (the installed
# manifest removed) in full, in alternating rounds. Reports the medians of wall time and the
# bytes each update transferred.
# Usage: scripts/bench-delta.sh [build-dir] [rounds]   (defaults: build, 5)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/bench-build.sh
. "$here/scripts/lib/bench-build.sh"
build="${1:-$here/build}"
rounds="${2:-5}"
bin="$build/bin"
ninja -C "$build" tavrin-update-service tavrin-launcher-cli >/dev/null

work="$(mktemp -d /tmp/tavrin-bench-delta-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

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

launcher="$work/launcher"
mkdir -p "$launcher"
cp "$bin/tavrin-launcher-cli" "$launcher/"
echo '{"platform": "linux", "install_mode": "portable", "portable_subdir": "apps"}' > "$launcher/launcher_config.json"
cli() {  # cli BASE -> runs start_update
  XDG_DATA_HOME="$work/data" TR_API_BASE_URL="$1" "$launcher/tavrin-launcher-cli" call start_update \
    > "$work/cli.out" 2> "$work/cli.err"
  grep -q 'Update complete!' "$work/cli.out" || { echo "update failed; see $work/cli.err" >&2; tail -5 "$work/cli.err" >&2; exit 1; }
}

now() { date +%s.%N; }
declare -A times bytes
log="$work/data/TavrinApp/launcher.log"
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
    if [ "$what" = delta ]; then
      b=$(sed -n 's/.*delta: [0-9]* of [0-9]* files, \([0-9]*\) of .*/\1/p' "$log" | tail -1)
    else
      b=$(sed -n 's/.*Built from [0-9]* files: .* fetched (\([0-9]*\) of .*/\1/p' "$log" | tail -1)
    fi
    [ -n "$b" ] || { echo "no transfer figure in the log of the $what update" >&2; cat "$log" >&2; exit 1; }
    printf 'round %d %-6s %6.2f s  %11d bytes\n' "$r" "$what" "$s" "$b" >&2
    times[$what]="${times[$what]:-} $s"
    bytes[$what]=$b
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
td=$(median "${times[delta]}")
tf=$(median "${times[full]}")
printf '\nMedian of %d rounds:\n' "$rounds"
printf '  full update   %6.2f s  %11d bytes transferred\n' "$tf" "${bytes[full]}"
printf '  delta update  %6.2f s  %11d bytes transferred\n' "$td" "${bytes[delta]}"
printf '  delta / full: %.3f of the time, %.4f of the bytes\n' "$(echo "$td / $tf" | bc -l)" \
  "$(echo "${bytes[delta]} / ${bytes[full]}" | bc -l)"
