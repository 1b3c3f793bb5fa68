#!/usr/bin/env bash
# Installs what is missing, builds, and starts the launcher.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
exec "${TAVRIN_BUILD_DIR:-$here/build}/bin/tavrin-launcher"
