#!/usr/bin/env bash
# Writes a random float16 checkpoint of the published Cohere Transcribe size (about 4 GB) into a
# temporary folder (never commit it) and prints the folder. Usage: make_full_size_cohere_checkpoint.sh [dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir="${1:-$(mktemp -d)/cohere-transcribe-full-fp16}"
/usr/bin/python3 "$here/../../tests/reference/cohere_reference.py" make-checkpoint --out "$dir" --dtype float16 \
  --n-layers 48 --d-model 1280 --n-heads 8 --ff 4 --kernel 9 --channels 256 --hidden 1024 --inner 4096 \
  --dec-heads 8 --dec-layers 8 --max-seq 1024 --vocab 16384 >/dev/null
echo "$dir"
