#!/usr/bin/env python3
"""tokenizer.json in the Llama 2 form (BPE over "▁"-marked text with byte fallback) and a
tokenizer_config.json for a SentencePiece BPE model trained by spm_train, from its .vocab file
(one "piece<TAB>score" line per id). See README.md."""
import argparse
import json
import os
import shutil

MARK = "\u2581"


def read_vocab(path):
    with open(path, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip("\n")]
    return [(piece, float(score)) for piece, score in rows]


def merges_of(pieces):
    """Every split of a piece into two pieces of the vocabulary, ordered by the merged piece's
    score (best first), ties by the ids of the two halves: how SentencePiece's scores become ranks."""
    ids = {p: i for i, (p, _) in enumerate(pieces)}
    found = []
    for piece, score in pieces:
        local = [(piece[:i], piece[i:], score) for i in range(1, len(piece)) if piece[:i] in ids and piece[i:] in ids]
        found.extend(sorted(local, key=lambda m: (ids[m[0]], ids[m[1]])))
    found.sort(key=lambda m: m[2], reverse=True)
    return [[left, right] for left, right, _ in found]


def tokenizer_json(pieces, form):
    specials = {"<unk>", "<s>", "</s>"}
    added = [{"id": i, "content": p, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
              "special": True} for i, (p, _) in enumerate(pieces) if p in specials]
    if form == "metaspace":
        normalizer = None
        pre = {"type": "Metaspace", "replacement": MARK, "prepend_scheme": "first", "split": False}
    else:
        normalizer = {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": MARK},
                                                          {"type": "Replace", "pattern": {"String": " "},
                                                           "content": MARK}]}
        pre = None
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": normalizer,
            "pre_tokenizer": pre, "post_processor": None,
            "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": MARK},
                                                          "content": " "}, {"type": "ByteFallback"},
                                                         {"type": "Fuse"}, {"type": "Strip", "content": " ",
                                                                            "start": 1, "stop": 0}]},
            "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                      "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                      "vocab": {p: i for i, (p, _) in enumerate(pieces)}, "merges": merges_of(pieces)}}


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--vocab", required=True, help="the .vocab file spm_train wrote")
    p.add_argument("--out", required=True)
    p.add_argument("--form", choices=("metaspace", "prepend", "model-only"), default="metaspace",
                   help="how tokenizer.json marks the text; model-only writes no tokenizer.json")
    p.add_argument("--model", help="a tokenizer.model to copy beside it")
    a = p.parse_args(argv)
    os.makedirs(a.out, exist_ok=True)
    pieces = read_vocab(a.vocab)
    if a.form != "model-only":
        with open(os.path.join(a.out, "tokenizer.json"), "w", encoding="utf-8") as f:
            json.dump(tokenizer_json(pieces, a.form), f, ensure_ascii=False)
    if a.model:
        shutil.copyfile(a.model, os.path.join(a.out, "tokenizer.model"))
    config = {"bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>", "add_bos_token": True,
              "add_eos_token": False,
              "chat_template": "{{ bos_token }}{% for m in messages %}[INST] {{ m['content'] }} [/INST]{% endfor %}"}
    with open(os.path.join(a.out, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False, indent=2)


if __name__ == "__main__":
    main()
