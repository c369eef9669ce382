"""Byte-level BPE of the Qwen3 tokenizer files (vocab.json, merges.txt, tokenizer_config.json),
enough for the recognition prompt: plain-text encoding (no special-token splitting) and decoding.

Pre-tokenisation splits before every space, line feed and tab and nowhere else. Characters are
Unicode code points here, except that a carriage return followed by a line feed stays one
character (the only multi-code-point cluster the prompts can hold).
"""
import json
import os
import re


def byte_to_unicode():
    printable = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table = {b: chr(b) for b in printable}
    n = 0
    for b in range(256):
        if b not in table:
            table[b] = chr(0x100 + n)
            n += 1
    return table


BYTE_TO_UNICODE = byte_to_unicode()
UNICODE_TO_BYTE = {c: b for b, c in BYTE_TO_UNICODE.items()}


def byte_encode(word):
    return "".join(BYTE_TO_UNICODE[b] for b in word.encode("utf-8"))


def pre_tokenize(text):
    words, cur, i = [], "", 0
    while i < len(text):
        ch = text[i]
        if ch == "\r" and i + 1 < len(text) and text[i + 1] == "\n":
            ch = "\r\n"
        if ch in (" ", "\n", "\t"):
            if cur:
                words.append(cur)
            cur = ch
        else:
            cur += ch
        i += len(ch)
    if cur:
        words.append(cur)
    return [byte_encode(w) for w in words]


class Tokenizer:
    def __init__(self, vocab, merges_ranks):
        self.token_to_id = dict(vocab)
        self.id_to_token = {i: t for t, i in vocab.items()}
        self.ranks = merges_ranks

    @classmethod
    def from_directory(cls, folder):
        with open(os.path.join(folder, "vocab.json"), encoding="utf-8") as f:
            vocab = json.load(f)
        cfg_path = os.path.join(folder, "tokenizer_config.json")
        if os.path.exists(cfg_path):
            try:
                with open(cfg_path, encoding="utf-8") as f:
                    added = json.load(f).get("added_tokens_decoder", {})
                for k, v in added.items():
                    if isinstance(v, dict) and isinstance(v.get("content"), str):
                        vocab[v["content"]] = int(k)
            except (ValueError, OSError):
                pass
        ranks = {}
        merges_path = os.path.join(folder, "merges.txt")
        if os.path.exists(merges_path):
            with open(merges_path, encoding="utf-8", newline="") as f:
                # every line separator is a split point of its own: CR LF leaves an empty line
                lines = re.split("[\r\n\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029]", f.read())
            for rank, line in enumerate(lines):
                parts = line.split(" ")
                if line and not line.startswith("#") and len(parts) == 2:
                    ranks[line] = rank
        return cls(vocab, ranks)

    def bpe(self, word):
        symbols = list(word)
        while len(symbols) > 1:
            best = None
            for a, b in zip(symbols, symbols[1:]):
                r = self.ranks.get(a + " " + b)
                if r is not None and (best is None or r < best[0]):
                    best = (r, a, b)
            if best is None:
                break
            _, a, b = best
            out, i = [], 0
            while i < len(symbols):
                if i + 1 < len(symbols) and symbols[i] == a and symbols[i + 1] == b:
                    out.append(a + b)
                    i += 2
                else:
                    out.append(symbols[i])
                    i += 1
            symbols = out
        return symbols

    def encode(self, text):
        if not self.ranks:
            return [self.token_to_id[c] for c in text if c in self.token_to_id]
        ids = []
        for word in pre_tokenize(text):
            ids.extend(self.token_to_id[p] for p in self.bpe(word) if p in self.token_to_id)
        return ids

    def decode(self, ids):
        out = bytearray()
        for i in ids:
            tok = self.id_to_token.get(int(i))
            if tok is None or (tok.startswith("<|") and tok.endswith("|>")):
                continue
            if tok.startswith("<") and tok.endswith(">") and "|" not in tok:
                out += tok.encode("utf-8")
                continue
            for c in tok:
                out += bytes([UNICODE_TO_BYTE[c]]) if c in UNICODE_TO_BYTE else c.encode("utf-8")
        # undecodable bytes become U+FFFD instead of emptying the whole text
        return out.decode("utf-8", errors="replace").strip(" \t")
