#!/usr/bin/python3
"""Seeded tiny Qwen3-ASR checkpoints in the MLX layout and naming of the published repositories.

Writes into --out: config.json, model.safetensors (or shards + model.safetensors.index.json),
vocab.json, merges.txt, tokenizer_config.json.

Tensors: "audio_tower.*" (always float: conv weights channels-last [out, 3, 3, in], conv_out
without bias, linears with bias, layer norms) and "model.*" (the text decoder: embed_tokens,
per layer q/k/v/o projections, q_norm, k_norm, input_layernorm, post_attention_layernorm,
gate/up/down projections, then norm; no lm_head: the embedding is tied). With --bits other
than 16 the decoder's linears and embed_tokens are MLX-affine quantised (".weight" uint32,
".scales", ".biases" in the float dtype); norms and the audio tower stay float.

--crafted writes a checkpoint whose greedy decoding yields --sentence-ids (then 151645, or
with --loop the sentence again and again) whatever the audio: attention outputs are zero, so the next token depends on the last token
alone, and layer 0's MLP maps each sentence token's embedding onto the next one's.
"""
import argparse
import json
import os
import shutil
import sys

import numpy as np

import mlx_quant
import qwen3_bpe
from qwen3_asr_reference import ASR_TEXT, AUDIO_END, AUDIO_PAD, AUDIO_START, ENDOFTEXT, IM_END, IM_START
from safetensors_np import round_to, save_folder, store_as

SPECIAL_TOKENS = {
    ENDOFTEXT: "<|endoftext|>",
    IM_START: "<|im_start|>",
    IM_END: "<|im_end|>",
    AUDIO_START: "<|audio_start|>",
    AUDIO_END: "<|audio_end|>",
    AUDIO_PAD: "<|audio_pad|>",
    ASR_TEXT: "<asr_text>",
}
TOKENIZER_FILES = ("vocab.json", "merges.txt", "tokenizer_config.json")


# the published sizes, for benchmark checkpoints of the real shapes
PRESETS = {
    "0.6b": dict(hidden_size=1024, layers=28, heads=16, kv_heads=8, head_dim=128, intermediate_size=3072,
                 audio_d_model=896, audio_layers=18, audio_heads=14, audio_ffn_dim=3584, downsample_hidden_size=480),
    "1.7b": dict(hidden_size=2048, layers=28, heads=16, kv_heads=8, head_dim=128, intermediate_size=6144,
                 audio_d_model=1024, audio_layers=24, audio_heads=16, audio_ffn_dim=4096, downsample_hidden_size=480),
}


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="checkpoint folder to create")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--dtype", choices=("bfloat16", "float16"), default="bfloat16",
                    help="float dtype of float tensors and of scales/biases")
    ap.add_argument("--bits", type=int, choices=(16, 2, 3, 4, 5, 6, 8), default=16, help="16 = unquantised")
    ap.add_argument("--group-size", type=int, choices=(32, 64, 128), default=64)
    ap.add_argument("--override", action="append", default=[], metavar="MODULE=BITS[:GROUP]",
                    help='per-module quantisation, e.g. "model.layers.0.mlp.down_proj=8:32"')
    ap.add_argument("--shards", type=int, default=1)
    ap.add_argument("--index-for-single", action="store_true",
                    help="write model.safetensors.index.json also for a single file (mlx-lm does)")
    ap.add_argument("--config-layout", choices=("nested", "flat"), default="nested",
                    help='nested: thinker_config.{audio,text}_config; flat: top-level audio_config/text_config')
    ap.add_argument("--tokenizer-dir", help="copy vocab.json, merges.txt, tokenizer_config.json from here, "
                    "or derive them from the Qwen3 tokenizer package folder (models/tokenizer.json)")
    # decoder dimensions
    ap.add_argument("--vocab-size", type=int, default=151936)
    ap.add_argument("--hidden-size", type=int, default=64)
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--kv-heads", type=int, default=2)
    ap.add_argument("--head-dim", type=int, default=32)
    ap.add_argument("--intermediate-size", type=int, default=128)
    ap.add_argument("--rope-theta", type=float, default=1000000.0)
    ap.add_argument("--rms-norm-eps", type=float, default=1e-6)
    # audio encoder dimensions
    ap.add_argument("--audio-d-model", type=int, default=32)
    ap.add_argument("--audio-layers", type=int, default=2)
    ap.add_argument("--audio-heads", type=int, default=4)
    ap.add_argument("--audio-ffn-dim", type=int, default=64)
    ap.add_argument("--downsample-hidden-size", type=int, default=8)
    ap.add_argument("--n-window", type=int, default=50)
    ap.add_argument("--n-window-infer", type=int, default=800)
    ap.add_argument("--crafted", action="store_true", help="greedy output = --sentence-ids, then 151645")
    ap.add_argument("--sentence-ids", help="comma-separated token ids for --crafted (distinct ids)")
    ap.add_argument("--sentence", help="text for --crafted, encoded with the tokenizer of --tokenizer-dir")
    ap.add_argument("--loop", action="store_true",
                    help="with --crafted: repeat the sentence forever instead of ending with 151645")
    ap.add_argument("--preset", choices=sorted(PRESETS), help="the real dimensions of a published size "
                    "(explicit dimension options still win)")
    first, _ = ap.parse_known_args(argv)
    if first.preset:
        ap.set_defaults(**PRESETS[first.preset])
    return ap.parse_args(argv)


