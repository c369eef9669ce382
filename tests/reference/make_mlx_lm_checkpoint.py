#!/usr/bin/env python3
"""Seeded tiny language-model checkpoints in the MLX layout (mlx-lm's names, affine-quantised
linears and embeddings, float norms), for the GGUF conversion tests. See README.md."""
import argparse
import json
import os
import shutil
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mlx_quant  # noqa: E402
import qwen3_bpe  # noqa: E402
from safetensors_np import round_to, save_folder, store_as  # noqa: E402

ARCHS = ("qwen3", "llama", "mistral", "granite", "gemma3_text", "phi3", "qwen3_5")


def parse_args(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--arch", choices=ARCHS, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--bits", type=int, default=4, help="16 for an unquantised checkpoint")
    p.add_argument("--group-size", type=int, default=64)
    p.add_argument("--config-group-size", type=int, help="group size the config states (default: the real one)")
    p.add_argument("--dtype", default="bfloat16", choices=("bfloat16", "float16", "float32"))
    p.add_argument("--tokenizer-dir", required=True,
                   help="folder with tokenizer.json and/or tokenizer.model, and tokenizer_config.json")
    p.add_argument("--vocab-size", type=int, required=True)
    p.add_argument("--hidden-size", type=int, default=64)
    p.add_argument("--layers", type=int, default=2)
    p.add_argument("--heads", type=int, default=4)
    p.add_argument("--kv-heads", type=int, default=2)
    p.add_argument("--head-dim", type=int, default=16)
    p.add_argument("--intermediate-size", type=int, default=128)
    p.add_argument("--rope-theta", type=float, default=10000.0)
    p.add_argument("--llama3-rope", action="store_true", help="Llama 3.x long-context rope scaling")
    p.add_argument("--untied", action="store_true", help="a separate lm_head")
    p.add_argument("--drop", action="append", default=[], help="leave this tensor out")
    p.add_argument("--preset", choices=("qwen3-1.7b",), help="published dimensions, random packed weights")
    # Qwen3.5's gated delta-net layers
    p.add_argument("--linear-key-heads", type=int, default=2)
    p.add_argument("--linear-value-heads", type=int, default=4)
    p.add_argument("--linear-head-dim", type=int, default=32)
    p.add_argument("--full-attention-interval", type=int, default=2)
    p.add_argument("--crafted-answer", help="weights whose greedy answer to any prompt is this text (Qwen3)")
    return p.parse_args(argv)


