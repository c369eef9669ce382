"""Derives a model folder's tokenizer files from the Qwen3 tokenizer package.

usage: qwen3_tokenizer_files.py PACKAGE_DIR OUT_DIR
Reads PACKAGE_DIR/models/tokenizer.json and tokenizer_config.json; writes OUT_DIR/vocab.json
(model.vocab), OUT_DIR/merges.txt (a version line, then "left right" per merge, in order) and
OUT_DIR/tokenizer_config.json (the package's, with its "added_tokens_decoder").
"""
import json
import os
import sys


def main(package_dir, out_dir):
    models = os.path.join(package_dir, "models")
    with open(os.path.join(models, "tokenizer.json"), encoding="utf-8") as f:
        tokenizer = json.load(f)
    with open(os.path.join(models, "tokenizer_config.json"), encoding="utf-8") as f:
        config = json.load(f)
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer["model"]["vocab"], f, ensure_ascii=False)
    with open(os.path.join(out_dir, "merges.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.write("#version: 0.2\n")
        for merge in tokenizer["model"]["merges"]:
            f.write((merge if isinstance(merge, str) else " ".join(merge)) + "\n")
    with open(os.path.join(out_dir, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
