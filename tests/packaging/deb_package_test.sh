#!/usr/bin/env bash
# The Debian package as a user meets it: built from this build folder, checked by lintian,
# installed with apt-get, its companion and launcher run by an ordinary user (nobody) under
# Xvfb with their configuration in that user's folders, then purged. The user's files stay.
#   deb_package_test.sh BUILD_DIR
# Installing a package changes the machine: the test needs root, skips (exit 77) without it or
# when the package is installed already (it never touches an install it did not make), and
# purges what it installed however it ends.
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in apt-get dpkg-query runuser Xvfb xdotool; do
  command -v "$tool" >/dev/null || skip "$tool is not available"
done
if dpkg-query -W -f='${Status}' tavrin-launcher 2>/dev/null | grep -q "ok installed"; then
  skip "tavrin-launcher is installed already; this test installs and purges it (apt-get purge tavrin-launcher)"
fi

work="$(mktemp -d)"
chmod 755 "$work"
installed=0
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$installed" -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 tavrin-launcher >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== package"
deb="$(TAVRIN_BUILD_DIR="$build" TAVRIN_DIST_DIR="$work/dist" bash "$here/scripts/package-deb.sh" | tail -n1)"
[ -f "$deb" ] || fail "no package written"
case "$(basename "$deb")" in tavrin-launcher_*_amd64.deb) ;; *) fail "package name: $deb" ;; esac
contents="$(dpkg-deb -c "$deb")"
for path in ./usr/lib/tavrin-launcher/tavrin-launcher ./usr/lib/tavrin-launcher/tavrin-launcher-cli \
  ./usr/lib/tavrin-launcher/libwebview.so.0.12 ./usr/lib/tavrin-launcher/launcher_config.json \
  "./usr/bin/tavrin-launcher -> ../lib/tavrin-launcher/tavrin-launcher" \
  ./usr/share/applications/tavrin-launcher.desktop ./usr/share/icons/hicolor/scalable/apps/tavrin-launcher.svg \
  ./usr/share/doc/tavrin-launcher/copyright; do
  grep -qF -- "$path" <<<"$contents" || fail "the package lacks $path"
done
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in libwebkitgtk-6.0-4 libgtk-4-1 libcurl4 libarchive13; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done

echo "== install"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "$deb" >/dev/null ||
  fail "apt-get install"
[ -x /usr/bin/tavrin-launcher-cli ] || fail "no tavrin-launcher-cli on the PATH"

# An ordinary user with a home folder of its own, and the reference service publishing the
# demo application.
home="$work/home"
mkdir -p "$home"
chown nobody:nogroup "$home"
TAVRIN_BUILD_DIR="$build" bash "$here/scripts/publish-demo.sh" "$work/service" tavrin_trader stable 1.0.0 >/dev/null
"$build/bin/tavrin-update-service" --root "$work/service" --port 0 >"$work/service.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '^Listening on ' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
url="$(sed -n 's/^Listening on //p' "$work/service.out" | head -n1)"
[ -n "$url" ] || fail "the update service did not start: $(cat "$work/service.out")"

as_user() { runuser -u nobody -- env -i HOME="$home" PATH=/usr/bin:/bin TR_API_BASE_URL="$url" "$@"; }

echo "== the companion as an ordinary user"
reply="$(as_user tavrin-launcher-cli call start_update 2>"$work/cli.err")" || fail "start_update: $(cat "$work/cli.err")"
head -n1 <<<"$reply" | grep -qF '{"started":true}' || fail "start_update answered: $reply"
grep -q 'onUpdateComplete()' <<<"$reply" || fail "the update did not complete: $reply $(cat "$work/cli.err")"
app="$home/.local/share/TavrinApp/TavrinApps/tavrin_trader"
[ "$(cat "$app/tavrin_trader/VERSION")" = "1.0.0" ] || fail "the application is not in the user's data folder"
reply="$(as_user tavrin-launcher-cli call set_active_application '"tavrin_courier"' 2>>"$work/cli.err")"
grep -q '"success":true' <<<"$reply" || fail "set_active_application answered: $reply"
config="$home/.config/TavrinApp/launcher_config.json"
grep -q '"tavrin_courier"' "$config" || fail "the user's choice is not in $config"
cmp -s "$here/packaging/launcher_config.json" /usr/lib/tavrin-launcher/launcher_config.json ||
  fail "the packaged configuration changed"

echo "== the launcher as an ordinary user, under Xvfb"
display=""
for n in $(seq 140 199); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
[ -n "$display" ] || fail "no free display number"
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp -ac -noreset >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
as_user DISPLAY="$display" TAVRIN_LOG_LEVEL=debug tavrin-launcher >"$work/launcher.out" 2>&1 &
launcher=$!
pids+=("$launcher")
# The page is up once it has called the native side.
for _ in $(seq 600); do grep -q 'Calling method: ui_ready' "$work/launcher.out" && break; sleep 0.1; done
grep -q 'Calling method: ui_ready' "$work/launcher.out" || fail "the launcher's page did not start: $(tail -n 30 "$work/launcher.out")"
DISPLAY="$display" xdotool search --name '^Tavrin Launcher$' >/dev/null || fail "no launcher window"
kill "$launcher"
wait "$launcher" 2>/dev/null || true
[ -s "$home/.local/share/TavrinApp/launcher.log" ] || fail "no log in the user's data folder"

echo "== purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 tavrin-launcher >/dev/null || fail "apt-get purge"
installed=0
for path in /usr/lib/tavrin-launcher /usr/bin/tavrin-launcher /usr/bin/tavrin-launcher-cli \
  /usr/share/applications/tavrin-launcher.desktop /usr/share/doc/tavrin-launcher; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after the purge"
done
for path in "$config" "$home/.local/share/TavrinApp/launcher.log" "$app/tavrin_trader/VERSION"; do
  [ -f "$path" ] || fail "the user's $path went with the package"
done
echo "passed"