def build_config(a):
    c = {
        "model_type": a.arch,
        "architectures": [{"qwen3": "Qwen3ForCausalLM", "llama": "LlamaForCausalLM", "mistral": "MistralForCausalLM",
                           "granite": "GraniteForCausalLM", "gemma3_text": "Gemma3ForCausalLM",
                           "phi3": "Phi3ForCausalLM", "qwen3_5": "Qwen3_5ForConditionalGeneration"}[a.arch]],
        "vocab_size": a.vocab_size,
        "hidden_size": a.hidden_size,
        "intermediate_size": a.intermediate_size,
        "num_hidden_layers": a.layers,
        "num_attention_heads": a.heads,
        "num_key_value_heads": a.kv_heads,
        "head_dim": a.head_dim,
        "rms_norm_eps": 1e-6,
        "rope_theta": a.rope_theta,
        "max_position_embeddings": 4096,
        "tie_word_embeddings": not a.untied,
        "hidden_act": "silu",
        "torch_dtype": a.dtype,
    }
    if a.llama3_rope:
        c["rope_scaling"] = {"rope_type": "llama3", "factor": 32.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
                             "original_max_position_embeddings": 64}
    if a.arch == "granite":
        c.update({"embedding_multiplier": 12.0, "residual_multiplier": 0.22, "attention_multiplier": 0.09,
                  "logits_scaling": 8.0})
    if a.arch == "gemma3_text":
        # Every other layer local, with a window shorter than the test prompt.
        c.update({"hidden_activation": "gelu_pytorch_tanh", "query_pre_attn_scalar": a.head_dim,
                  "sliding_window": 4, "sliding_window_pattern": 2, "rope_local_base_freq": 10000.0,
                  "rope_theta": 1000000.0, "rope_scaling": {"rope_type": "linear", "factor": 8.0},
                  "final_logit_softcapping": None, "tie_word_embeddings": True})
    if a.arch == "phi3":
        rotary = int(0.75 * a.hidden_size) // a.heads
        rng = np.random.default_rng(a.seed + 1)
        c.update({"partial_rotary_factor": 0.75, "max_position_embeddings": 131072,
                  "original_max_position_embeddings": 4096, "sliding_window": 262144,
                  "rope_scaling": {"type": "longrope",
                                   "long_factor": [float(x) for x in 1.0 + 4.0 * rng.random(rotary // 2)],
                                   "short_factor": [float(x) for x in 1.0 + rng.random(rotary // 2)]}})
        c.pop("head_dim")
    if a.arch == "qwen3_5":
        # The published layout: the language model's config nested under the vision-language one.
        pairs = a.head_dim // 8  # a quarter of each head rotates
        c.update({"linear_num_key_heads": a.linear_key_heads, "linear_num_value_heads": a.linear_value_heads,
                  "linear_key_head_dim": a.linear_head_dim, "linear_value_head_dim": a.linear_head_dim,
                  "linear_conv_kernel_dim": 4, "full_attention_interval": a.full_attention_interval,
                  "model_type": "qwen3_5_text",
                  "rope_parameters": {"rope_type": "default", "rope_theta": a.rope_theta, "partial_rotary_factor": 0.25,
                                      "mrope_interleaved": True,
                                      "mrope_section": [-(-pairs // 3), -(-(pairs - 1) // 3), -(-(pairs - 2) // 3)]}})
        c.pop("rope_theta")
        c = {"model_type": "qwen3_5", "architectures": c.pop("architectures"), "text_config": c,
             "tie_word_embeddings": c["tie_word_embeddings"]}
    if a.bits != 16:
        q = {"group_size": a.config_group_size or a.group_size, "bits": a.bits, "mode": "affine"}
        c["quantization"] = q
        c["quantization_config"] = dict(q)
    return c


def weights(a, rng):
    h, hd, ff = a.hidden_size, a.head_dim, a.intermediate_size
    t = {}

    def lin(name, rows, cols):
        t[name] = rng.standard_normal((rows, cols)) / np.sqrt(cols)

    def norm(name, n):
        t[name] = 1.0 + 0.2 * rng.standard_normal(n)

    gemma = a.arch == "gemma3_text"
    if gemma:  # stored as w for a (1 + w) scale
        def norm(name, n):
            t[name] = 0.2 * rng.standard_normal(n)

    t["model.embed_tokens.weight"] = rng.standard_normal((a.vocab_size, h)) / (np.sqrt(h) if gemma else 1.0)
    for i in range(a.layers):
        p = "model.layers.%d." % i
        norm(p + "input_layernorm.weight", h)
        if a.arch == "qwen3_5":
            qwen35_mixer(t, p, i, a, rng, lin, norm)
        elif a.arch == "phi3":
            lin(p + "self_attn.qkv_proj.weight", (a.heads + 2 * a.kv_heads) * hd, h)
        else:
            lin(p + "self_attn.q_proj.weight", a.heads * hd, h)
            lin(p + "self_attn.k_proj.weight", a.kv_heads * hd, h)
            lin(p + "self_attn.v_proj.weight", a.kv_heads * hd, h)
        if a.arch != "qwen3_5":
            lin(p + "self_attn.o_proj.weight", h, a.heads * hd)
        if a.arch in ("qwen3", "gemma3_text") or (a.arch == "qwen3_5" and is_full_attention(a, i)):
            norm(p + "self_attn.q_norm.weight", hd)
            norm(p + "self_attn.k_norm.weight", hd)
        norm(p + "post_attention_layernorm.weight", h)
        if gemma:
            norm(p + "pre_feedforward_layernorm.weight", h)
            norm(p + "post_feedforward_layernorm.weight", h)
        if a.arch == "phi3":
            lin(p + "mlp.gate_up_proj.weight", 2 * ff, h)
        else:
            lin(p + "mlp.gate_proj.weight", ff, h)
            lin(p + "mlp.up_proj.weight", ff, h)
        lin(p + "mlp.down_proj.weight", h, ff)
    norm("model.norm.weight", h)
    if a.untied:
        lin("lm_head.weight", a.vocab_size, h)
    return t


def is_full_attention(a, layer):
    return (layer + 1) % a.full_attention_interval == 0


def qwen35_mixer(t, p, layer, a, rng, lin, norm):
    """A full-attention layer's projections (the query doubled by its output gate), or a gated
    delta-net layer's, in the layout mlx-lm saves: a depthwise conv kernel [channels, width, 1]
    and the norms already holding their (1 + w) scale."""
    h, hd = a.hidden_size, a.head_dim
    if is_full_attention(a, layer):
        lin(p + "self_attn.q_proj.weight", 2 * a.heads * hd, h)
        lin(p + "self_attn.k_proj.weight", a.kv_heads * hd, h)
        lin(p + "self_attn.v_proj.weight", a.kv_heads * hd, h)
        lin(p + "self_attn.o_proj.weight", h, a.heads * hd)
        return
    key_dim = a.linear_key_heads * a.linear_head_dim
    value_dim = a.linear_value_heads * a.linear_head_dim
    la = p + "linear_attn."
    lin(la + "in_proj_qkv.weight", 2 * key_dim + value_dim, h)
    lin(la + "in_proj_z.weight", value_dim, h)
    lin(la + "in_proj_b.weight", a.linear_value_heads, h)
    lin(la + "in_proj_a.weight", a.linear_value_heads, h)
    t[la + "conv1d.weight"] = rng.standard_normal((2 * key_dim + value_dim, 4, 1)) / 2.0
    t[la + "dt_bias"] = rng.standard_normal(a.linear_value_heads)
    # A gentle decay, so that the state holds several tokens (a state of one token makes the
    # normalised output hang on the sign of a single q·k).
    t[la + "A_log"] = np.log(rng.uniform(0.05, 0.5, a.linear_value_heads))
    norm(la + "norm.weight", a.linear_head_dim)
    lin(la + "out_proj.weight", h, value_dim)


def store(t, a):
    out = {}
    for name in list(t):
        v = t.pop(name)
        if name in a.drop:
            continue
        if a.bits != 16 and v.ndim == 2:
            packed, scales, biases = mlx_quant.quantize(round_to(v, a.dtype), a.group_size, a.bits, "float32")
            base = name[: -len(".weight")]
            out[name] = packed
            out[base + ".scales"] = store_as(scales, a.dtype)
            out[base + ".biases"] = store_as(biases, a.dtype)
        else:
            out[name] = store_as(v.astype(np.float32), a.dtype)
    return out


def craft_answer(t, a):
    """Every block adds nothing (zero projections, unit norms), so the logits depend on the last
    token alone: any token the answer does not hold leads to its first token, each answer token
    to the next, the last one to "<|im_end|>". One embedding dimension per answer token."""
    with open(os.path.join(a.tokenizer_dir, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    merges = [m if isinstance(m, str) else " ".join(m) for m in tok["model"]["merges"]]
    vocab = dict(tok["model"]["vocab"])
    vocab.update({t["content"]: t["id"] for t in tok.get("added_tokens", [])})
    ids = qwen3_bpe.Tokenizer(vocab, {m: r for r, m in enumerate(merges)}).encode(a.crafted_answer)
    if len(set(ids)) != len(ids) or len(ids) >= a.hidden_size:
        sys.exit("the answer needs distinct tokens, fewer than the hidden size")
    for name in t:
        t[name] = np.ones_like(t[name]) if t[name].ndim == 1 else np.zeros_like(t[name])
    embed, head = t["model.embed_tokens.weight"], t["lm_head.weight"]
    embed[:, 0] = 1.0
    head[ids[0], 0] = 10.0
    for slot, token in enumerate(ids, start=1):
        embed[token] = 0.0
        embed[token, slot] = 1.0
        head[ids[slot] if slot < len(ids) else vocab["<|im_end|>"], slot] = 10.0


def random_packed(a, rng):
    """Random quantised weights straight in their stored form: fast enough for full sizes."""
    shapes = {}
    h, hd, ff = a.hidden_size, a.head_dim, a.intermediate_size
    shapes["model.embed_tokens"] = (a.vocab_size, h)
    for i in range(a.layers):
        p = "model.layers.%d." % i
        shapes.update({p + "self_attn.q_proj": (a.heads * hd, h), p + "self_attn.k_proj": (a.kv_heads * hd, h),
                       p + "self_attn.v_proj": (a.kv_heads * hd, h), p + "self_attn.o_proj": (h, a.heads * hd),
                       p + "mlp.gate_proj": (ff, h), p + "mlp.up_proj": (ff, h), p + "mlp.down_proj": (h, ff)})
    out = {}
    for base, (rows, cols) in shapes.items():
        out[base + ".weight"] = rng.integers(0, 2 ** 32, (rows, cols * a.bits // 32), dtype=np.uint32)
        out[base + ".scales"] = store_as(rng.random((rows, cols // a.group_size), np.float32) * 0.01, a.dtype)
        out[base + ".biases"] = store_as(rng.random((rows, cols // a.group_size), np.float32) * -0.08, a.dtype)
    for i in range(a.layers):
        p = "model.layers.%d." % i
        for n, size in (("input_layernorm", h), ("post_attention_layernorm", h), ("self_attn.q_norm", hd),
                        ("self_attn.k_norm", hd)):
            out[p + n + ".weight"] = store_as(np.ones(size, np.float32), a.dtype)
    out["model.norm.weight"] = store_as(np.ones(h, np.float32), a.dtype)
    return out


def main(argv=None):
    a = parse_args(argv)
    if a.preset == "qwen3-1.7b":
        a.arch, a.hidden_size, a.layers, a.heads, a.kv_heads, a.head_dim = "qwen3", 2048, 28, 16, 8, 128
        a.intermediate_size, a.vocab_size, a.rope_theta = 6144, 151936, 1000000.0
    a.untied = a.untied or bool(a.crafted_answer)
    os.makedirs(a.out, exist_ok=True)
    rng = np.random.default_rng(a.seed)
    with open(os.path.join(a.out, "config.json"), "w") as f:
        json.dump(build_config(a), f, indent=2)
    if a.crafted_answer:
        t = weights(a, rng)
        craft_answer(t, a)
        tensors = store(t, a)
    else:
        tensors = random_packed(a, rng) if a.preset else store(weights(a, rng), a)
    if a.arch == "qwen3_5":  # the language model inside the vision-language checkpoint
        tensors = {"language_model." + k: v for k, v in tensors.items()}
    files = save_folder(tensors, a.out)
    for name in ("tokenizer.json", "tokenizer_config.json", "tokenizer.model"):
        src = os.path.join(a.tokenizer_dir, name)
        if os.path.exists(src):
            shutil.copyfile(src, os.path.join(a.out, name))
            files.append(name)
    print(json.dumps({"files": files}))


if __name__ == "__main__":
    main()
