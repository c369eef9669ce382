#!/usr/bin/env bash
# Installs what is missing, builds, starts the test rigs and runs every test.
# Usage: scripts/test.sh [--sanitize] [ctest arguments...]   e.g. scripts/test.sh -L foundation
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

build="${PARLWISE_BUILD_DIR:-$root/build}"
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  flags=(--sanitize)
  build="${PARLWISE_BUILD_DIR:-$root/build-asan}"
  export ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"
  shift
fi

"$here/build.sh" "${flags[@]}"
# Tests run side by side; ggml's workers spin while they wait, so one thread per model keeps
# them from starving each other.
export PARLWISE_ML_THREADS="${PARLWISE_ML_THREADS:-1}"
exec "$root/tests/support/with-rigs.sh" \
  ctest --test-dir "$build" --output-on-failure --parallel "${PARLWISE_JOBS:-$(nproc)}" "$@"
