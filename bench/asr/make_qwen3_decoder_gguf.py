#!/usr/bin/python3
"""Writes a random GGUF of the Qwen3 text decoder of a Qwen3-ASR size (tied embeddings, no
vocabulary), so that llama.cpp's own kernels can be timed on the same shapes as our decoder.

    make_qwen3_decoder_gguf.py --out decoder.gguf [--preset 0.6b|1.7b] [--type q8_0|q4_1|f16|bf16]

Needs gguf-py from the pinned llama.cpp tree on PYTHONPATH."""
import argparse

import numpy as np
import gguf

PRESETS = {
    "0.6b": dict(hidden=1024, layers=28, heads=16, kv_heads=8, head_dim=128, ffn=3072),
    "1.7b": dict(hidden=2048, layers=28, heads=16, kv_heads=8, head_dim=128, ffn=6144),
}
VOCAB = 151936
TYPES = {
    "q8_0": gguf.GGMLQuantizationType.Q8_0,
    "q4_1": gguf.GGMLQuantizationType.Q4_1,
    "f16": gguf.GGMLQuantizationType.F16,
    "bf16": gguf.GGMLQuantizationType.BF16,
}
FILE_TYPES = {"q8_0": gguf.LlamaFileType.MOSTLY_Q8_0, "q4_1": gguf.LlamaFileType.MOSTLY_Q4_1,
              "f16": gguf.LlamaFileType.MOSTLY_F16, "bf16": gguf.LlamaFileType.MOSTLY_BF16}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--preset", choices=sorted(PRESETS), default="0.6b")
    ap.add_argument("--type", choices=sorted(TYPES), default="q8_0")
    args = ap.parse_args()
    p = PRESETS[args.preset]
    qtype = TYPES[args.type]
    rng = np.random.default_rng(0)

    w = gguf.GGUFWriter(args.out, "qwen3")
    w.add_context_length(4096)
    w.add_embedding_length(p["hidden"])
    w.add_block_count(p["layers"])
    w.add_feed_forward_length(p["ffn"])
    w.add_head_count(p["heads"])
    w.add_head_count_kv(p["kv_heads"])
    w.add_key_length(p["head_dim"])
    w.add_value_length(p["head_dim"])
    w.add_rope_freq_base(1000000.0)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_file_type(FILE_TYPES[args.type])
    w.add_tokenizer_model("none")
    w.add_vocab_size(VOCAB)

    def matrix(name, rows, cols):
        data = (rng.standard_normal((rows, cols), dtype=np.float32) * 0.02)
        w.add_tensor(name, gguf.quants.quantize(data, qtype), raw_dtype=qtype)

    def vector(name, n):
        w.add_tensor(name, np.ones(n, dtype=np.float32))

    hd, h = p["head_dim"], p["hidden"]
    matrix("token_embd.weight", VOCAB, h)
    vector("output_norm.weight", h)
    for i in range(p["layers"]):
        b = f"blk.{i}."
        vector(b + "attn_norm.weight", h)
        vector(b + "ffn_norm.weight", h)
        vector(b + "attn_q_norm.weight", hd)
        vector(b + "attn_k_norm.weight", hd)
        matrix(b + "attn_q.weight", p["heads"] * hd, h)
        matrix(b + "attn_k.weight", p["kv_heads"] * hd, h)
        matrix(b + "attn_v.weight", p["kv_heads"] * hd, h)
        matrix(b + "attn_output.weight", h, p["heads"] * hd)
        matrix(b + "ffn_gate.weight", p["ffn"], h)
        matrix(b + "ffn_up.weight", p["ffn"], h)
        matrix(b + "ffn_down.weight", h, p["ffn"])
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main()
