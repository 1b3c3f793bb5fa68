#!/usr/bin/env bash
# The Windows setup program under Wine, for a user whose name is not ASCII: a silent install,
# its files, shortcuts and uninstall entry, the companion from the installed folder installing an
# application, an upgrade over the install that keeps the configuration, and a silent
# uninstall that removes the program and keeps the user's data.
#   setup_e2e.sh SETUP_EXE WIN_BIN_DIR LINUX_BIN_DIR
# Runs in a Wine prefix of its own: Wine takes the user's name from the environment its server
# starts with, so this user needs a server, and so a prefix, of its own.
set -euo pipefail
setup="$1" win_bin="$2" linux_bin="$3"
wine="${TAVRIN_WINE:-/usr/lib/wine/wine64}"
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko prompts; no menu entries or desktop files of the host for the shortcuts.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

work="$(mktemp -d /tmp/tavrin-wine-setup.XXXXXX)"
# Wine links the profile's Desktop to $HOME: a home of the test's own.
export USER="Jérôme Ωmega 测试" LOGNAME="Jérôme Ωmega 测试" HOME="$work/home" WINEPREFIX="$work/prefix"
mkdir -p "$HOME" "$WINEPREFIX"
service_pid="" server_started=""
cleanup() {
  [ -z "$service_pid" ] || { kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; }
  [ -z "$server_started" ] || "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The prefix's server is up and listening before any program looks for it: without -f it goes
# into the background only once it listens. A program that finds no server starts one itself,
# and this system's Wine gives each server of a new prefix a directory of its own, so two of
# them started together can both run, each serving part of the programs (wineboot then fails).
"$wineserver" -p >/dev/null 2>&1 </dev/null || { echo "the Wine server did not start"; exit 1; }
server_started=1
# wineboot starts Wine's service processes with no output of ours: started by a later program,
# they would hold CTest's output pipe open for as long as the server runs.
boot_prefix() { "$wine" wineboot -i >"$work/wineboot.log" 2>&1 </dev/null; }
boot_prefix || boot_prefix || { echo "wineboot failed:"; tail -n 20 "$work/wineboot.log"; exit 1; }

failures=0
pass() { echo "ok   - $1"; }
fail() { echo "FAIL - $1"; failures=$((failures + 1)); }
check() { local what="$1"; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# The user's profile; its Desktop a folder of its own rather than a link to the home folder.
profile="$WINEPREFIX/drive_c/users/$USER"
[ -d "$profile" ] || { echo "no Wine profile for $USER"; exit 1; }
if [ -L "$profile/Desktop" ]; then rm "$profile/Desktop"; fi
mkdir -p "$profile/Desktop"
local_appdata="$profile/AppData/Local"
instdir="$local_appdata/Programs/Tavrin Launcher"
win_instdir="C:\\users\\$USER\\AppData\\Local\\Programs\\Tavrin Launcher"
start_menu="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tavrin Launcher.lnk"
desktop="$profile/Desktop/Tavrin Launcher.lnk"
data="$local_appdata/TavrinApp"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TavrinLauncher'

# The uninstall entry as name=value lines (reg export writes UTF-16).
entry() {
  rm -f "$work/entry.reg"
  "$wine" reg export "$key" "$(printf 'Z:%s' "$work/entry.reg" | tr '/' '\\')" /y >/dev/null 2>&1 </dev/null || return 1
  iconv -f UTF-16LE -t UTF-8 "$work/entry.reg" | tr -d '\r' | sed -n 's/^"\([^"]*\)"=\(.*\)$/\1=\2/p'
}
value() { entry | sed -n "s/^$1=//p"; }
# A .reg file's string: quoted, backslashes and quotes escaped.
reg_string() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"; }

# --- 1. silent install -----------------------------------------------------------------------------
run_setup() { if "$wine" "$setup" /S >/dev/null 2>&1 </dev/null; then echo 0; else echo $?; fi; }
check "install: exit code 0" [ "$(run_setup)" -eq 0 ]
for f in tavrin-launcher.exe tavrin-launcher-cli.exe libwebview.dll launcher_config.json README.txt uninstall.exe; do
  check "install: $f in %LOCALAPPDATA%\\Programs\\Tavrin Launcher" [ -s "$instdir/$f" ]
done
check "install: Start menu shortcut" [ -s "$start_menu" ]
check "install: desktop shortcut (on by default)" [ -s "$desktop" ]
version="$(value DisplayVersion | tr -d '"')"
check "entry: DisplayName" [ "$(value DisplayName)" = '"Tavrin Launcher"' ]
build_version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$win_bin/../CMakeCache.txt")"
check "entry: DisplayVersion is the build's ($build_version)" [ -n "$build_version" -a "$version" = "$build_version" ]
check "entry: Publisher" [ "$(value Publisher)" = '"Tavrin"' ]
check "entry: DisplayIcon" [ "$(value DisplayIcon)" = "$(reg_string "$win_instdir\\tavrin-launcher.exe,0")" ]
check "entry: InstallLocation" [ "$(value InstallLocation)" = "$(reg_string "$win_instdir")" ]
check "entry: UninstallString" [ "$(value UninstallString)" = "$(reg_string "\"$win_instdir\\uninstall.exe\"")" ]
check "entry: QuietUninstallString" [ "$(value QuietUninstallString)" = "$(reg_string "\"$win_instdir\\uninstall.exe\" /S")" ]
# Version information (UTF-16 strings of the VERSIONINFO resource) on both programs.
for exe in "$setup" "$instdir/uninstall.exe"; do
  check "version information: $(basename "$exe")" \
    bash -c "strings -el \"\$1\" | grep -A1 -x ProductVersion | grep -qx \"\$2\"" _ "$exe" "$build_version"
done
size=$((16#$(value EstimatedSize | sed 's/^dword://')))
check "entry: EstimatedSize in KiB ($size)" [ "$size" -gt 100 ]

# --- 2. the companion from the installed folder installs an application ---------------------------
root="$work/service"
stage="$work/stage/tavrin_trader"
mkdir -p "$stage" "$root/tavrin_trader/win/stable/1.0.0"
cp "$win_bin/tavrin-seam-helper.exe" "$stage/tavrin_trader.exe"
printf '1.0.0\r\n' >"$stage/VERSION"
(cd "$work/stage" && bsdtar --format zip -cf "$root/tavrin_trader/win/stable/1.0.0/tavrin_trader-1.0.0.zip" tavrin_trader)
"$linux_bin/tavrin-update-service" --root "$root" --port 0 >"$work/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 100); do grep -q '^Listening on ' "$work/service.out" && break; sleep 0.1; done
url="$(sed -n 's/^Listening on //p' "$work/service.out" | head -n1)"
[ -n "$url" ] || { echo "service did not start"; cat "$work/service.out"; exit 1; }
cli() { (cd "$instdir" && TR_API_BASE_URL="$url" "$wine" ./tavrin-launcher-cli.exe "$@" 2>"$work/cli.err" </dev/null | tr -d '\r'); }
out="$(cli call start_update || true)"
check "companion: start_update answered" [ "$(head -n1 <<<"$out")" = '{"started":true}' ]
check "companion: the update completed" grep -q 'onUpdateComplete' <<<"$out"
check "companion: the application in the user's data folder" \
  grep -q '^1.0.0' "$data/TavrinApps/tavrin_trader/tavrin_trader/VERSION"
out="$(cli call set_active_application '"tavrin_courier"' || true)"
check "companion: a choice saved" grep -q '"success":true' <<<"$out"
check "companion: saved in the installed configuration" grep -q '"tavrin_courier"' "$instdir/launcher_config.json"

# --- 3. an upgrade over the install keeps the configuration ---------------------------------------
config_before="$(cat "$instdir/launcher_config.json")"
printf 'changed' >"$instdir/README.txt"
check "upgrade: exit code 0" [ "$(run_setup)" -eq 0 ]
check "upgrade: the configuration kept" [ "$(cat "$instdir/launcher_config.json")" = "$config_before" ]
check "upgrade: the program files replaced" [ "$(cat "$instdir/README.txt")" != changed ]
check "upgrade: one uninstall entry, same place" [ "$(value InstallLocation)" = "$(reg_string "$win_instdir")" ]

# --- 4. silent uninstall removes the program and keeps the data ------------------------------------
"$wine" "$instdir/uninstall.exe" /S >/dev/null 2>&1 </dev/null || true
# The uninstaller runs from a copy of itself in the temporary folder and returns at once: wait for
# the copy to finish with the install folder.
for _ in $(seq 600); do [ -e "$instdir" ] || break; sleep 0.1; done
check "uninstall: the install folder is gone" [ ! -e "$instdir" ]
check "uninstall: the Start menu shortcut is gone" [ ! -e "$start_menu" ]
check "uninstall: the desktop shortcut is gone" [ ! -e "$desktop" ]
check "uninstall: the entry is gone" bash -c "! \"$wine\" reg query '$key' >/dev/null 2>&1 </dev/null"
check "uninstall: the user's data folder stays" [ -f "$data/TavrinApps/tavrin_trader/tavrin_trader/VERSION" ]
check "uninstall: the log stays" [ -s "$data/launcher.log" ]

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
