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

ARCHS = ("qwen3", "llama", "mistral", "granite", "gemma3_text", "phi3", "qwen3_5", "gemma3n", "gemma4")


def parse_args(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--arch", choices=ARCHS, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--bits", type=int, default=4, help="16 for an unquantised checkpoint")
    p.add_argument("--group-size", type=int, default=64)
    p.add_argument("--config-group-size", type=int, help="group size the config states (default: the real one)")
    p.add_argument("--dtype", default="bfloat16", choices=("bfloat16", "float16", "float32"))
    p.add_argument("--tokenizer-dir",
                   help="folder with tokenizer.json and/or tokenizer.model, and tokenizer_config.json")
    p.add_argument("--synthetic-tokenizer", action="store_true",
                   help="write a small byte-fallback tokenizer of Gemma's form instead of copying one")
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
    # Gemma 3n / Gemma 4: per-layer token tables (fewer rows than the vocabulary) and the last
    # layers reading the keys and values of earlier ones
    p.add_argument("--per-layer-vocab", type=int, help="rows of the per-layer table (default: the vocabulary)")
    p.add_argument("--shared-kv-layers", type=int, default=0)
    p.add_argument("--split-per-layer-table", action="store_true", help="one per-layer table per layer")
    p.add_argument("--crafted-answer", help="weights whose greedy answer to any prompt is this text (Qwen3)")
    return p.parse_args(argv)


