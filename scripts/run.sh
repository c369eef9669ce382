#!/usr/bin/env bash
# Builds Parlwise and starts it (tray application).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
"$here/build.sh" parlwise
exec "${PARLWISE_BUILD_DIR:-$root/build}/src/app/parlwise" "$@"
