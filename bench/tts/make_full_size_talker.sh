#!/usr/bin/env bash
# Writes a random bf16 talker of a published size into a temporary folder (never commit it)
# and prints the folder. Usage: make_full_size_talker.sh 0.6b|1.7b [dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
size="${1:?size 0.6b or 1.7b}"
dir="${2:-$(mktemp -d)/Qwen3-TTS-talker-${size}}"
/usr/bin/python3 "$here/../../tests/reference/qwen3_tts_talker.py" make --out "$dir" --preset "$size" --dtype bfloat16 >/dev/null
echo "$dir"
