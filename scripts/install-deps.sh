#!/usr/bin/env bash
# Brings every build, run and test dependency onto a Debian 12 machine; with the argument
# "demo", only what building and running the demonstration needs (scripts/run.sh), which keeps a
# first run on a fresh machine short.
# Idempotent: when everything is present it only runs dpkg queries and `npm ci` checks.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-4-dev libwebkitgtk-6.0-4
  nlohmann-json3-dev libcurl4-openssl-dev libarchive-dev libssl-dev libsodium-dev libx11-dev
  # The publisher deflates its ZIPs and the manifest library inflates chunks with zlib.
  zlib1g-dev
  # The update service's HTTP(S) front end.
  libmicrohttpd-dev
  # Configuring the build looks for GoogleTest even when only programs are built.
  libgtest-dev libgmock-dev
  # The demo: its publisher key, its ZIP builds, a virtual display where there is none.
  openssl libarchive-tools xvfb
)
if [ "${1:-}" != demo ]; then
  packages+=(
    xdotool x11-utils openbox chromium curl zip unzip
    p7zip-full libarchive-zip-perl python3
    imagemagick bc time
    # The load generator of scripts/bench-service.sh.
    wrk
    clang libclang-rt-14-dev
    # The Debian package (scripts/package-deb.sh): dpkg-shlibdeps finds its dependencies,
    # lintian checks it.
    dpkg-dev lintian
    # The static web server of the network tests, which run their own instance in the foreground
    # on a free port. (nginx-light is this package plus a module.) Where systemd runs, Debian
    # also starts its own nginx service on port 80: `systemctl disable --now nginx` if it is not
    # wanted.
    nginx
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js comes with the machine image on our machines; take Debian's only when there is none.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The prebuilt webview library, the bundler of the page script (esbuild, run by the build) and
# the browser-test driver come from npm, pinned by the lock file; `npm ci` installs all three in
# both modes. A node_modules from before esbuild joined is installed anew too.
stamp="$here/node_modules/.install-stamp"
if [ ! -f "$stamp" ] || [ "$here/package-lock.json" -nt "$stamp" ] ||
  [ ! -f "$here/node_modules/esbuild/package.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$stamp"
fi
