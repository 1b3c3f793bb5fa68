#!/usr/bin/env bash
# Builds the Windows x64 launcher with MinGW-w64 and writes dist/tavrin-launcher-windows-x64.zip
# and the setup program dist/tavrin-launcher-setup-x64.exe (NSIS; packaging/windows/setup.nsi);
# $TAVRIN_DIST_DIR names another output folder.
# Installs what is missing (scripts/install-deps-windows.sh), builds or reuses the cached static
# libcurl/libarchive/libsodium (scripts/windows-deps.sh), cross-builds into build-win/ (or
# $TAVRIN_WIN_BUILD_DIR). Extra arguments go to cmake; TAVRIN_WIN_TESTS=ON builds the tests too,
# TAVRIN_WERROR=ON makes compiler warnings errors.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVRIN_WIN_BUILD_DIR:-$here/build-win}"
jobs="${TAVRIN_JOBS:-$(nproc)}"
dist="${TAVRIN_DIST_DIR:-$here/dist}"

bash "$here/scripts/install-deps-windows.sh" >&2
deps="$(TAVRIN_JOBS="$jobs" bash "$here/scripts/windows-deps.sh")"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
  -DTAVRIN_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS="${TAVRIN_WIN_TESTS:-OFF}" \
  ${TAVRIN_WERROR:+-DTAVRIN_WERROR="$TAVRIN_WERROR"} "$@" >/dev/null
cmake --build "$build" -j "$jobs"

# The package: stripped executables, the webview DLL, a Windows configuration and a README,
# the text files with Windows line breaks.
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
pkg="$stage/tavrin-launcher"
mkdir -p "$pkg"
for exe in tavrin-launcher.exe tavrin-launcher-cli.exe; do
  x86_64-w64-mingw32-strip -o "$pkg/$exe" "$build/bin/$exe"
done
cp "$build/bin/libwebview.dll" "$pkg/"
perl -pe 's/\r?\n/\r\n/' "$here/packaging/windows/README.txt" >"$pkg/README.txt"
# The configuration ends at its closing brace, like every JSON file the launcher writes.
perl -0pe 's/\r?\n/\r\n/g; s/\s+\z//' "$here/packaging/windows/launcher_config.json" >"$pkg/launcher_config.json"
mkdir -p "$dist"
out="$dist/tavrin-launcher-windows-x64.zip"
rm -f "$out"
(cd "$stage" && zip -q -9 -X -r "$out" tavrin-launcher)

# The setup program installs the same files.
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
setup="$dist/tavrin-launcher-setup-x64.exe"
rm -f "$setup"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$pkg" \
  -DICON="$here/packaging/windows/tavrin-launcher.ico" -DOUTFILE="$setup" "$here/packaging/windows/setup.nsi" >&2
echo "$out"
echo "$setup"
