#!/usr/bin/env bash
# Installs what is missing, configures and builds. Usage: scripts/build.sh [--sanitize] [target...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

sanitize=OFF
build="${PARLWISE_BUILD_DIR:-$root/build}"
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=ON
  build="${PARLWISE_BUILD_DIR:-$root/build-asan}"
  shift
fi

"$here/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${PARLWISE_BUILD_TYPE:-Release}" \
  -DPARLWISE_SANITIZE="$sanitize" >/dev/null
# PARLWISE_JOBS caps the build when several builds share the machine.
cmake --build "$build" --parallel "${PARLWISE_JOBS:-$(nproc)}" ${1:+--target "$@"}
