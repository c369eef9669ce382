#!/usr/bin/env bash
# Writes a random checkpoint of a published Qwen3-ASR size into a temporary folder (never
# commit it) and prints the folder. Usage: make_full_size_checkpoint.sh 0.6b|1.7b 16|8|4 [dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
size="${1:?size 0.6b or 1.7b}"
bits="${2:?bits 16, 8, 4, ...}"
dir="${3:-$(mktemp -d)/Qwen3-ASR-${size}-${bits}bit}"
/usr/bin/python3 "$here/../../tests/reference/make_qwen3_asr_checkpoint.py" --out "$dir" --preset "$size" --bits "$bits" >/dev/null
echo "$dir"
