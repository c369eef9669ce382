#!/usr/bin/env bash
# Builds the runtime's libFuzzer target with clang and runs it.
# Usage: scripts/fuzz.sh [seconds] [libFuzzer options...]
# Seeds come from the Core ML fixtures; crash inputs land in build-fuzz/findings (their format
# is bench/coreml/FuzzInput.h's) and should become regression cases in tests/platform/coreml.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${PARLWISE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-300}"
shift || true

"$here/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPARLWISE_FUZZ=ON -DPARLWISE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "${PARLWISE_JOBS:-$(nproc)}" --target coreml_libfuzzer

fixtures="${PARLWISE_FIXTURES:-$root/../shared/fixtures}/coreml"
corpus="$build/corpus"
mkdir -p "$corpus" "$build/findings"
i=0
while IFS= read -r -d '' mil; do
  weights="$(dirname "$mil")/weights/weight.bin"
  { printf 'M'; cat "$mil"; printf '\0'; if [ -f "$weights" ]; then head -c 65536 "$weights"; fi; } >"$corpus/mil-$i"
  i=$((i + 1))
done < <(find "$fixtures" -name model.mil -size -256k -print0)
while IFS= read -r -d '' spec; do
  { printf 'S'; cat "$spec"; } >"$corpus/spec-$i"
  i=$((i + 1))
done < <(find "$fixtures" -name model.mlmodel -size -1024k -print0)

cd "$build/findings"
"$build/bench/coreml/coreml_libfuzzer" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=1048576 \
  -timeout=30 "$@" "$corpus"
