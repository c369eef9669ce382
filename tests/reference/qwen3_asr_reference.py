#!/usr/bin/python3
"""Reference forward of Qwen3-ASR on a checkpoint folder: log-mel features, audio encoder,
text decoder with greedy decoding.

All network arithmetic is float64 on the stored weights (bfloat16/float16 values widened
exactly; quantised weights dequantised exactly as s * q + b). Only the mel features follow the
front end's float32 steps (see qwen3_mel.py). Outputs are written as float32. The command line
and its output files are described in README.md and by --help.
"""
import argparse
import json
import math
import os
import sys

import numpy as np

import mlx_quant
import qwen3_bpe
import qwen3_mel
from safetensors_np import as_float, load_folder, round_to

IM_START, IM_END, ENDOFTEXT, NEWLINE = 151644, 151645, 151643, 198
SYSTEM, USER, ASSISTANT = 8948, 872, 77091
AUDIO_START, AUDIO_END, AUDIO_PAD, ASR_TEXT = 151669, 151670, 151676, 151704
STOP_TOKENS = (IM_END, ENDOFTEXT)
NEG = -1e9

_erf = np.vectorize(math.erf, otypes=[np.float64])


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def silu(x):
    with np.errstate(over="ignore"):  # exp overflow for very negative x gives the right 0
        return x / (1.0 + np.exp(-x))


def softmax(x):
    x = x - x.max(axis=-1, keepdims=True)
    e = np.exp(x)
    return e / e.sum(axis=-1, keepdims=True)


def layer_norm(x, w, b, eps):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def rms_norm(x, w, eps):
    return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + eps) * w


# ---------------------------------------------------------------- checkpoint


def read_config(folder):
    with open(os.path.join(folder, "config.json")) as f:
        cfg = json.load(f)
    thinker = cfg.get("thinker_config", cfg)
    quant = cfg.get("quantization", cfg.get("quantization_config"))
    return thinker["audio_config"], thinker["text_config"], quant if isinstance(quant, dict) else None


class Weights:
    """Tensor access by name with exact float64 values; quantised modules dequantised."""

    def __init__(self, folder):
        self.raw = load_folder(folder)
        self.audio_cfg, self.text_cfg, self.quant = read_config(folder)

    def has(self, name):
        return name in self.raw

    def f(self, name):
        if name not in self.raw:
            raise KeyError("checkpoint lacks tensor " + name)
        return as_float(self.raw[name])

    def module_quant(self, module, in_features):
        """(bits, group size) of a quantised module: from the shapes of its packed weight and
        scales, which must agree with the configuration's block (or its override) when given."""
        packed_width, groups = self.raw[module + ".weight"].shape[-1], self.raw[module + ".scales"].shape[-1]
        bits, group = packed_width * 32 // in_features, in_features // groups
        if packed_width * 32 != bits * in_features or groups * group != in_features:
            raise ValueError("%s: packed width %d / %d groups do not fit %d inputs" % (module, packed_width, groups, in_features))
        q = self.quant or {}
        o = q.get(module, q)
        if isinstance(o, dict) and "bits" in o and (o["bits"], o.get("group_size", 64)) != (bits, group):
            raise ValueError("%s: stored as %d bits in groups of %d, configured as %d bits in groups of %d"
                             % (module, bits, group, o["bits"], o.get("group_size", 64)))
        return bits, group

    def matrix(self, module, in_features):
        """[out, in] float64 weight of a linear or embedding module."""
        if not self.has(module + ".scales"):
            return self.f(module + ".weight")
        bits, group = self.module_quant(module, in_features)
        return mlx_quant.dequantize(self.raw[module + ".weight"], self.f(module + ".scales"),
                                    self.f(module + ".biases"), group, bits)


# ---------------------------------------------------------------- audio encoder


def conv2d_s2(x, w, b):
    """x [N, H, W, C] channels-last, w [O, 3, 3, C]; stride 2, padding 1."""
    n, hgt, wid, c = x.shape
    oh, ow = (hgt - 1) // 2 + 1, (wid - 1) // 2 + 1
    xp = np.pad(x, ((0, 0), (1, 1), (1, 1), (0, 0)))
    cols = [xp[:, kh : kh + 2 * oh - 1 : 2, kw : kw + 2 * ow - 1 : 2, :] for kh in range(3) for kw in range(3)]
    patches = np.concatenate(cols, axis=-1)  # [N, OH, OW, 9C] ordered (kh, kw, c)
    return patches @ w.reshape(w.shape[0], -1).T + b


