#!/usr/bin/env bash
# Cross-builds the Windows launcher with its tests (build-win-tests/) and runs them under Wine,
# headless, through CTest: the module suites, the seam's cases and the whole update through
# tavrin-launcher-cli.exe against the Linux update service (which the Linux build provides).
# Extra arguments go to ctest.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVRIN_WIN_TEST_BUILD_DIR:-$here/build-win-tests}"
linux_build="${TAVRIN_BUILD_DIR:-$here/build}"
# Both builds treat compiler warnings as errors, as every build of the test command does.
export TAVRIN_WERROR=ON

bash "$here/scripts/install-deps-windows.sh" >/dev/null || exit 1
# The Linux update service and helpers the tests start.
bash "$here/scripts/build.sh" >/dev/null || exit 1
# Its packages go into the build folder, where the setup program's test takes it.
TAVRIN_DIST_DIR="$build/dist" TAVRIN_WIN_BUILD_DIR="$build" TAVRIN_WIN_TESTS=ON bash "$here/scripts/build-windows.sh" \
  -DTAVRIN_LINUX_BUILD_DIR="$linux_build" >/dev/null || exit 1

# A Wine prefix of our own inside the build folder, headless (no display: no Mono or Gecko
# prompts, and the window tests that need one skip), with a wineserver kept up for the whole
# run so that each program start costs a fraction of a second.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG="-all,err+module"
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineserver=/usr/lib/wine/wineserver
wine=/usr/lib/wine/wine64
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"
mkdir -p "$WINEPREFIX"
# The server is up and listening before any program looks for it: without -f it goes into the
# background only once it listens. A program that finds no server starts one itself, and this
# system's Wine gives each server of a new prefix a directory of its own, so two of them started
# together can both run, each serving part of the programs. Status 2: one already serves it.
"$wineserver" -p >/dev/null 2>&1 </dev/null
case $? in 0 | 2) ;; *) echo "the Wine server did not start"; exit 1 ;; esac
stop_wine() { "$wineserver" -k 2>/dev/null; }
trap stop_wine EXIT
# wineboot also starts Wine's service processes for this server. They live as long as the
# server does and keep the output they were started with: started by the first test instead,
# they would hold CTest's output pipe open and CTest would wait for them for ever.
"$wine" wineboot -i >/dev/null 2>&1 </dev/null || { echo "wineboot failed"; exit 1; }
# Wine's null display driver: windows exist (with styles, positions, minimised state and focus)
# without any display, so the native window operations run on real windows here.
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 </dev/null
# Each suite puts the local application-data folder back when it ends; one that was killed
# could not, so the run starts from the prefix's default.
"$wine" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
  /v "Local AppData" /t REG_EXPAND_SZ /d '%USERPROFILE%\AppData\Local' /f >/dev/null 2>&1 </dev/null

(cd "$build" && ctest --output-on-failure --timeout 900 "$@")