def parse_overrides(items, default_bits, default_group):
    out = {}
    for item in items:
        path, _, spec = item.partition("=")
        bits, _, group = spec.partition(":")
        out[path] = {"group_size": int(group) if group else default_group, "bits": int(bits), "mode": "affine"}
    return out


def build_config(a, overrides):
    audio = {
        "num_mel_bins": 128,
        "encoder_layers": a.audio_layers,
        "encoder_attention_heads": a.audio_heads,
        "encoder_ffn_dim": a.audio_ffn_dim,
        "d_model": a.audio_d_model,
        "dropout": 0,
        "attention_dropout": 0,
        "activation_function": "gelu",
        "activation_dropout": 0,
        "scale_embedding": False,
        "initializer_range": 0.02,
        "max_source_positions": 1500,
        "n_window": a.n_window,
        "output_dim": a.hidden_size,
        "n_window_infer": a.n_window_infer,
        "conv_chunksize": 500,
        "downsample_hidden_size": a.downsample_hidden_size,
        "model_type": "qwen3_asr_audio_encoder",
    }
    text = {
        "vocab_size": a.vocab_size,
        "hidden_size": a.hidden_size,
        "intermediate_size": a.intermediate_size,
        "num_hidden_layers": a.layers,
        "num_attention_heads": a.heads,
        "num_key_value_heads": a.kv_heads,
        "head_dim": a.head_dim,
        "hidden_act": "silu",
        "max_position_embeddings": 65536,
        "initializer_range": 0.02,
        "rms_norm_eps": a.rms_norm_eps,
        "use_cache": True,
        "tie_word_embeddings": True,
        "rope_theta": a.rope_theta,
        "rope_scaling": None,
        "attention_bias": False,
        "attention_dropout": 0.0,
        "model_type": "qwen3_asr_text",
    }
    ids = {"audio_token_id": AUDIO_PAD, "audio_start_token_id": AUDIO_START, "audio_end_token_id": AUDIO_END}
    config = {"architectures": ["Qwen3ASRForConditionalGeneration"], "model_type": "qwen3_asr"}
    if a.config_layout == "nested":
        config["thinker_config"] = dict(audio_config=audio, text_config=text, model_type="qwen3_asr_thinker", **ids)
    else:
        config.update(audio_config=audio, text_config=text, **ids)
    config["support_languages"] = ["Chinese", "English", "Japanese", "German", "French", "Spanish"]
    config["torch_dtype"] = a.dtype
    if a.bits != 16:
        q = {"group_size": a.group_size, "bits": a.bits, "mode": "affine"}
        q.update(overrides)
        config["quantization"] = q
        config["quantization_config"] = dict(q)
    return config