def build_config(a):
    c = {
        "model_type": a.arch,
        "architectures": [{"qwen3": "Qwen3ForCausalLM", "llama": "LlamaForCausalLM", "mistral": "MistralForCausalLM",
                           "granite": "GraniteForCausalLM", "gemma3_text": "Gemma3ForCausalLM",
                           "phi3": "Phi3ForCausalLM", "qwen3_5": "Qwen3_5ForConditionalGeneration"}.get(a.arch, "")],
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
    if a.arch in ("gemma3n", "gemma4"):
        c = gemma_nested_config(a, c)
    if a.bits != 16:
        q = {"group_size": a.config_group_size or a.group_size, "bits": a.bits, "mode": "affine"}
        c["quantization"] = q
        c["quantization_config"] = dict(q)
    return c


def layer_types(a, period):
    return ["full_attention" if (i + 1) % period == 0 else "sliding_attention" for i in range(a.layers)]


def gemma_nested_config(a, c):
    """Gemma 3n's and Gemma 4's text config, nested as their checkpoints keep it. Gemma 3n with
    the sizes llama.cpp builds it with (AltUp 4, Laurel 64, 256 per-layer inputs, sparsity 0.95
    in the first ten layers)."""
    c = dict(c)
    for k in ("architectures", "tie_word_embeddings"):
        c.pop(k)
    c.update({"hidden_activation": "gelu_pytorch_tanh", "sliding_window": 4, "final_logit_softcapping": 30.0,
              "vocab_size_per_layer_input": a.per_layer_vocab or a.vocab_size,
              "num_kv_shared_layers": a.shared_kv_layers})
    if a.arch == "gemma3n":
        c.update({"model_type": "gemma3n_text", "hidden_size_per_layer_input": 256, "laurel_rank": 64,
                  "altup_num_inputs": 4, "altup_active_idx": 0, "altup_coef_clip": 0.5, "altup_correct_scale": True,
                  "layer_types": layer_types(a, 5), "intermediate_size": [a.intermediate_size] * a.layers,
                  "activation_sparsity_pattern": [0.95 if i < 10 else 0.0 for i in range(a.layers)],
                  "rope_theta": 1000000.0, "rope_local_base_freq": 10000.0, "query_pre_attn_scalar": a.head_dim})
        return {"model_type": "gemma3n", "architectures": ["Gemma3nForConditionalGeneration"], "text_config": c}
    c.update({"model_type": "gemma4_text", "global_head_dim": 2 * a.head_dim, "hidden_size_per_layer_input": 32,
              "layer_types": layer_types(a, 3), "use_double_wide_mlp": True, "attention_k_eq_v": False,
              "enable_moe_block": False, "tie_word_embeddings": not a.untied,
              "rope_parameters": {"full_attention": {"partial_rotary_factor": 0.25, "rope_theta": 1000000.0,
                                                     "rope_type": "proportional"},
                                  "sliding_attention": {"rope_theta": 10000.0, "rope_type": "default"}}})
    c.pop("rope_theta")
    return {"model_type": "gemma4", "architectures": ["Gemma4ForConditionalGeneration"], "text_config": c,
            "tie_word_embeddings": not a.untied}


def gemma_family_weights(a, rng, lin, norm, t):
    """Gemma 3n's and Gemma 4's layers: norms stored as they scale, per-layer inputs, and Gemma
    3n's AltUp and Laurel modules."""
    h, hd, L = a.hidden_size, a.head_dim, a.layers
    n3 = a.arch == "gemma3n"
    per_layer = 256 if n3 else 32
    first_shared = L - a.shared_kv_layers
    t["model.embed_tokens.weight"] = rng.standard_normal((a.vocab_size, h)) / np.sqrt(h)
    table = rng.standard_normal((a.per_layer_vocab or a.vocab_size, L * per_layer)) / np.sqrt(per_layer)
    if a.split_per_layer_table:
        for i in range(L):
            t["model.embed_tokens_per_layer.%d.weight" % i] = table[:, i * per_layer:(i + 1) * per_layer]
    else:
        t["model.embed_tokens_per_layer.weight"] = table
    lin("model.per_layer_model_projection.weight", L * per_layer, h)
    norm("model.per_layer_projection_norm.weight", per_layer)
    if n3:
        for k in range(3):
            lin("model.altup_projections.%d.weight" % k, h, h)
            lin("model.altup_unembed_projections.%d.weight" % k, h, h)
    for i in range(L):
        p = "model.layers.%d." % i
        full = (i + 1) % (5 if n3 else 3) == 0
        d = 2 * hd if full and not n3 else hd
        ff = a.intermediate_size * (2 if not n3 and i >= first_shared else 1)
        norm(p + "input_layernorm.weight", h)
        lin(p + "self_attn.q_proj.weight", a.heads * d, h)
        lin(p + "self_attn.k_proj.weight", a.kv_heads * d, h)
        lin(p + "self_attn.v_proj.weight", a.kv_heads * d, h)
        lin(p + "self_attn.o_proj.weight", h, a.heads * d)
        # Unscaled attention over unit-RMS queries and keys: norms of half size keep the scores
        # near unit spread, as the published models' learnt ones do, rather than one-hot.
        for n in ("q_norm", "k_norm"):
            t[p + "self_attn.%s.weight" % n] = 0.5 + 0.1 * rng.standard_normal(d)
        for n in ("post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm",
                  "post_per_layer_input_norm"):
            norm(p + n + ".weight", h)
        lin(p + "mlp.gate_proj.weight", ff, h)
        lin(p + "mlp.up_proj.weight", ff, h)
        lin(p + "mlp.down_proj.weight", h, ff)
        lin(p + "per_layer_input_gate.weight", per_layer, h)
        lin(p + "per_layer_projection.weight", h, per_layer)
        if n3:
            t[p + "altup.correction_coefs.weight"] = 0.5 * rng.standard_normal((4, 4))  # some beyond the clip
            t[p + "altup.prediction_coefs.weight"] = 0.5 * rng.standard_normal((16, 4))
            t[p + "altup.correct_output_scale"] = 1.0 + 0.2 * rng.standard_normal(h)
            lin(p + "altup.modality_router.weight", 4, h)
            norm(p + "altup.router_norm.weight", h)
            lin(p + "laurel.linear_left.weight", 64, h)
            lin(p + "laurel.linear_right.weight", h, 64)
            norm(p + "laurel.post_laurel_norm.weight", h)
        else:
            t[p + "layer_scalar"] = rng.uniform(0.5, 1.5, 1)
    norm("model.norm.weight", h)
    if a.untied:
        lin("lm_head.weight", a.vocab_size, h)
    return t


def weights(a, rng):
    h, hd, ff = a.hidden_size, a.head_dim, a.intermediate_size
    t = {}

    def lin(name, rows, cols):
        t[name] = rng.standard_normal((rows, cols)) / np.sqrt(cols)

    def norm(name, n):
        t[name] = 1.0 + 0.2 * rng.standard_normal(n)

    if a.arch in ("gemma3n", "gemma4"):
        return gemma_family_weights(a, rng, lin, norm, t)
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
        # as mlx-lm: only matrices whose rows split into whole groups
        if a.bits != 16 and v.ndim == 2 and v.shape[1] % a.group_size == 0:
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


def write_synthetic_tokenizer(out):
    """A few hundred tokens in Gemma's tokenizer.json form: spaces written as U+2581 by the
    normaliser, byte fallback, a handful of merges."""
    specials = ["<pad>", "<eos>", "<bos>", "<unk>", "<start_of_turn>", "<end_of_turn>"]
    pieces = ["<0x%02X>" % b for b in range(256)] + ["\u2581"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
    merges = [("\u2581", "t"), ("h", "e"), ("\u2581t", "he"), ("i", "n"), ("\u2581", "a")]
    pieces += [l + r for l, r in merges]
    vocab = {tok: i for i, tok in enumerate(specials + pieces)}
    tokenizer = {
        "version": "1.0",
        "added_tokens": [{"id": i, "content": tok, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for i, tok in enumerate(specials)],
        "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
        "pre_tokenizer": None,
        "post_processor": None,
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "}, {"type": "ByteFallback"},
            {"type": "Fuse"}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": [[l, r] for l, r in merges]},
    }
    config = {"bos_token": "<bos>", "eos_token": "<eos>", "pad_token": "<pad>", "unk_token": "<unk>",
              "add_bos_token": True, "add_eos_token": False,
              "chat_template": "{{ bos_token }}{% for m in messages %}<start_of_turn>{{ m['role'] }}\n"
                               "{{ m['content'] }}<end_of_turn>\n{% endfor %}"
                               "{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}"}
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)
    with open(os.path.join(out, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)
    return ["tokenizer.json", "tokenizer_config.json"]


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
    if a.arch == "gemma4" and a.split_per_layer_table:  # as mlx-lm saves Gemma 4, which splits the table
        tensors = {"language_model." + (k[len("model."):] if k.startswith("model.") else k): v
                   for k, v in tensors.items()}
    elif a.arch in ("qwen3_5", "gemma4"):  # the language model inside the vision-language checkpoint
        tensors = {"language_model." + k: v for k, v in tensors.items()}
    if a.arch == "gemma3n":  # as mlx-lm keeps Gemma 3n's
        tensors = {"model.language_model." + k[len("model."):] if k.startswith("model.") else k: v
                   for k, v in tensors.items()}
    files = save_folder(tensors, a.out)
    if a.synthetic_tokenizer:
        files += write_synthetic_tokenizer(a.out)
    else:
        for name in ("tokenizer.json", "tokenizer_config.json", "tokenizer.model"):
            src = os.path.join(a.tokenizer_dir, name)
            if os.path.exists(src):
                shutil.copyfile(src, os.path.join(a.out, name))
                files.append(name)
    print(json.dumps({"files": files}))


if __name__ == "__main__":
    main()