def sinusoids(length, channels):
    half = channels // 2
    inv = np.exp(np.arange(half, dtype=np.float32) * (np.float32(-9.2103405) / np.float32(half - 1))).astype(np.float32)
    angle = (np.arange(length, dtype=np.float32)[:, None] * inv[None, :]).astype(np.float32)
    return np.concatenate([np.sin(angle), np.cos(angle)], axis=1).astype(np.float64)


def encoder_output_length(frames, n_window):
    c = 2 * n_window
    q, r = divmod(frames, c)
    return 13 * q + ((r - 1) // 8 + 1 if r else 0)


def chunk_lengths(frames, n_window):
    c = 2 * n_window
    return [min(c, frames - s) for s in range(0, frames, c)]


def attention_windows(frames, n_window, n_window_infer):
    """Token counts of the attention windows for T frames."""
    kept = [(ln - 1) // 8 + 1 for ln in chunk_lengths(frames, n_window)]
    window = (max(kept) if kept else 13) * (n_window_infer // (2 * n_window))
    total = encoder_output_length(frames, n_window)
    return [window] * (total // window) + ([total % window] if total % window else [])


def window_mask(length, boundaries):
    seg = np.zeros(length, dtype=np.int64)
    for k in range(len(boundaries) - 1):
        seg[boundaries[k] : boundaries[k + 1]] = k
    return np.where(seg[:, None] == seg[None, :], 0.0, NEG)


def encode_audio(W, mel, trace=None):
    """mel [n_mels, T] -> [tokens, output_dim]."""
    cfg = W.audio_cfg
    get = lambda n: W.f("audio_tower." + n)
    n_window, t_frames = cfg["n_window"], mel.shape[1]
    c = 2 * n_window
    lens = chunk_lengths(t_frames, n_window)
    starts = [i * c for i in range(len(lens))]
    lmax = max(lens)
    chunks = np.zeros((len(starts), mel.shape[0], lmax))
    for i, (s, ln) in enumerate(zip(starts, lens)):
        chunks[i, :, :ln] = mel[:, s : s + ln]
    y = chunks[..., None]  # [n, mel, time, 1]
    for name in ("conv2d1", "conv2d2", "conv2d3"):
        y = gelu(conv2d_s2(y, get(name + ".weight"), get(name + ".bias")))
    n, fq, wq, ch = y.shape
    y = y.transpose(0, 2, 3, 1).reshape(n, wq, ch * fq) @ get("conv_out.weight").T
    y = y + sinusoids(wq, cfg["d_model"])[None]
    kept = [(ln - 1) // 8 + 1 for ln in lens]
    tokens = np.concatenate([y[i, :k] for i, k in enumerate(kept)], axis=0)
    sizes = attention_windows(t_frames, n_window, cfg["n_window_infer"])
    mask = window_mask(len(tokens), np.cumsum([0] + sizes).tolist())
    if trace is not None:
        trace["encoder_tokens"] = tokens
    heads = cfg["encoder_attention_heads"]
    d = cfg["d_model"]
    hd = d // heads
    h = tokens
    for i in range(cfg["encoder_layers"]):
        p = "layers.%d." % i
        x = layer_norm(h, get(p + "self_attn_layer_norm.weight"), get(p + "self_attn_layer_norm.bias"), 1e-5)
        proj = lambda nm: (x @ get(p + "self_attn.%s.weight" % nm).T + get(p + "self_attn.%s.bias" % nm))
        q, k, v = (proj(nm).reshape(-1, heads, hd).transpose(1, 0, 2) for nm in ("q_proj", "k_proj", "v_proj"))
        att = softmax(q @ k.transpose(0, 2, 1) * (1.0 / math.sqrt(hd)) + mask) @ v
        att = att.transpose(1, 0, 2).reshape(-1, d)
        h = h + att @ get(p + "self_attn.out_proj.weight").T + get(p + "self_attn.out_proj.bias")
        x = layer_norm(h, get(p + "final_layer_norm.weight"), get(p + "final_layer_norm.bias"), 1e-5)
        x = gelu(x @ get(p + "fc1.weight").T + get(p + "fc1.bias"))
        h = h + x @ get(p + "fc2.weight").T + get(p + "fc2.bias")
    x = layer_norm(h, get("ln_post.weight"), get("ln_post.bias"), 1e-5)
    x = gelu(x @ get("proj1.weight").T + get("proj1.bias"))
    return x @ get("proj2.weight").T + get("proj2.bias")


# ---------------------------------------------------------------- text decoder


def rope(x, positions, theta):
    """NEOX pairing: element j rotates with j + D/2 by position * theta^(-2j/D). x [H, L, D]."""
    d = x.shape[-1]
    half = d // 2
    freq = theta ** (-2.0 * np.arange(half) / d)
    ang = positions[:, None] * freq[None, :]
    cos, sin = np.cos(ang), np.sin(ang)
    x1, x2 = x[..., :half], x[..., half:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin], axis=-1)


class Decoder:
    def __init__(self, W):
        cfg = W.text_cfg
        self.cfg = cfg
        self.h = cfg["hidden_size"]
        self.heads, self.kv, self.hd = cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["head_dim"]
        self.eps, self.theta = cfg["rms_norm_eps"], cfg["rope_theta"]
        self.embed = W.matrix("model.embed_tokens", self.h)
        self.norm = W.f("model.norm.weight")
        self.layers = []
        for i in range(cfg["num_hidden_layers"]):
            p = "model.layers.%d." % i
            m = lambda nm, k: W.matrix(p + nm, k)
            self.layers.append({
                "q": m("self_attn.q_proj", self.h), "k": m("self_attn.k_proj", self.h),
                "v": m("self_attn.v_proj", self.h), "o": m("self_attn.o_proj", self.heads * self.hd),
                "q_norm": W.f(p + "self_attn.q_norm.weight"), "k_norm": W.f(p + "self_attn.k_norm.weight"),
                "in_norm": W.f(p + "input_layernorm.weight"), "post_norm": W.f(p + "post_attention_layernorm.weight"),
                "gate": m("mlp.gate_proj", self.h), "up": m("mlp.up_proj", self.h),
                "down": m("mlp.down_proj", cfg["intermediate_size"]),
            })

    def forward(self, x, cache):
        """x [L, hidden]; cache: list of (keys [KV, P, D], values) per layer or None.
        Returns (normed hidden [L, hidden], new cache)."""
        L = x.shape[0]
        offset = 0 if cache is None else cache[0][0].shape[1]
        pos = np.arange(offset, offset + L, dtype=np.float64)
        mask = None
        if L > 1:
            rows = np.arange(L)[:, None] + offset
            cols = np.arange(offset + L)[None, :]
            mask = np.where(cols > rows, NEG, 0.0)
        group = self.heads // self.kv
        new_cache = []
        for i, ly in enumerate(self.layers):
            a = rms_norm(x, ly["in_norm"], self.eps)
            q = rms_norm((a @ ly["q"].T).reshape(L, self.heads, self.hd), ly["q_norm"], self.eps).transpose(1, 0, 2)
            k = rms_norm((a @ ly["k"].T).reshape(L, self.kv, self.hd), ly["k_norm"], self.eps).transpose(1, 0, 2)
            v = (a @ ly["v"].T).reshape(L, self.kv, self.hd).transpose(1, 0, 2)
            q, k = rope(q, pos, self.theta), rope(k, pos, self.theta)
            if cache is not None:
                k = np.concatenate([cache[i][0], k], axis=1)
                v = np.concatenate([cache[i][1], v], axis=1)
            new_cache.append((k, v))
            kk, vv = np.repeat(k, group, axis=0), np.repeat(v, group, axis=0)  # head h uses kv head h // group
            s = q @ kk.transpose(0, 2, 1) / math.sqrt(self.hd)
            if mask is not None:
                s = s + mask
            o = (softmax(s) @ vv).transpose(1, 0, 2).reshape(L, self.heads * self.hd)
            hmid = x + o @ ly["o"].T
            m = rms_norm(hmid, ly["post_norm"], self.eps)
            x = hmid + (silu(m @ ly["gate"].T) * (m @ ly["up"].T)) @ ly["down"].T
        return rms_norm(x, self.norm, self.eps), new_cache

    def logits(self, h):
        return h @ self.embed.T


# ---------------------------------------------------------------- pipeline


def build_prompt(n_audio, context_ids, language_ids):
    p = [IM_START, SYSTEM, NEWLINE] + list(context_ids) + [IM_END, NEWLINE, IM_START, USER, NEWLINE, AUDIO_START]
    start = len(p)
    p += [AUDIO_PAD] * n_audio
    end = len(p)
    p += [AUDIO_END, IM_END, NEWLINE, IM_START, ASSISTANT, NEWLINE] + list(language_ids) + [ASR_TEXT]
    return p, start, end


def transcribe(W, mel, context_ids, language_ids, max_tokens=32000, trace=None, splice_dtype="float64"):
    audio = encode_audio(W, mel, trace)
    dec = Decoder(W)
    prompt, start, end = build_prompt(audio.shape[0], context_ids, language_ids)
    x = dec.embed[np.array(prompt)]
    x[start:end] = round_to(audio, splice_dtype)
    hidden, cache = dec.forward(x, None)
    if trace is not None:
        trace["prefill_hidden"] = hidden
    logits = [dec.logits(hidden[-1])]
    ids = [int(np.argmax(logits[-1]))]
    while ids[-1] not in STOP_TOKENS and len(ids) < max_tokens:
        hidden, cache = dec.forward(dec.embed[[ids[-1]]], cache)
        logits.append(dec.logits(hidden[-1]))
        ids.append(int(np.argmax(logits[-1])))
    return {"audio": audio, "prompt": prompt, "audio_start": start, "audio_end": end, "ids": ids,
            "logits": np.stack(logits)}


def extract_text(decoded):
    marker = "<asr_text>"
    if marker in decoded:
        return decoded.split(marker, 1)[1].strip(" \t")
    return decoded


def margins(logits):
    top2 = np.sort(logits, axis=-1)[:, -2:]
    return (top2[:, 1] - top2[:, 0]).tolist()


def parse_ids(text):
    return [int(x) for x in text.split(",") if x.strip()] if text else []


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", required=True)
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--audio", help="16 kHz mono WAV, .npy samples or raw .f32 samples")
    src.add_argument("--mel", help="features .npy [128, T] to use instead of the front end")
    ap.add_argument("--out", required=True)
    ap.add_argument("--language", default="English", help='the prompt holds "language " + this')
    ap.add_argument("--context", default="", help="system-turn context text")
    ap.add_argument("--language-ids", help="token ids of 'language <L>' (else encoded with the model's tokenizer)")
    ap.add_argument("--context-ids", help="token ids of the context (else encoded with the model's tokenizer)")
    ap.add_argument("--max-tokens", type=int, default=32000, help="length cap of the generated list")
    ap.add_argument("--intermediates", action="store_true")
    ap.add_argument("--splice-dtype", choices=("float64", "float32", "bfloat16", "float16"), default="float64",
                    help="round the audio embeddings to this dtype before they replace the placeholders")
    ap.add_argument("--format", choices=("npy", "f32"), default="npy",
                    help="f32: raw little-endian float32 files, shapes listed in result.json")
    a = ap.parse_args(argv)

    W = Weights(a.model)
    tok = None
    if os.path.exists(os.path.join(a.model, "vocab.json")):
        tok = qwen3_bpe.Tokenizer.from_directory(a.model)
    if a.language_ids is not None:
        language_ids = parse_ids(a.language_ids)
    elif tok is not None:
        language_ids = tok.encode("language " + a.language)
    else:
        raise SystemExit("no vocab.json in the model folder: give --language-ids")
    if a.context_ids is not None:
        context_ids = parse_ids(a.context_ids)
    else:
        context_ids = tok.encode(a.context) if (tok is not None and a.context) else []

    mel = np.load(a.mel).astype(np.float32) if a.mel else qwen3_mel.log_mel(qwen3_mel.read_samples(a.audio))
    trace = {} if a.intermediates else None
    r = transcribe(W, mel.astype(np.float64), context_ids, language_ids, a.max_tokens, trace, a.splice_dtype)

    os.makedirs(a.out, exist_ok=True)
    shapes = {}

    def save(name, arr):
        shapes[name] = list(np.shape(arr))
        qwen3_mel.write_array(os.path.join(a.out, "%s.%s" % (name, a.format)), arr)

    save("mel", mel)
    save("encoder", r["audio"])
    save("prefill_logits", r["logits"][0])
    save("step_logits", r["logits"])
    for name, arr in (trace or {}).items():
        save(name, arr)
    result = {
        "shapes": shapes,
        "prompt_ids": r["prompt"], "audio_start": r["audio_start"], "audio_end": r["audio_end"],
        "audio_tokens": int(r["audio"].shape[0]), "generated_ids": r["ids"],
        "stopped": r["ids"][-1] in STOP_TOKENS, "top2_margins": margins(r["logits"]),
        "language_ids": language_ids, "context_ids": context_ids,
    }
    if tok is not None:
        result["decoded"] = tok.decode(r["ids"])
        result["text"] = extract_text(result["decoded"])
    with open(os.path.join(a.out, "result.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
