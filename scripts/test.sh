#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the plain build and test suite (extra arguments go to this ctest run);
#   2. the suite again under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/), all but
#      the fault-injection suite, whose kills and full disks take 8 minutes there;
#   3. the logger, update and update-worker tests under ThreadSanitizer (build-tsan/);
#   4. every fuzz target for a few seconds from its seed corpus (build-fuzz/, clang);
#   5. the Windows build (build-win-tests/, MinGW-w64): the module suites and the Windows cases
#      under Wine, headless, and the whole update through the Windows CLI (scripts/test-windows.sh).
# Every stage runs even when an earlier one failed; the script fails when any stage failed.
# TAVRIN_TEST_STAGES="plain asan tsan fuzz windows" picks stages (all by default).
# Every build here treats compiler warnings as errors.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stages=" ${TAVRIN_TEST_STAGES:-plain asan tsan fuzz windows} "
jobs="$(nproc)"
supp="$here/tests/sanitizers"
failed=()
times=()
passed=0
stage_started=$SECONDS
export TAVRIN_WERROR=ON

stage() {
  printf '\n==================== %s ====================\n' "$*"
  stage_started=$SECONDS
}
wanted() { [[ "$stages" == *" $1 "* ]]; }
record() {  # record NAME STATUS
  local took="$((SECONDS - stage_started)) s"
  times+=("$1: $took")
  if [ "$2" -ne 0 ]; then failed+=("$1"); echo "---- $1: FAILED ($took)"; else passed=$((passed + 1)); echo "---- $1: passed ($took)"; fi
}

# Configures a sanitizer build and builds only the test executables (their add_dependencies
# bring the programs the tests start), never the benchmarks or other tools. Without targets:
# every test executable but those named in $skip_targets (a regular expression).
build_sanitized() {  # build_sanitized DIR SANITIZERS [TEST_TARGET...]
  local dir="$1" sanitize="$2"
  shift 2
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_SANITIZE="$sanitize" \
    -DTAVRIN_WERROR=ON >/dev/null ||
    return 1
  local targets=("$@")
  if ((${#targets[@]} == 0)); then
    mapfile -t targets < <(ninja -C "$dir" -t targets all | grep -Eo '^tests_[a-z0-9_]+: phony' | cut -d: -f1 |
      grep -vxE "${skip_targets:-^$}")
  fi
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
}

bash "$here/scripts/install-deps.sh" || exit 1
echo "---- dependencies: $SECONDS s"

if wanted plain; then
  stage "Plain build and test suite"
  build="${TAVRIN_BUILD_DIR:-$here/build}"
  status=0
  bash "$here/scripts/build.sh" || status=1
  if [ "$status" -eq 0 ]; then (cd "$build" && ctest --output-on-failure --timeout 1200 "$@") || status=1; fi
  record "plain suite" "$status"
fi

if wanted asan; then
  stage "AddressSanitizer + UndefinedBehaviorSanitizer: the suite but fault injection (browser tests excluded)"
  build="$here/build-asan"
  status=0
  # The fault-injection suite kills and starves the same code the update suite runs here; it
  # stays in the plain stage, so that the whole command fits its time on a cold machine.
  skip_targets='tests_faults' build_sanitized "$build" "address,undefined" || status=1
  if [ "$status" -eq 0 ]; then
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    # The tests without a window: leaks are checked in them and in every program they start.
    # The ZIP of 65,540 files stays in the plain stage: it creates and reads that many files,
    # which took 100 s here. The writer and the readers run under ASan in the other publishing
    # cases; only the end record for more than 65,535 entries is left to the plain stage.
    (cd "$build" && ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_init_order=1" \
      GTEST_FILTER='-PublishedZip.MoreEntriesThanTheClassicEndRecordCountsAreAllRead' \
      ctest --output-on-failure --timeout 1800 -E '^(ui|app|e2e|faults)$') || status=1
    # The window tests run GTK and WebKit, whose libraries keep allocations for the life of
    # the process by design: leak checking is off for them, every other ASan/UBSan check stays.
    (cd "$build" && ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:strict_init_order=1" \
      ctest --output-on-failure --timeout 1800 -R '^(app|e2e)$') || status=1
    unset UBSAN_OPTIONS LSAN_OPTIONS
  fi
  record "ASan+UBSan suite" "$status"
fi

if wanted tsan; then
  stage "ThreadSanitizer: logger, update and update-worker tests"
  build="$here/build-tsan"
  status=0
  build_sanitized "$build" "thread" tests_log tests_update tests_api || status=1
  if [ "$status" -eq 0 ]; then
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
    (cd "$build" && ctest --output-on-failure --timeout 1800 -R '^(log|update)$') || status=1
    # The update worker itself: start_update, a second start, page calls while it runs, and a
    # close that cancels and joins it.
    "$build/bin/tests_api" --gtest_filter='UpdateOps*' || status=1
    unset TSAN_OPTIONS
  fi
  record "TSan subset" "$status"
fi

if wanted fuzz; then
  stage "Fuzz targets: a short run of each from its seed corpus"
  # A fresh work folder each time, so the figures are those of the seeds alone.
  rm -rf "$here/build-fuzz/ci-run"
  TAVRIN_FUZZ_WORK_DIR="$here/build-fuzz/ci-run" bash "$here/scripts/fuzz.sh" "${TAVRIN_FUZZ_SECONDS:-12}"
  record "fuzz targets" "$?"
fi

if wanted windows; then
  stage "Windows: the suites and the Windows cases under Wine"
  bash "$here/scripts/test-windows.sh"
  record "Windows suite under Wine" "$?"
fi

stage "Summary"
if ((${#failed[@]})); then echo "failed stages: ${failed[*]}"; else echo "all stages passed"; fi
echo "stages: $passed passed, ${#failed[@]} failed"
printf 'time: %s\n' "${times[@]}" "whole command: $SECONDS s"
((${#failed[@]} == 0))