class Init:
    """Seeded float weights (float32 master values, rounded when stored)."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def normal(self, shape, scale=1.0):
        return self.rng.standard_normal(shape, dtype=np.float32) * np.float32(scale)

    def linear(self, out_f, in_f, gain=1.0):
        return self.normal((out_f, in_f), gain / np.sqrt(in_f))

    def vector(self, n, scale=0.02, centre=0.0):
        return np.float32(centre) + self.normal(n, scale)


def audio_tower(a, init):
    c, d, ffn = a.downsample_hidden_size, a.audio_d_model, a.audio_ffn_dim
    t = {}
    t["conv2d1.weight"] = init.normal((c, 3, 3, 1), 1 / 3)
    t["conv2d1.bias"] = init.vector(c, 0.1)
    for name in ("conv2d2", "conv2d3"):
        t[name + ".weight"] = init.normal((c, 3, 3, c), 1 / np.sqrt(9 * c))
        t[name + ".bias"] = init.vector(c, 0.1)
    t["conv_out.weight"] = init.linear(d, c * 16)
    for i in range(a.audio_layers):
        p = "layers.%d." % i
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            t[p + "self_attn.%s.weight" % proj] = init.linear(d, d)
            t[p + "self_attn.%s.bias" % proj] = init.vector(d, 0.05)
        for norm in ("self_attn_layer_norm", "final_layer_norm"):
            t[p + norm + ".weight"] = init.vector(d, 0.1, 1.0)
            t[p + norm + ".bias"] = init.vector(d, 0.05)
        t[p + "fc1.weight"], t[p + "fc1.bias"] = init.linear(ffn, d), init.vector(ffn, 0.05)
        t[p + "fc2.weight"], t[p + "fc2.bias"] = init.linear(d, ffn), init.vector(d, 0.05)
    t["ln_post.weight"], t["ln_post.bias"] = init.vector(d, 0.1, 1.0), init.vector(d, 0.05)
    t["proj1.weight"], t["proj1.bias"] = init.linear(d, d), init.vector(d, 0.05)
    t["proj2.weight"], t["proj2.bias"] = init.linear(a.hidden_size, d), init.vector(a.hidden_size, 0.05)
    return {"audio_tower." + k: v for k, v in t.items()}


def decoder_names(i):
    p = "model.layers.%d." % i
    return p + "self_attn.", p + "mlp.", p


def text_decoder(a, init):
    h, hd, inter = a.hidden_size, a.head_dim, a.intermediate_size
    # small rows next to the layers' outputs, so the next token is not simply the last one again
    t = {"model.embed_tokens.weight": init.normal((a.vocab_size, h), 0.1)}
    for i in range(a.layers):
        att, mlp, p = decoder_names(i)
        t[att + "q_proj.weight"] = init.linear(a.heads * hd, h)
        t[att + "k_proj.weight"] = init.linear(a.kv_heads * hd, h)
        t[att + "v_proj.weight"] = init.linear(a.kv_heads * hd, h)
        t[att + "o_proj.weight"] = init.linear(h, a.heads * hd)
        t[att + "q_norm.weight"] = init.vector(hd, 0.1, 1.0)
        t[att + "k_norm.weight"] = init.vector(hd, 0.1, 1.0)
        t[p + "input_layernorm.weight"] = init.vector(h, 0.1, 1.0)
        t[p + "post_attention_layernorm.weight"] = init.vector(h, 0.1, 1.0)
        t[mlp + "gate_proj.weight"] = init.linear(inter, h)
        t[mlp + "up_proj.weight"] = init.linear(inter, h)
        t[mlp + "down_proj.weight"] = init.linear(h, inter)
    t["model.norm.weight"] = init.vector(h, 0.1, 1.0)
    return t


def craft_decoder(t, a, chain, loop=False):
    """Overwrite decoder weights so that greedy decoding follows chain[0] -> chain[1] -> ...
    (and from the last token back to chain[1] when loop is set).
    Each chain token k has embedding d0 + A_k + B_k (one-hot coordinates, d0 shared); layer 0's
    MLP adds B_next - B_k - A_k, leaving d0 + B_next, whose best match among the rows is
    the next token (score 2 against at most 1). silu(gate) is kept near its linear range by a
    large gate on the shared coordinate. Every attention output is zero."""
    h, inter, n = a.hidden_size, a.intermediate_size, len(chain)
    if 2 * n + 1 > h or n > inter:
        raise SystemExit("sentence of %d tokens needs --hidden-size >= %d and --intermediate-size >= %d"
                         % (n - 2, 2 * n + 1, n))
    if len(set(chain)) != n:
        raise SystemExit("crafted sentences need distinct token ids (each token has one successor)")
    emb = np.zeros((a.vocab_size, h))
    A = lambda k: 1 + k
    B = lambda k: 1 + n + k
    for k, tok in enumerate(chain):
        emb[tok, [0, A(k), B(k)]] = 1.0
    t["model.embed_tokens.weight"] = emb
    r = np.sqrt(3.0 / h)  # RMS of every chain embedding
    kappa = 40.0 * r  # gate input 40: silu(40) = 40 to float precision
    successor = {k: k + 1 for k in range(n - 1)}
    if loop:
        successor[n - 1] = 1
    for i in range(a.layers):
        att, mlp, p = decoder_names(i)
        t[att + "o_proj.weight"] = np.zeros_like(t[att + "o_proj.weight"])
        t[p + "post_attention_layernorm.weight"] = np.ones(h)
        gate, up, down = np.zeros((inter, h)), np.zeros((inter, h)), np.zeros((h, inter))
        if i == 0:
            for k, nxt in successor.items():
                gate[k, 0] = kappa
                up[k, A(k)] = 1.0
                # x = e / r, so gate * up = (kappa / r) * (1 / r) on unit k
                scale = r * r / kappa
                down[B(nxt), k] = scale
                down[B(k), k] = -scale
                down[A(k), k] = -scale
        t[mlp + "gate_proj.weight"], t[mlp + "up_proj.weight"], t[mlp + "down_proj.weight"] = gate, up, down
    t["model.norm.weight"] = np.ones(h)


def quant_params(name, a, overrides):
    module = name[: -len(".weight")]
    if module in overrides:
        o = overrides[module]
        return o["bits"], o["group_size"]
    return a.bits, a.group_size


def store(tensors, a, overrides):
    out = {}
    for name in list(tensors):
        v = tensors.pop(name)  # keep only one float master alive next to the stored tensors
        quantisable = name.startswith("model.") and name.endswith(".weight") and v.ndim == 2
        if a.bits != 16 and quantisable:
            bits, group = quant_params(name, a, overrides)
            # converters quantise the stored-dtype weights, in float32 arithmetic
            packed, scales, biases = mlx_quant.quantize(round_to(v, a.dtype), group, bits, "float32")
            base = name[: -len(".weight")]
            out[name] = packed
            out[base + ".scales"] = store_as(scales, a.dtype)
            out[base + ".biases"] = store_as(biases, a.dtype)
        else:
            out[name] = store_as(v.astype(np.float32), a.dtype)
    return out


def tokenizer_from_package(package_dir, folder):
    """vocab.json, merges.txt and tokenizer_config.json from the Qwen3 tokenizer package."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "asr"))
    import qwen3_tokenizer_files

    qwen3_tokenizer_files.main(package_dir, folder)


