#!/usr/bin/python3
"""Writes a random f16 GGUF of the gemma4 architecture with the E4B layer shapes (hidden 2560,
8 query heads of 256, 2 key/value heads, feed-forward 10240), a small vocabulary and no
per-layer embeddings, for timing decoder layers.

usage: random_gemma4_gguf.py OUT.gguf LAYERS [GGUF_PY_DIR]
"""
import sys

import numpy as np

out, layers = sys.argv[1], int(sys.argv[2])
if len(sys.argv) > 3:
    sys.path.insert(0, sys.argv[3])
import gguf  # noqa: E402

HIDDEN, HEADS, KV_HEADS, HEAD_DIM, FF, VOCAB, CONTEXT = 2560, 8, 2, 256, 10240, 256, 512
rng = np.random.default_rng(1)

w = gguf.GGUFWriter(out, "gemma4")
w.add_block_count(layers)
w.add_context_length(CONTEXT)
w.add_embedding_length(HIDDEN)
w.add_feed_forward_length(FF)
w.add_head_count(HEADS)
w.add_head_count_kv(KV_HEADS)
w.add_key_length(HEAD_DIM)
w.add_value_length(HEAD_DIM)
w.add_key_length_swa(HEAD_DIM)
w.add_value_length_swa(HEAD_DIM)
w.add_sliding_window(CONTEXT)
w.add_sliding_window_pattern([True] * layers)
w.add_layer_norm_rms_eps(1e-6)
w.add_embedding_length_per_layer_input(0)
w.add_rope_freq_base(10000.0)
w.add_tokenizer_model("llama")
w.add_token_list([f"<t{i}>" for i in range(VOCAB)])
w.add_token_scores([0.0] * VOCAB)
w.add_token_types([1] * VOCAB)


def tensor(name, *shape):  # numpy shape, outermost first
    w.add_tensor(name, (rng.standard_normal(shape) * 0.02).astype(np.float16))


def norm(name, n):
    w.add_tensor(name, np.ones(n, dtype=np.float32))


tensor("token_embd.weight", VOCAB, HIDDEN)
norm("output_norm.weight", HIDDEN)
for l in range(layers):
    b = f"blk.{l}."
    norm(b + "attn_norm.weight", HIDDEN)
    tensor(b + "attn_q.weight", HEADS * HEAD_DIM, HIDDEN)
    tensor(b + "attn_k.weight", KV_HEADS * HEAD_DIM, HIDDEN)
    tensor(b + "attn_v.weight", KV_HEADS * HEAD_DIM, HIDDEN)
    tensor(b + "attn_output.weight", HIDDEN, HEADS * HEAD_DIM)
    norm(b + "attn_q_norm.weight", HEAD_DIM)
    norm(b + "attn_k_norm.weight", HEAD_DIM)
    norm(b + "post_attention_norm.weight", HIDDEN)
    norm(b + "ffn_norm.weight", HIDDEN)
    tensor(b + "ffn_gate.weight", FF, HIDDEN)
    tensor(b + "ffn_up.weight", FF, HIDDEN)
    tensor(b + "ffn_down.weight", HIDDEN, FF)
    norm(b + "post_ffw_norm.weight", HIDDEN)
w.write_header_to_file()
w.write_kv_data_to_file()
w.write_tensors_to_file()
w.close()
