#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ (or $TAVRIN_FUZZ_BUILD_DIR) and runs
# each for a bounded time, two at a time (the machines have two cores).
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 600. Targets: bridge_request stored_json service_reply
# http_header zip_extract build_manifest request_head (all when none is named). Each run starts from the committed seeds in
# tests/fuzz/corpus/<target>/ and keeps what it learns in WORK/corpus/<target>/, so a second
# run goes on where the first stopped. A crash leaves its input in WORK/findings/<target>/ and
# makes the script fail; logs are in WORK/logs/. WORK is $TAVRIN_FUZZ_WORK_DIR, by default the
# build folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVRIN_FUZZ_BUILD_DIR:-$here/build-fuzz}"
work="${TAVRIN_FUZZ_WORK_DIR:-$build}"
seconds="${1:-600}"
shift || true
all=(bridge_request stored_json service_reply http_header zip_extract build_manifest request_head)
targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${all[@]}"); fi

if [ ! -f "$build/build.ninja" ] || [ -n "${TAVRIN_WERROR:-}" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVRIN_FUZZ=ON -DTAVRIN_BUILD_TESTS=OFF \
    ${TAVRIN_WERROR:+-DTAVRIN_WERROR="$TAVRIN_WERROR"} >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

# Leaks are reported by libFuzzer itself (it checks each input); halt on the first UB report.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run_one() {
  local name="$1"
  local corpus="$work/corpus/$name" findings="$work/findings/$name" log="$work/logs/$name.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  # -timeout: one input taking longer than 10 s is a finding too (a hang). -malloc_limit_mb:
  # liblzma reserves the dictionary an LZMA entry declares (up to 4 GiB) in one allocation and
  # touches only what it decodes; the resident limit still catches real growth.
  if "$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=4100 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" "$here/tests/fuzz/corpus/$name" >"$log" 2>&1; then
    summary "$name" "$log" ok
  else
    summary "$name" "$log" FAILED
    tail -n 40 "$log" >&2
    return 1
  fi
}

# One line per target: executions, coverage (edges) and features at the end of the run.
summary() {
  local name="$1" log="$2" verdict="$3"
  local execs cov ft
  execs="$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || true)"
  cov="$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1 | grep -Eo '[0-9]+' || true)"
  ft="$(grep -Eo 'ft: [0-9]+' "$log" | tail -n 1 | grep -Eo '[0-9]+' || true)"
  printf 'fuzz %-15s %-6s execs=%s cov=%s ft=%s time=%ss\n' "$name" "$verdict" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$seconds"
}

failed=0
pids=()
names=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  # At most two at once.
  if ((${#pids[@]} == 2)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