def write_tokenizer_config(folder):
    """tokenizer_config.json with the recogniser's special tokens among the added tokens."""
    path = os.path.join(folder, "tokenizer_config.json")
    cfg = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            cfg = json.load(f)
    decoder = cfg.setdefault("added_tokens_decoder", {})
    for i, text in SPECIAL_TOKENS.items():
        decoder.setdefault(str(i), {"content": text, "lstrip": False, "normalized": False, "rstrip": False,
                                    "single_word": False, "special": True})
    cfg.setdefault("eos_token", "<|im_end|>")
    cfg.setdefault("pad_token", "<|endoftext|>")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(cfg, f, indent=1, ensure_ascii=False)


def write_tokenizer(folder, a):
    if a.tokenizer_dir:
        for f in TOKENIZER_FILES:
            src = os.path.join(a.tokenizer_dir, f)
            if os.path.exists(src):
                shutil.copyfile(src, os.path.join(folder, f))
        if not os.path.exists(os.path.join(a.tokenizer_dir, "vocab.json")):
            tokenizer_from_package(a.tokenizer_dir, folder)
        write_tokenizer_config(folder)
        return
    # a small byte-level vocabulary: the 256 byte symbols, the prompt's words, the special tokens
    vocab = {c: i for i, c in enumerate(qwen3_bpe.BYTE_TO_UNICODE[b] for b in sorted(qwen3_bpe.BYTE_TO_UNICODE))}
    merges = ["#version: 0.2"]
    for word in ("language", " English", " Chinese", " Japanese", " German", "system", "user", "assistant"):
        symbols = qwen3_bpe.byte_encode(word)
        cur = symbols[0]
        for ch in symbols[1:]:
            merges.append(cur + " " + ch)
            cur += ch
            vocab.setdefault(cur, len(vocab))
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(folder, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(merges) + "\n")
    write_tokenizer_config(folder)


def sentence_chain(a, folder):
    if a.sentence_ids is not None:
        ids = [int(x) for x in a.sentence_ids.split(",") if x.strip()]
    elif a.sentence is not None:
        ids = qwen3_bpe.Tokenizer.from_directory(folder).encode(a.sentence)
    else:
        raise SystemExit("--crafted needs --sentence-ids or --sentence")
    if a.loop and not ids:
        raise SystemExit("--loop needs a sentence")
    return [ASR_TEXT] + ids + ([] if a.loop else [IM_END])


def main(argv=None):
    a = parse_args(argv)
    overrides = parse_overrides(a.override, a.bits, a.group_size)
    os.makedirs(a.out, exist_ok=True)
    write_tokenizer(a.out, a)
    init = Init(a.seed)
    tensors = audio_tower(a, init)
    tensors.update(text_decoder(a, init))
    info = {}
    if a.crafted:
        chain = sentence_chain(a, a.out)
        craft_decoder(tensors, a, chain, a.loop)
        info["sentence_ids"] = chain[1:] if a.loop else chain[1:-1]
    with open(os.path.join(a.out, "config.json"), "w") as f:
        json.dump(build_config(a, overrides), f, indent=2)
    files = save_folder(store(tensors, a, overrides), a.out, shards=a.shards,
                        write_index=True if a.index_for_single else None)
    info["files"] = files
    print(json.dumps(info))
    return 0


if __name__ == "__main__":
    sys.exit(main())
