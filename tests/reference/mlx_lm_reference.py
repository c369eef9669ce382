#!/usr/bin/env python3
"""Independent float64 forward of the decoder-only language models (Qwen3, Llama/Mistral,
Granite, Gemma 3, Gemma 3n, Gemma 4, Phi-3, Qwen3.5's delta-net hybrid) on an MLX-layout
checkpoint, written from their public model definitions. See README.md.

    mlx_lm_reference.py --model DIR --ids 1,2,3 --out LOGITS.npy
writes float32 logits [len(ids), vocab] for every prompt position."""
import argparse
import json
import math
import os
import sys
from statistics import NormalDist

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mlx_quant  # noqa: E402
from safetensors_np import as_float, load_folder  # noqa: E402


def text_name(name):
    """A tensor name of a vision-language checkpoint as the language model's own."""
    for prefix, plain in (("language_model.", ""), ("model.language_model.", "model.")):
        if name.startswith(prefix):
            name = plain + name[len(prefix):]
            # mlx-lm's Gemma 4 keeps the language model's own modules straight under its prefix
            return name if name.startswith(("model.", "lm_head.")) else "model." + name
    return name


class Weights:
    def __init__(self, folder, config):
        self.t = {text_name(k): v for k, v in load_folder(folder).items()}
        self.q = {text_name(k): v for k, v in (config.get("quantization") or {}).items()}

    def __contains__(self, name):
        return name + ".weight" in self.t

    def matrix(self, module):
        w = self.t[module + ".weight"]
        if module + ".scales" not in self.t:
            return as_float(w)
        scales, biases = as_float(self.t[module + ".scales"]), as_float(self.t[module + ".biases"])
        spec = self.q.get(module) if isinstance(self.q.get(module), dict) else self.q
        bits = spec["bits"]
        group = np.asarray(w).shape[-1] * 32 // bits // scales.shape[-1]
        return mlx_quant.dequantize(np.asarray(w), scales, biases, group, bits)

    def vector(self, name):
        return as_float(self.t[name + ".weight"])


def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def silu(x):
    return x / (1.0 + np.exp(-x))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


def longrope(c, rotary):
    """Phi-3's per-frequency divisors (short ones for prompts within the original context) and
    the attention factor that scales cos and sin."""
    s = c["rope_scaling"]
    original = s.get("original_max_position_embeddings", c.get("original_max_position_embeddings"))
    factor = c["max_position_embeddings"] / original
    inv = 1.0 / (c.get("rope_theta", 10000.0) ** (np.arange(0, rotary, 2, dtype=np.float64) / rotary))
    mscale = math.sqrt(1 + math.log(factor) / math.log(original)) if factor > 1 else 1.0
    return inv / np.asarray(s["short_factor"], np.float64), mscale


def inverse_frequencies(c, head_dim):
    inv = 1.0 / (c.get("rope_theta", 10000.0) ** (np.arange(0, head_dim, 2, dtype=np.float64) / head_dim))
    s = c.get("rope_scaling") or {}
    if s.get("rope_type", s.get("type")) == "llama3":
        factor, low, high = s["factor"], s["low_freq_factor"], s["high_freq_factor"]
        old = s["original_max_position_embeddings"]
        wavelen = 2 * math.pi / inv
        scaled = np.where(wavelen > old / low, inv / factor, inv)
        smooth = (old / wavelen - low) / (high - low)
        smoothed = (1 - smooth) * scaled / factor + smooth * scaled
        medium = (wavelen >= old / high) & (wavelen <= old / low)
        inv = np.where(medium, smoothed, scaled)
    return inv


def softplus(x):
    return np.logaddexp(0.0, x)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def l2_normalize(x, eps=1e-6):
    return x / np.sqrt(np.sum(x * x, axis=-1, keepdims=True) + eps)


