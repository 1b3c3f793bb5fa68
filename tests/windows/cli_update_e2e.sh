#!/usr/bin/env bash
# The whole update through the Windows tavrin-launcher-cli.exe under Wine, against the Linux
# reference update service on 127.0.0.1, in a launcher folder whose path is not ASCII. Then the
# window program's start-up failure (Wine has no WebView2 runtime).
#   cli_update_e2e.sh WIN_BIN_DIR LINUX_BIN_DIR
# Needs WINEPREFIX (and, for speed, a running wineserver) from the caller.
set -euo pipefail
win_bin="$1" linux_bin="$2"
wine="${TAVRIN_WINE:-/usr/lib/wine/wine64}"
export WINEDEBUG="${WINEDEBUG:--all}"
unset DISPLAY WAYLAND_DISPLAY

work="$(mktemp -d /tmp/tavrin-wine-e2e.XXXXXX)"
service_pids=()
cleanup() {
  restore_local_appdata 2>/dev/null || true
  for p in "${service_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ -n "${TAVRIN_KEEP_E2E:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

failures=0
winepath_of() { printf 'Z:%s' "$1" | tr '/' '\\'; }
pass() { echo "ok   - $1"; }
fail() { echo "FAIL - $1"; failures=$((failures + 1)); }
check() { local what="$1"; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# --- the service -------------------------------------------------------------------------------
root="$work/service"
mkdir -p "$root"
service_url=""
start_service() {  # extra service arguments...
  local out="$work/service-$RANDOM.out"
  "$linux_bin/tavrin-update-service" --root "$root" "$@" >"$out" 2>"$out.err" &
  service_pids+=($!)
  for _ in $(seq 100); do
    if grep -q '^Listening on ' "$out"; then break; fi
    sleep 0.1
  done
  service_url="$(sed -n 's/^Listening on //p' "$out" | head -n1)"
  [ -n "$service_url" ] || { echo "service did not start"; cat "$out.err"; exit 1; }
}
stop_services() {
  for p in "${service_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  service_pids=()
}

# A build: the stand-in application as tavrin_trader.exe and a VERSION file in one folder.
publish() {  # version [extra file in the archive (path inside)]
  local version="$1" stage="$work/stage-$1"
  rm -rf "$stage"
  mkdir -p "$stage/tavrin_trader"
  cp "$win_bin/tavrin-seam-helper.exe" "$stage/tavrin_trader/tavrin_trader.exe"
  printf '%s\r\n' "$version" >"$stage/tavrin_trader/VERSION"
  local dest="$root/tavrin_trader/win/stable/$version"
  rm -rf "$dest"
  mkdir -p "$dest"
  (cd "$stage" && bsdtar --format zip -cf "$dest/tavrin_trader-$version.zip" tavrin_trader)
}

# --- the user's folder: the local application data of a user whose name is not ASCII -----------
shell_folders='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders'
user_data="$work/Users/Jérôme 测试/AppData/Local"
mkdir -p "$user_data"
set_local_appdata() { "$wine" reg add "$shell_folders" /v "Local AppData" /t REG_EXPAND_SZ /d "$1" /f >/dev/null 2>&1; }
set_local_appdata "$(winepath_of "$user_data")"
restore_local_appdata() { set_local_appdata '%USERPROFILE%\AppData\Local'; }

# --- the launcher ------------------------------------------------------------------------------
launcher="$work/Jérôme 测试/launcher"
mkdir -p "$launcher"
cp "$win_bin/tavrin-launcher-cli.exe" "$win_bin/tavrin-launcher.exe" "$win_bin/libwebview.dll" "$launcher/"
printf '{\r\n  "app_id": "tavrin_trader",\r\n  "install_mode": "portable",\r\n  "platform": "win",\r\n  "portable_subdir": "apps",\r\n  "verify_sha256": true\r\n}' \
  >"$launcher/launcher_config.json"
app_dir="$launcher/apps/tavrin_trader"

cli() {  # method [params]; environment through the caller
  (cd "$launcher" && "$wine" ./tavrin-launcher-cli.exe call "$@" >"$work/cli.out" 2>"$work/cli.err")
}
installed_version() { sed -n 's/.*"version": "\([^"]*\)".*/\1/p' "$app_dir/installed.json" 2>/dev/null | head -n1; }
# The previous build still works: its record names it and the program runs.
app_runs() {
  local report="$work/report.json"
  rm -f "$report"
  TAVRIN_REPORT="$(winepath_of "$report")" "$wine" "$app_dir/tavrin_trader/tavrin_trader.exe" >/dev/null 2>&1 &&
    [ -s "$report" ] && grep -q "^$1" "$app_dir/tavrin_trader/VERSION"
}
reply() { head -n1 "$work/cli.out" | tr -d '\r'; }

# 1. Over HTTP: a fresh install of 1.0.0 into the non-ASCII folder.
start_service
publish 1.0.0
TR_API_BASE_URL="$service_url" cli start_update || true
check "http: start_update answers started" [ "$(reply)" = '{"started":true}' ]
check "http: completion sent to the page" grep -q 'onUpdateComplete' "$work/cli.out"
check "http: 1.0.0 recorded" [ "$(installed_version)" = 1.0.0 ]
check "http: installed program runs" app_runs 1.0.0
check "http: installed.json has CR LF line breaks" grep -q $'\r$' "$app_dir/installed.json"

# 2. A wrong checksum: nothing changes.
publish 1.1.0
printf '{"sha256": "%064d"}' 0 >"$root/tavrin_trader/win/stable/1.1.0/release.json"
TR_API_BASE_URL="$service_url" cli start_update || true
check "wrong checksum: update fails" grep -qi 'checksum\|sha' "$work/cli.err"
check "wrong checksum: 1.0.0 still recorded and runs" app_runs 1.0.0
[ "$(installed_version)" = 1.0.0 ] || fail "wrong checksum: record changed to $(installed_version)"
rm -rf "$root/tavrin_trader/win/stable/1.1.0"

# 3. A hostile archive (an entry that climbs out of the folder): refused, nothing outside.
mkdir -p "$root/tavrin_trader/win/stable/1.2.0" "$work/hostile/tavrin_trader"
cp "$win_bin/tavrin-seam-helper.exe" "$work/hostile/tavrin_trader/tavrin_trader.exe"
printf 'escaped' >"$work/hostile/tavrin_trader/probe.txt"
# -P keeps the climbing name that the substitution writes.
(cd "$work/hostile" && bsdtar -P --format zip -cf "$root/tavrin_trader/win/stable/1.2.0/evil.zip" \
  -s ',^tavrin_trader/probe.txt$,../../../../escape-probe.txt,' tavrin_trader)
TR_API_BASE_URL="$service_url" cli start_update || true
check "hostile archive: refused" grep -qi 'refusing\|outside' "$work/cli.err"
check "hostile archive: nothing written outside" bash -c "! find '$work' -name 'escape-probe*' | grep -q ."
check "hostile archive: 1.0.0 still recorded and runs" app_runs 1.0.0
rm -rf "$root/tavrin_trader/win/stable/1.2.0"
stop_services

# 4. Over HTTPS with a test CA through TR_CA_BUNDLE; a different CA is refused. The bundles sit in
#    a folder whose name the system's 8-bit code page cannot spell.
certs="$work/Jérôme 测试/certs"
mkdir -p "$certs"
make_ca() {  # name
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$certs/$1.key" \
    -out "$certs/$1.pem" -days 2 -subj "/CN=Tavrin Wine Test $1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
make_ca ca
make_ca other
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$certs/server.key" \
  -out "$certs/server.csr" -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$certs/server.ext"
openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial \
  -out "$certs/server.pem" -days 2 -extfile "$certs/server.ext" 2>/dev/null
start_service --cert "$certs/server.pem" --key "$certs/server.key"
https_url="https://localhost:${service_url##*:}"
publish 2.0.0
TR_API_BASE_URL="$https_url" TR_CA_BUNDLE="$(winepath_of "$certs/other.pem")" cli start_update || true
check "https: a server of an unknown CA is refused" grep -qi 'certificate\|SSL\|schannel' "$work/cli.err"
check "https: nothing installed from it" [ "$(installed_version)" = 1.0.0 ]
check "https: refused update leaves 1.0.0 running" app_runs 1.0.0
TR_API_BASE_URL="$https_url" TR_CA_BUNDLE="$(winepath_of "$certs/ca.pem")" cli start_update || true
check "https: update through the test CA completes" grep -q 'onUpdateComplete' "$work/cli.out"
check "https: 2.0.0 recorded and runs" app_runs 2.0.0
stop_services

# 5. An install killed mid-way (slow download, killed at the download): 2.0.0 stays, and the next
#    run installs the new build.
start_service --throttle-bytes-per-second 200000
publish 3.0.0
head -c 3000000 /dev/urandom >"$work/filler.bin"
(cd "$work/stage-3.0.0" && cp "$work/filler.bin" tavrin_trader/filler.bin &&
  bsdtar --format zip -cf "$root/tavrin_trader/win/stable/3.0.0/tavrin_trader-3.0.0.zip" tavrin_trader)
(cd "$launcher" && TAVRIN_LOG_LEVEL=debug TR_API_BASE_URL="$service_url" exec "$wine" ./tavrin-launcher-cli.exe call start_update \
  >"$work/kill.out" 2>"$work/kill.err") &
cli_pid=$!
for _ in $(seq 300); do
  if grep -q 'Downloading update files' "$work/kill.err" 2>/dev/null; then break; fi
  sleep 0.1
done
sleep 1
kill -9 "$cli_pid" 2>/dev/null || true
wait "$cli_pid" 2>/dev/null || true
grep -q 'Update completed successfully' "$work/kill.err" && echo "note: the install finished before the kill"
check "killed install: 2.0.0 still recorded and runs" app_runs 2.0.0
stop_services
start_service
TR_API_BASE_URL="$service_url" cli start_update || true
check "killed install: the next run installs 3.0.0" app_runs 3.0.0
stop_services

# 5b. Signed updates (libsodium, as on Linux): another publisher's signature is refused and
#     3.0.0 stays; the configured publisher's installs; a weak configured key (all zeros, a
#     point of small order) refuses even the publisher's signed offer, saying why.
openssl genpkey -algorithm ed25519 -out "$work/signing.pem" 2>/dev/null
openssl genpkey -algorithm ed25519 -out "$work/other.pem" 2>/dev/null
public_key_of() { openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | base64; }
cp "$launcher/launcher_config.json" "$work/config-unsigned.json"
sed -i "s|\"verify_sha256\": true|\"verify_sha256\": true,\r\n  \"update_public_key\": \"$(public_key_of "$work/signing.pem")\"|" \
  "$launcher/launcher_config.json"
publish 3.1.0
start_service --signing-key "$work/other.pem"
TR_API_BASE_URL="$service_url" cli start_update || true
check "signed: another publisher's signature is refused" grep -q 'not signed by the publisher' "$work/cli.out"
check "signed: 3.0.0 still recorded and runs" app_runs 3.0.0
stop_services
start_service --signing-key "$work/signing.pem"
TR_API_BASE_URL="$service_url" cli start_update || true
check "signed: the publisher's signature installs 3.1.0" app_runs 3.1.0
stop_services
sed -i "s|\"update_public_key\": \"[^\"]*\"|\"update_public_key\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"|" \
  "$launcher/launcher_config.json"
publish 3.2.0
start_service --signing-key "$work/signing.pem"
TR_API_BASE_URL="$service_url" cli start_update || true
check "signed: a weak configured key is refused with its reason" \
  grep -q 'update_public_key is a weak Ed25519 key' "$work/cli.out"
check "signed: 3.1.0 still recorded and runs" app_runs 3.1.0
stop_services
cp "$work/config-unsigned.json" "$launcher/launcher_config.json"

# 6. The launch: the child reports its environment and working folder.
report="$work/launch-report.json"
TAVRIN_REPORT="$(winepath_of "$report")" TAVRIN_INHERITED="inherited é" TR_API_BASE_URL="http://127.0.0.1:9" \
  cli launch_app || true
for _ in $(seq 100); do [ -s "$report" ] && break; sleep 0.1; done
[ -s "$report" ] || { echo "launch_app answered: $(reply)"; tail -5 "$work/cli.err"; }
check "launch: LAUNCHED_BY_LAUNCHER=1" grep -q '"LAUNCHED_BY_LAUNCHER":"1"' "$report"
check "launch: BOT_API_BASE_URL passed" grep -q '"BOT_API_BASE_URL":"' "$report"
check "launch: inherited variable kept" grep -q '"TAVRIN_INHERITED":"inherited é"' "$report"
check "launch: working folder is the program's folder" \
  grep -qF "\"cwd\":\"$(winepath_of "$app_dir/tavrin_trader" | sed 's/\\/\\\\/g')\"" "$report"

# 7. The window program: no WebView2 runtime under Wine, so start-up fails with status 1 and says so
#    in the log.
log_unix="$user_data/TavrinApp/launcher.log"
before=0
[ -f "$log_unix" ] && before="$(wc -l <"$log_unix")"
status=0
(cd "$launcher" && "$wine" ./tavrin-launcher.exe >"$work/gui.out" 2>&1) || status=$?
check "window program: exit status 1" [ "$status" = 1 ]
check "window program: start-up failure logged" \
  bash -c "tail -n +$((before + 1)) '$log_unix' | grep -q 'ERROR.*Failed to create webview'"
check "log: in the user's non-ASCII data folder, CR LF lines" grep -q $'Tavrin Launcher starting...\r$' "$log_unix"

# 8. The launcher's own update through the companion, in the non-ASCII folder: 1.0.1 is staged,
#    swapped in while the old companion runs (its program renamed aside), and answers as 1.0.1;
#    1.0.2, whose companion ends at once, is rolled back to 1.0.1 and not taken again.
publish_launcher() {  # version companion-program
  local version="$1" stage="$work/launcher-stage-$1"
  rm -rf "$stage"
  mkdir -p "$stage"
  cp "$2" "$stage/tavrin-launcher-cli.exe"
  cp "$win_bin/tavrin-launcher.exe" "$win_bin/libwebview.dll" "$stage/"
  printf '%s\r\n' "$version" >"$stage/tavrin-launcher.version"
  local dest="$root/tavrin_launcher/win/stable/$version"
  mkdir -p "$dest"
  (cd "$stage" && bsdtar --format zip -cf "$dest/tavrin_launcher-$version.zip" -- *)
}
printf '1.0.0\r\n' >"$launcher/tavrin-launcher.version"
start_service
publish_launcher 1.0.1 "$win_bin/tavrin-launcher-cli.exe"
TR_API_BASE_URL="$service_url" cli check_launcher_update '{"wait": true}' || true
check "launcher update: 1.0.1 staged" grep -q '"state":"staged"' <(reply)
TR_API_BASE_URL="$service_url" cli apply_launcher_update || true
check "launcher update: swapped in while the old companion ran, and started" grep -q '"state":"applied"' <(reply)
TR_API_BASE_URL="$service_url" cli get_system_info || true
check "launcher update: the new companion answers as 1.0.1" grep -q '"launcher_version":"1.0.1"' <(reply)
check "launcher update: the previous files are gone by the next start" [ ! -e "$launcher/.launcher-update/previous" ]
publish_launcher 1.0.2 "$win_bin/tavrin-seam-helper.exe"
TR_API_BASE_URL="$service_url" cli check_launcher_update '{"wait": true}' || true
check "bad launcher update: 1.0.2 staged" grep -q '"version":"1.0.2"' <(reply)
TR_API_BASE_URL="$service_url" cli apply_launcher_update || true
check "bad launcher update: rolled back" grep -q '"state":"rolled_back"' <(reply)
check "bad launcher update: 1.0.1 is back" grep -q '^1.0.1' "$launcher/tavrin-launcher.version"
check "bad launcher update: its companion is back" cmp -s "$launcher/tavrin-launcher-cli.exe" "$win_bin/tavrin-launcher-cli.exe"
check "bad launcher update: the log says so" grep -q 'Launcher 1.0.2 failed its first start' "$log_unix"
TR_API_BASE_URL="$service_url" cli check_launcher_update '{"wait": true}' || true
check "bad launcher update: not taken again" grep -q '"state":"none"' <(reply)
stop_services

echo "$failures failure(s)"
[ "$failures" = 0 ]
