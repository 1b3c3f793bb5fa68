#!/usr/bin/env bash
# Installs what is missing, builds what the demonstration runs (not the test suites), and starts
# it: the update service on 127.0.0.1 and the launcher pointed at it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh" demo
TAVRIN_BUILD_TARGETS=demo_programs bash "$here/scripts/build.sh"
exec bash "$here/scripts/demo.sh"
