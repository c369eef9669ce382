#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given time.
# Usage: scripts/fuzz.sh [seconds per target] [libFuzzer options...]
# PARLWISE_FUZZ_TARGETS picks them ("coreml checkpoints", the default).
#   coreml:      the ML Program runtime's readers; seeds from the Core ML fixtures; inputs in
#                bench/coreml/FuzzInput.h's format, regression cases in tests/platform/coreml.
#   checkpoints: safetensors, the engines' config.json, tokenizer files and GGUF; seeds from
#                the tiny checkpoints the tests generate and llama.cpp's vocabulary files; inputs
#                in bench/checkpoints/CheckpointFuzzInput.h's format, regression cases in the
#                reader's own tests.
# Crash inputs land in build-fuzz/findings/<target>.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${PARLWISE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-300}"
shift || true
targets="${PARLWISE_FUZZ_TARGETS:-coreml checkpoints}"

"$here/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPARLWISE_FUZZ=ON -DPARLWISE_BUILD_TESTS=OFF >/dev/null
for target in $targets; do
  cmake --build "$build" --parallel "${PARLWISE_JOBS:-$(nproc)}" --target "${target}_libfuzzer"
done

seed_coreml() {
  local corpus="$1" fixtures="${PARLWISE_FIXTURES:-$root/../shared/fixtures}/coreml" i=0
  while IFS= read -r -d '' mil; do
    weights="$(dirname "$mil")/weights/weight.bin"
    { printf 'M'; cat "$mil"; printf '\0'; if [ -f "$weights" ]; then head -c 65536 "$weights"; fi; } >"$corpus/mil-$i"
    i=$((i + 1))
  done < <(find "$fixtures" -name model.mil -size -256k -print0)
  while IFS= read -r -d '' spec; do
    { printf 'S'; cat "$spec"; } >"$corpus/spec-$i"
    i=$((i + 1))
  done < <(find "$fixtures" -name model.mlmodel -size -1024k -print0)
}

# One seed: a kind byte, then the files (two are split by a NUL byte).
seed() {
  local out="$1" kind="$2"
  shift 2
  { printf '%s' "$kind"; cat "$1"; if [ $# -gt 1 ]; then printf '\0'; cat "$2"; fi; } >"$out"
}

seed_checkpoints() {
  local corpus="$1" made="$build/seed-checkpoints" refs="$root/tests/reference"
  rm -rf "$made" && mkdir -p "$made"
  /usr/bin/python3 "$refs/make_qwen3_asr_checkpoint.py" --out "$made/qwen3" --bits 4 --vocab-size 512 >/dev/null
  /usr/bin/python3 "$refs/cohere_reference.py" make-checkpoint --out "$made/cohere" >/dev/null
  /usr/bin/python3 "$refs/qwen3_tts_talker.py" make --out "$made/talker" >/dev/null || true
  /usr/bin/python3 "$refs/make_mlx_lm_checkpoint.py" --arch qwen3 --synthetic-tokenizer --vocab-size 300 --out "$made/mlx" >/dev/null || true
  seed "$corpus/qwen3-config" q "$made/qwen3/config.json"
  seed "$corpus/qwen3-tokenizer" v "$made/qwen3/vocab.json" "$made/qwen3/merges.txt"
  seed "$corpus/cohere-config" c "$made/cohere/config.json"
  seed "$corpus/cohere-spm" p "$made/cohere/tokenizer.model"
  for f in "$made"/*/*.safetensors; do head -c 1048576 "$f" >"$made/cut" && seed "$corpus/st-$(basename "$(dirname "$f")")" s "$made/cut"; done
  [ -f "$made/talker/config.json" ] && seed "$corpus/talker-config" t "$made/talker/config.json"
  [ -f "$made/mlx/config.json" ] && seed "$corpus/mlx-config" m "$made/mlx/config.json"
  [ -f "$made/mlx/tokenizer.json" ] && seed "$corpus/mlx-tokenizer" j "$made/mlx/tokenizer.json"
  printf '{"sampling_rate": 24000, "encoder_config": {"num_filters": 64}, "decoder_config": {"num_heads": 16}}' >"$made/codec.json"
  seed "$corpus/codec-config" k "$made/codec.json"
  local vocab="${PARLWISE_LLAMA_MODELS:-${PARLWISE_DEPS_CACHE:-$root/.deps}/llama.cpp/models}"
  for f in "$vocab"/ggml-vocab-*.gguf; do
    [ -f "$f" ] && [ "$(stat -c %s "$f")" -lt 4000000 ] && seed "$corpus/gguf-$(basename "$f" .gguf)" f "$f"
  done
  return 0
}

for target in $targets; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  "seed_$target" "$corpus"
  (cd "$findings" && "$build/bench/$target/${target}_libfuzzer" -max_total_time="$seconds" -rss_limit_mb=4096 \
    -max_len=1048576 -timeout=30 "$@" "$corpus")
done
