#!/usr/bin/env bash
# Configures and builds into build/ (or $TAVRIN_BUILD_DIR). Extra arguments go to cmake.
# TAVRIN_BUILD_TARGETS names the targets to build (all by default); TAVRIN_WERROR=ON makes
# every compiler warning an error (the test command sets it).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVRIN_BUILD_DIR:-$here/build}"
args=("$@")
if [ -n "${TAVRIN_WERROR:-}" ]; then args+=("-DTAVRIN_WERROR=$TAVRIN_WERROR"); fi
if [ ! -f "$build/build.ninja" ] || ((${#args[@]})); then
  cmake -S "$here" -B "$build" -G Ninja "${args[@]}" >/dev/null
fi
read -r -a targets <<<"${TAVRIN_BUILD_TARGETS:-}"
cmake --build "$build" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}