def gated_delta_net(h, w, p, c):
    """Qwen3.5's linear-attention mixer: a causal depthwise conv over the query/key/value
    projection, then the gated delta rule run token by token over a per-head state
    [key_dim, value_dim], and an RMS norm gated by silu(z)."""
    T = h.shape[0]
    nk, nv = c["linear_num_key_heads"], c["linear_num_value_heads"]
    dk, dv = c["linear_key_head_dim"], c["linear_value_head_dim"]
    la = p + "linear_attn."
    mixed = h @ w.matrix(la + "in_proj_qkv").T
    z = (h @ w.matrix(la + "in_proj_z").T).reshape(T, nv, dv)
    beta = sigmoid(h @ w.matrix(la + "in_proj_b").T)
    a = h @ w.matrix(la + "in_proj_a").T
    g = -np.exp(as_float(w.t[la + "A_log"])) * softplus(a + as_float(w.t[la + "dt_bias"]))
    kernel = as_float(w.t[la + "conv1d.weight"])[:, :, 0]  # [channels, width]
    width = kernel.shape[1]
    padded = np.concatenate([np.zeros((width - 1, mixed.shape[1])), mixed], axis=0)
    conv = sum(kernel[:, j] * padded[j: j + T] for j in range(width))
    conv = silu(conv)
    q = l2_normalize(conv[:, : nk * dk].reshape(T, nk, dk))
    k = l2_normalize(conv[:, nk * dk: 2 * nk * dk].reshape(T, nk, dk))
    v = conv[:, 2 * nk * dk:].reshape(T, nv, dv)
    q = np.repeat(q, nv // nk, axis=1) / math.sqrt(dk)
    k = np.repeat(k, nv // nk, axis=1)
    state = np.zeros((nv, dk, dv))
    out = np.zeros((T, nv, dv))
    for t in range(T):
        state = state * np.exp(g[t])[:, None, None]
        remembered = np.einsum("hkv,hk->hv", state, k[t])
        delta = (v[t] - remembered) * beta[t][:, None]
        state = state + k[t][:, :, None] * delta[:, None, :]
        out[t] = np.einsum("hkv,hk->hv", state, q[t])
    out = rms_norm(out, w.vector(la + "norm"), c.get("rms_norm_eps", 1e-6)) * silu(z)
    return out.reshape(T, nv * dv) @ w.matrix(la + "out_proj").T


def rope_parameter(c, key, fallback):
    for holder in (c, c.get("rope_parameters") or {}, c.get("rope_scaling") or {}):
        if key in holder:
            return holder[key]
    return fallback


def rotate_half(x):
    half = x.shape[-1] // 2
    return np.concatenate([-x[..., half:], x[..., :half]], axis=-1)


def rope(x, positions, inv, mscale=1.0):
    """x [T, heads, head_dim]: the halves of the first 2·len(inv) dims of each head form the
    rotary pairs; the rest pass through."""
    rd = 2 * len(inv)
    ang = positions[:, None] * inv[None, :]
    cos = mscale * np.concatenate([np.cos(ang), np.cos(ang)], axis=-1)[:, None, :]
    sin = mscale * np.concatenate([np.sin(ang), np.sin(ang)], axis=-1)[:, None, :]
    rot = x[..., :rd]
    return np.concatenate([rot * cos + rotate_half(rot) * sin, x[..., rd:]], axis=-1)


def causal_attention(q, k, v, mask, scale):
    """q [T, heads, d], k/v [T, kv_heads, d] shared by groups of query heads."""
    rep = q.shape[1] // k.shape[1]
    k, v = np.repeat(k, rep, axis=1), np.repeat(v, rep, axis=1)
    scores = np.einsum("thd,shd->hts", q, k) * scale + mask
    scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
    scores /= scores.sum(axis=-1, keepdims=True)
    return np.einsum("hts,shd->thd", scores, v).reshape(q.shape[0], -1)


def per_layer_inputs(c, w, ids, x):
    """Gemma 3n's and Gemma 4's per-layer inputs [T, layers, size]: a token table (tokens past
    its rows read row 0) added to a projection of the scaled embedding."""
    L, P, h = c["num_hidden_layers"], c["hidden_size_per_layer_input"], c["hidden_size"]
    eps = c.get("rms_norm_eps", 1e-6)
    rows = c.get("vocab_size_per_layer_input", c["vocab_size"])
    name = "model.embed_tokens_per_layer"
    if name in w:
        table = w.matrix(name)
    else:
        table = np.concatenate([w.matrix("%s.%d" % (name, i)) for i in range(L)], axis=1)
    tokens = [i if i < rows else 0 for i in ids]
    table = table[tokens].reshape(len(ids), L, P) * math.sqrt(P)
    proj = (x @ w.matrix("model.per_layer_model_projection").T * h ** -0.5).reshape(len(ids), L, P)
    proj = rms_norm(proj, w.vector("model.per_layer_projection_norm"), eps)
    return (proj + table) * 2 ** -0.5


def kv_source_layers(c):
    """The layer whose keys and values each layer attends with: the last earlier layer of its own
    type once the shared layers begin."""
    types = c["layer_types"]
    first_shared = len(types) - c.get("num_kv_shared_layers", 0)
    concrete = types[:first_shared]
    return [i if i < first_shared else len(concrete) - 1 - concrete[::-1].index(t) for i, t in enumerate(types)]


def gemma_next(folder, config, ids):
    """Gemma 3n (AltUp streams, Laurel, activation sparsity) and Gemma 4 (per-layer head sizes,
    proportional rope on full layers, layer scalars), as their published model definitions run:
    norms scale by their stored weights, values are RMS-normalised, attention is unscaled."""
    c = config["text_config"]
    w = Weights(folder, config)
    n3 = config["model_type"] == "gemma3n"
    T, h, L = len(ids), c["hidden_size"], c["num_hidden_layers"]
    heads, kv_heads, eps = c["num_attention_heads"], c["num_key_value_heads"], c.get("rms_norm_eps", 1e-6)
    types = c["layer_types"]
    pos = np.arange(T, dtype=np.float64)
    causal = np.triu(np.full((T, T), -np.inf), 1)
    local = np.where(pos[:, None] - pos[None, :] >= c["sliding_window"], -np.inf, causal)

    def norm(x, name):
        return rms_norm(x, w.vector(name), eps)

    def plain(x):
        return rms_norm(x, 1.0, eps)

    def inv_freq(layer):
        if n3:
            base = c["rope_local_base_freq"] if types[layer] == "sliding_attention" else c["rope_theta"]
            d = c["head_dim"]
            return 1.0 / base ** (np.arange(0, d, 2, dtype=np.float64) / d)
        params = c["rope_parameters"][types[layer]]
        d = c["head_dim"] if types[layer] == "sliding_attention" else c["global_head_dim"]
        inv = 1.0 / params["rope_theta"] ** (np.arange(0, d, 2, dtype=np.float64) / d)
        if params.get("rope_type") == "proportional":  # frequencies of the whole head, only some turning
            inv[int(params["partial_rotary_factor"] * d) // 2:] = 0.0
        return inv

    cache = {}

    def attention(x, i):
        p = "model.layers.%d.self_attn." % i
        d = c["head_dim"] if n3 or types[i] == "sliding_attention" else c["global_head_dim"]
        inv = inv_freq(i)
        q = norm((x @ w.matrix(p + "q_proj").T).reshape(T, heads, d), p + "q_norm")
        source = kv_source_layers(c)[i]
        if source == i:
            k = norm((x @ w.matrix(p + "k_proj").T).reshape(T, kv_heads, d), p + "k_norm")
            v = plain((x @ w.matrix(p + "v_proj").T).reshape(T, kv_heads, d))
            cache[i] = (rope(k, pos, inv), v)
        k, v = cache[source]
        mask = local if types[i] == "sliding_attention" else causal
        return causal_attention(rope(q, pos, inv), k, v, mask, 1.0) @ w.matrix(p + "o_proj").T

    def mlp(x, i):
        p = "model.layers.%d.mlp." % i
        gate = x @ w.matrix(p + "gate_proj").T
        sparsity = c.get("activation_sparsity_pattern", [0.0] * L)[i] if n3 else 0.0
        if sparsity > 0:  # keep what lies above mean + z·std (the sample deviation)
            cutoff = gate.mean(-1, keepdims=True) + gate.std(-1, ddof=1, keepdims=True) * NormalDist().inv_cdf(sparsity)
            gate = np.maximum(gate - cutoff, 0.0)
        return (gelu_tanh(gate) * (x @ w.matrix(p + "up_proj").T)) @ w.matrix(p + "down_proj").T

    def per_layer_gate(x, i, inputs):
        p = "model.layers.%d." % i
        g = gelu_tanh(x @ w.matrix(p + "per_layer_input_gate").T) * inputs[:, i]
        return norm(g @ w.matrix(p + "per_layer_projection").T, p + "post_per_layer_input_norm")

    embed = w.matrix("model.embed_tokens")
    x = embed[np.asarray(ids)] * math.sqrt(h)
    inputs = per_layer_inputs(c, w, ids, x) if c.get("hidden_size_per_layer_input") else None
    if n3:
        n, clip = c["altup_num_inputs"], c.get("altup_coef_clip")

        def magnitude(v):
            return np.sqrt(np.mean(v * v, axis=-1, keepdims=True))

        def coefficients(name):
            m = w.matrix(name)
            return np.clip(m, -clip, clip) if clip is not None else m

        def modalities(v, p):
            return np.tanh((norm(v, p + "altup.router_norm") / h) @ w.matrix(p + "altup.modality_router").T)

        streams = [x] + [x @ w.matrix("model.altup_projections.%d" % k).T for k in range(n - 1)]
        streams = np.stack([streams[0]] + [s * magnitude(x) / magnitude(s) for s in streams[1:]])
        for i in range(L):
            p = "model.layers.%d." % i
            coefs = (modalities(streams[0], p) @ coefficients(p + "altup.prediction_coefs").T).reshape(T, n, n)
            predictions = np.einsum("tji,ith->jth", coefs, streams) + streams
            active = predictions[0]
            normed = norm(active, p + "input_layernorm")
            laurel = normed + norm(normed @ w.matrix(p + "laurel.linear_left").T @ w.matrix(p + "laurel.linear_right").T,
                                   p + "laurel.post_laurel_norm")
            attended = active + norm(attention(normed, i), p + "post_attention_layernorm")
            mixed = (attended + laurel) * 2 ** -0.5
            out = mixed + norm(mlp(norm(mixed, p + "pre_feedforward_layernorm"), i), p + "post_feedforward_layernorm")
            correction = modalities(out, p) @ coefficients(p + "altup.correction_coefs").T + 1.0  # [T, n]
            corrected = predictions + correction.T[:, :, None] * (out - active)[None]
            first = corrected[0] * as_float(w.t[p + "altup.correct_output_scale"])
            corrected[1:] += per_layer_gate(first, i, inputs)
            streams = corrected
        unembedded = [streams[k + 1] @ w.matrix("model.altup_unembed_projections.%d" % k).T for k in range(n - 1)]
        streams = [streams[0]] + [s * magnitude(streams[0]) / magnitude(s) for s in unembedded]
        x = np.mean(streams, axis=0)
    else:
        for i in range(L):
            p = "model.layers.%d." % i
            x = x + norm(attention(norm(x, p + "input_layernorm"), i), p + "post_attention_layernorm")
            x = x + norm(mlp(norm(x, p + "pre_feedforward_layernorm"), i), p + "post_feedforward_layernorm")
            if inputs is not None:
                x = x + per_layer_gate(x, i, inputs)
            if p + "layer_scalar" in w.t:
                x = x * as_float(w.t[p + "layer_scalar"])
    x = norm(x, "model.norm")
    logits = x @ (w.matrix("lm_head") if "lm_head" in w else embed).T
    cap = c.get("final_logit_softcapping")
    return np.tanh(logits / cap) * cap if cap else logits


def forward(folder, ids):
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    if config["model_type"] in ("gemma3n", "gemma4"):
        return gemma_next(folder, config, ids)
    c = config.get("text_config", config)
    arch = config["model_type"]
    w = Weights(folder, config)
    heads, kv_heads = c["num_attention_heads"], c.get("num_key_value_heads", c["num_attention_heads"])
    hd = c.get("head_dim") or c["hidden_size"] // heads
    eps = c.get("rms_norm_eps", 1e-6)
    granite, gemma, phi3 = arch == "granite", arch == "gemma3_text", arch == "phi3"
    qwen35 = arch == "qwen3_5"
    scale = 1.0 / math.sqrt(hd)
    if granite:
        scale = c["attention_multiplier"]
    if gemma:
        scale = c["query_pre_attn_scalar"] ** -0.5
    residual = c.get("residual_multiplier", 1.0) if granite else 1.0
    mscale = 1.0
    if phi3:
        inv, mscale = longrope(c, int(c.get("partial_rotary_factor", 1.0) * c["hidden_size"]) // heads)
    elif qwen35:  # a quarter of each head rotates; text positions make the multimodal rope plain
        rd = int(hd * rope_parameter(c, "partial_rotary_factor", 1.0))
        inv = 1.0 / (rope_parameter(c, "rope_theta", 10000.0) ** (np.arange(0, rd, 2, dtype=np.float64) / rd))
    else:
        inv = inverse_frequencies(c, hd)
    if gemma:  # local layers: their own base, no scaling; global ones: linear scaling
        local_inv = 1.0 / (c["rope_local_base_freq"] ** (np.arange(0, hd, 2, dtype=np.float64) / hd))
        s = c.get("rope_scaling") or {}
        if s.get("rope_type", s.get("type")) == "linear":
            inv = inv / s["factor"]

    def norm(x, name):
        weight = w.vector(name)
        return rms_norm(x, 1.0 + weight if gemma else weight, eps)

    def attention(h, p, mask, layer_inv):
        T = h.shape[0]
        gate = None
        if qwen35:  # the query's projection carries a per-head output gate after it
            qg = (h @ w.matrix(p + "self_attn.q_proj").T).reshape(T, heads, 2 * hd)
            q, gate = qg[..., :hd], qg[..., hd:].reshape(T, heads * hd)
            k = (h @ w.matrix(p + "self_attn.k_proj").T).reshape(T, kv_heads, hd)
            v = (h @ w.matrix(p + "self_attn.v_proj").T).reshape(T, kv_heads, hd)
        elif phi3:
            qkv = h @ w.matrix(p + "self_attn.qkv_proj").T
            q = qkv[:, : heads * hd].reshape(T, heads, hd)
            k = qkv[:, heads * hd: (heads + kv_heads) * hd].reshape(T, kv_heads, hd)
            v = qkv[:, (heads + kv_heads) * hd:].reshape(T, kv_heads, hd)
        else:
            q = (h @ w.matrix(p + "self_attn.q_proj").T).reshape(T, heads, hd)
            k = (h @ w.matrix(p + "self_attn.k_proj").T).reshape(T, kv_heads, hd)
            v = (h @ w.matrix(p + "self_attn.v_proj").T).reshape(T, kv_heads, hd)
        if arch in ("qwen3", "gemma3_text", "qwen3_5"):
            q = norm(q, p + "self_attn.q_norm")
            k = norm(k, p + "self_attn.k_norm")
        q, k = rope(q, pos, layer_inv, mscale), rope(k, pos, layer_inv, mscale)
        rep = heads // kv_heads
        k, v = np.repeat(k, rep, axis=1), np.repeat(v, rep, axis=1)
        scores = np.einsum("thd,shd->hts", q, k) * scale + mask
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        att = np.einsum("hts,shd->thd", scores, v).reshape(T, heads * hd)
        if gate is not None:
            att = att * sigmoid(gate)
        return att @ w.matrix(p + "self_attn.o_proj").T

    embed = w.matrix("model.embed_tokens")
    x = embed[np.asarray(ids)]
    if granite:
        x = x * c["embedding_multiplier"]
    if gemma:
        x = x * math.sqrt(c["hidden_size"])
    T = len(ids)
    pos = np.arange(T, dtype=np.float64)
    causal = np.triu(np.full((T, T), -np.inf), 1)
    for i in range(c["num_hidden_layers"]):
        p = "model.layers.%d." % i
        mask, layer_inv = causal, inv
        if gemma and (i + 1) % c.get("sliding_window_pattern", 6) != 0:
            distance = pos[:, None] - pos[None, :]
            mask = np.where(distance >= c["sliding_window"], -np.inf, causal)
            layer_inv = local_inv
        h = norm(x, p + "input_layernorm")
        if qwen35 and (i + 1) % c.get("full_attention_interval", 4) != 0:
            att = gated_delta_net(h, w, p, c)
        else:
            att = attention(h, p, mask, layer_inv)
        if gemma:
            att = norm(att, p + "post_attention_layernorm")
        x = x + residual * att
        h = norm(x, p + ("pre_feedforward_layernorm" if gemma else "post_attention_layernorm"))
        if phi3:
            gate, up = np.split(h @ w.matrix(p + "mlp.gate_up_proj").T, 2, axis=-1)
            mlp = silu(gate) * up
        else:
            act = gelu_tanh if gemma else silu
            mlp = act(h @ w.matrix(p + "mlp.gate_proj").T) * (h @ w.matrix(p + "mlp.up_proj").T)
        mlp = mlp @ w.matrix(p + "mlp.down_proj").T
        if gemma:
            mlp = norm(mlp, p + "post_feedforward_layernorm")
        x = x + residual * mlp
    x = norm(x, "model.norm")
    head = w.matrix("lm_head") if "lm_head" in w else embed
    logits = x @ head.T
    if granite:
        logits = logits / c["logits_scaling"]
    return logits


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--model", required=True)
    p.add_argument("--ids", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args(argv)
    ids = [int(s) for s in a.ids.split(",") if s]
    np.save(a.out, forward(a.model, ids).astype(np.float32))


if __name__ == "__main__":
    main()
