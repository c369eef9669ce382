#!/usr/bin/python3
"""Independent numpy reference for the Cohere Transcribe model: its log-mel front end, tiny
seeded checkpoints in the stored (channels-first, fused) layout, the conformer encoder, the
transformer decoder and greedy decoding. Written from the behaviour of the model, in float64
wherever the model's own constants allow.

    cohere_reference.py features IN.npy OUT.npy
    cohere_reference.py make-checkpoint --out DIR [--seed 0] [--dtype float32|float16] [dims]
        [--sentence-pieces P1,P2,...]
    cohere_reference.py forward --model DIR --features F.npy --out DIR [--max-tokens 8]
    cohere_reference.py drop-tensor FILE.safetensors NAME
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import safetensors_np  # noqa: E402
from qwen3_mel import slaney_filterbank  # noqa: E402

SAMPLE_RATE = 16000
N_FFT = 512
WIN = 400
HOP = 160
N_MELS = 128
LN10000 = np.float32(9.2103405)

PROMPT = ["<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|en|>", "<|pnc|>",
          "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
SPECIALS = ["<unk>", "<pad>", "<|endoftext|>"] + PROMPT[:3] + ["<|en|>", "<|de|>", "<|pnc|>", "<|nopnc|>"] + PROMPT[6:]


# ---------------------------------------------------------------- features

def log_mel(samples, fb=None, window=None):
    """[frames, 128] float32, normalised per mel bin."""
    x = np.asarray(samples, dtype=np.float32).copy()
    n = len(x)
    idx = np.arange(n, dtype=np.uint64)
    u = ((idx * np.uint64(2654435761)) % np.uint64(2 ** 32)).astype(np.float64) / 2.0 ** 32
    x = (x + np.float32(0.00001) * (2 * u - 1)).astype(np.float32) if n else x
    if n > 1:
        x[1:] = x[1:] - np.float32(0.97) * x[:-1].copy()
    padded = np.concatenate([np.zeros(N_FFT // 2, np.float32), x, np.zeros(N_FFT // 2, np.float32)])
    frames = (len(padded) - N_FFT) // HOP + 1
    if window is None:
        k = np.arange(WIN, dtype=np.float32)
        window = (np.float32(0.5) * (np.float32(1) - np.cos(np.float32(6.283185) * k / np.float32(WIN)))).astype(np.float32)
    buf = np.zeros(N_FFT, np.float64)
    off = (N_FFT - WIN) // 2
    buf[off:off + WIN] = window
    if fb is None:
        fb = slaney_filterbank(N_MELS, N_FFT // 2 + 1, SAMPLE_RATE, N_FFT)
    idx = np.arange(frames)[:, None] * HOP + np.arange(N_FFT)[None, :]
    spec = np.fft.rfft(padded.astype(np.float64)[idx] * buf, axis=1)
    power = 4.0 * np.abs(spec) ** 2
    mel = np.log(power @ fb.astype(np.float64).T + 2.0 ** -24)
    mean = mel.mean(axis=0)
    if frames >= 2:
        sigma = np.sqrt(((mel - mean) ** 2).sum(axis=0) / (frames - 1)) + 0.00001
    else:
        sigma = np.full(mel.shape[1], 0.00001)
    return ((mel - mean) / sigma).astype(np.float32)


# ---------------------------------------------------------------- checkpoint

def default_dims():
    return dict(feat_in=N_MELS, n_layers=2, d_model=32, n_heads=2, ff=2, kernel=5, channels=4,
                hidden=24, inner=48, dec_heads=2, dec_layers=2, max_seq=64, vocab=0, act="relu")


def write_sentencepiece(path, pieces):
    """A minimal SentencePiece model: repeated field 1 { field 1: piece text }."""
    def varint(v):
        out = bytearray()
        while True:
            b = v & 0x7F
            v >>= 7
            out.append(b | (0x80 if v else 0))
            if not v:
                return bytes(out)
    blob = bytearray()
    for p in pieces:
        text = p.encode("utf-8")
        inner = b"\x0a" + varint(len(text)) + text + b"\x15" + b"\x00\x00\x00\x00"  # piece, score
        blob += b"\x0a" + varint(len(inner)) + inner
    with open(path, "wb") as f:
        f.write(bytes(blob))


def make_checkpoint(out, seed, dtype, dims, sentence=None):
    rng = np.random.default_rng(seed)
    os.makedirs(out, exist_ok=True)
    pieces = list(SPECIALS) + ["<0x%02X>" % b for b in range(256)] + \
        ["\u2581Hello", "\u2581world", ".", "\u2581the", "\u2581quick", "\u2581fox", "\u2581jumps", "\u2581over", "\u2581dog"]
    pieces += ["\u2581w%d" % i for i in range(max(0, dims["vocab"] - len(pieces)))]
    vocab = len(pieces)
    write_sentencepiece(os.path.join(out, "tokenizer.model"), pieces)
    d, h, hid = dims["d_model"], dims["n_heads"], dims["hidden"]
    C, F, k = dims["channels"], dims["feat_in"], dims["kernel"]
    config = {
        "encoder": {"feat_in": F, "n_layers": dims["n_layers"], "d_model": d, "n_heads": h,
                    "ff_expansion_factor": dims["ff"], "conv_kernel_size": k, "subsampling_factor": 8,
                    "subsampling_conv_channels": C, "pos_emb_max_len": 5000},
        "transf_decoder": {"config_dict": {"hidden_size": hid, "inner_size": dims["inner"],
                                           "num_attention_heads": dims["dec_heads"], "num_layers": dims["dec_layers"],
                                           "max_sequence_length": dims["max_seq"], "hidden_act": dims["act"]}},
        "head": {"hidden_size": hid, "num_classes": vocab},
        "vocab_size": vocab,
    }
    with open(os.path.join(out, "config.json"), "w") as f:
        json.dump(config, f, indent=1)

    class Cast(dict):  # converts on insertion, so a full-size float16 checkpoint never exists in float32
        def __setitem__(self, name, value):
            if value.dtype == np.float32 and dtype != "float32":
                value = safetensors_np.store_as(value, dtype)
            dict.__setitem__(self, name, value)

    t = Cast()

    def rnd(*shape, scale=None):
        fan = shape[-1] if len(shape) > 1 else 1
        s = scale if scale is not None else 1.0 / np.sqrt(max(fan, 1))
        return (rng.standard_normal(shape) * s).astype(np.float32)

    def linear(name, n_in, n_out, bias=True):
        t[name + ".weight"] = rnd(n_out, n_in)
        if bias:
            t[name + ".bias"] = rnd(n_out, scale=0.1)

    def norm(name, n):
        t[name + ".weight"] = (1 + rnd(n, scale=0.1)).astype(np.float32)
        t[name + ".bias"] = rnd(n, scale=0.1)

    fb = slaney_filterbank(N_MELS, N_FFT // 2 + 1, SAMPLE_RATE, N_FFT)
    t["preprocessor.featurizer.fb"] = fb[None, :, :]
    kw = np.arange(WIN, dtype=np.float32)
    t["preprocessor.featurizer.window"] = (0.5 * (1 - np.cos(2 * np.pi * kw / WIN))).astype(np.float32)
    s = "encoder.subsampling.conv."
    t[s + "0.weight"] = rnd(C, 1, 3, 3, scale=0.3)
    t[s + "2.weight"] = rnd(C, 1, 3, 3, scale=0.3)
    t[s + "3.weight"] = rnd(C, C, 1, 1, scale=0.5)
    t[s + "5.weight"] = rnd(C, 1, 3, 3, scale=0.3)
    t[s + "6.weight"] = rnd(C, C, 1, 1, scale=0.5)
    for i in (0, 2, 3, 5, 6):
        t[s + "%d.bias" % i] = rnd(C, scale=0.1)
    linear("encoder.subsampling.out", C * (F // 8), d)
    for n in range(dims["n_layers"]):
        p = "encoder.layers.%d." % n
        for nm in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            norm(p + nm, d)
        for ff in ("feed_forward1", "feed_forward2"):
            linear(p + ff + ".linear1", d, d * dims["ff"])
            linear(p + ff + ".linear2", d * dims["ff"], d)
        linear(p + "self_attn.qkv_proj", d, 3 * d)
        linear(p + "self_attn.out_proj", d, d)
        linear(p + "self_attn.pos_proj", d, d, bias=False)
        t[p + "self_attn.pos_bias_u"] = rnd(h, d // h, scale=0.3)
        t[p + "self_attn.pos_bias_v"] = rnd(h, d // h, scale=0.3)
        t[p + "conv.pointwise_conv1.weight"] = rnd(2 * d, d, 1, scale=1 / np.sqrt(d))
        t[p + "conv.pointwise_conv1.bias"] = rnd(2 * d, scale=0.1)
        t[p + "conv.depthwise_conv.weight"] = rnd(d, 1, k, scale=0.4)
        t[p + "conv.depthwise_conv.bias"] = rnd(d, scale=0.1)
        norm(p + "conv.batch_norm", d)
        t[p + "conv.batch_norm.running_mean"] = rnd(d, scale=0.2)
        t[p + "conv.batch_norm.running_var"] = (0.5 + rng.random(d)).astype(np.float32)
        t[p + "conv.batch_norm.num_batches_tracked"] = np.array(7, dtype=np.int64)
        t[p + "conv.pointwise_conv2.weight"] = rnd(d, d, 1, scale=1 / np.sqrt(d))
        t[p + "conv.pointwise_conv2.bias"] = rnd(d, scale=0.1)
    linear("bridge_proj", d, hid)
    t["decoder.embedding.token_embedding.weight"] = rnd(vocab, hid, scale=1.0)
    t["decoder.embedding.position_embedding.pos_enc"] = sinusoid_table(dims["max_seq"], hid)
    norm("decoder.embedding.layer_norm", hid)
    for m in range(dims["dec_layers"]):
        p = "decoder.core.layers.%d." % m
        for nm in ("layer_norm_1", "layer_norm_2", "layer_norm_3"):
            norm(p + nm, hid)
        for sub in ("first_sub_layer.", "second_sub_layer."):
            if m == 0:  # the first layer stores its projections fused, as some conversions do
                linear(p + sub + "qkv_proj", hid, 3 * hid)
            else:
                for proj in ("query_net", "key_net", "value_net"):
                    linear(p + sub + proj, hid, hid)
            linear(p + sub + "out_proj", hid, hid)
        linear(p + "third_sub_layer.dense_in", hid, dims["inner"])
        linear(p + "third_sub_layer.dense_out", dims["inner"], hid)
    norm("decoder.core.final_layer_norm", hid)
    linear("lm_head", hid, vocab)

    if sentence:
        craft_sentence(t, pieces, sentence, rng, hid)
    safetensors_np.save_file(dict(t), os.path.join(out, "model.safetensors"))
    return config


def craft_sentence(t, pieces, sentence, rng, hid):
    """Makes greedy decoding emit `sentence` (piece texts) then the end token, whatever the
    audio: the decoder layers add nothing, so each position's logits depend on its input
    token alone, and the head maps every token's embedding to the next token's row."""
    for name in list(t):
        if name.startswith("decoder.core.layers."):
            t[name] = np.zeros_like(t[name])
    emb = rng.standard_normal((len(pieces), hid)).astype(np.float32) * 4
    t["decoder.embedding.token_embedding.weight"] = emb
    for nm in ("decoder.embedding.layer_norm", "decoder.core.final_layer_norm"):
        t[nm + ".weight"] = np.ones(hid, np.float32)
        t[nm + ".bias"] = np.zeros(hid, np.float32)
    chain = [pieces.index(PROMPT[-1])] + [pieces.index(p) for p in sentence] + [pieces.index("<|endoftext|>")]
    w = np.zeros((len(pieces), hid), np.float32)
    for a, b in zip(chain[:-1], chain[1:]):
        e = emb[a].astype(np.float32) - emb[a].astype(np.float32).mean()
        w[b] += e / np.linalg.norm(e) * 4
    t["lm_head.weight"] = w
    t["lm_head.bias"] = np.zeros(len(pieces), np.float32)


def sinusoid_table(positions, hidden):
    table = np.zeros((positions, hidden), np.float32)
    i = np.arange(positions, dtype=np.float32)[:, None]
    j = np.arange(0, hidden - 1, 2, dtype=np.float32)[None, :]
    omega = np.exp(-((LN10000 / np.float32(hidden)) * j)).astype(np.float32)
    table[:, 0:hidden - 1:2] = np.sin(i * omega) / np.sqrt(np.float32(hidden))
    table[:, 1:hidden:2] = np.cos(i * omega) / np.sqrt(np.float32(hidden))
    return table


# ---------------------------------------------------------------- networks

def layer_norm(x, w, b, eps=1e-5):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * w + b


def silu(x):
    return x / (1 + np.exp(-x))


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def softmax(x):
    x = x - x.max(-1, keepdims=True)
    e = np.exp(x)
    return e / e.sum(-1, keepdims=True)


def conv2d(x, w, b, stride, pad, groups=1):
    """x [Cin, H, W], w [Cout, Cin/groups, kh, kw] -> [Cout, H', W']."""
    cin, hh, ww = x.shape
    cout, cpg, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    ho = (hh + 2 * pad - kh) // stride + 1
    wo = (ww + 2 * pad - kw) // stride + 1
    out = np.zeros((cout, ho, wo))
    opg = cout // groups
    for o in range(cout):
        g = o // opg
        for c in range(cpg):
            for i in range(kh):
                for j in range(kw):
                    out[o] += w[o, c, i, j] * xp[g * cpg + c, i:i + stride * ho:stride, j:j + stride * wo:stride]
        out[o] += b[o]
    return out


def rel_shift(x):
    """[h, T, P] -> [h, T, P] (pad a zero column in front, view as [P + 1, T], drop a row)."""
    hh, t, p = x.shape
    x = np.concatenate([np.zeros((hh, t, 1)), x], axis=2)
    x = x.reshape(hh, p + 1, t)[:, 1:]
    return x.reshape(hh, t, p)


def rel_positions(length, d):
    pos = np.arange(length - 1, -length, -1, dtype=np.float32)[:, None]
    c = np.arange(0, d, 2, dtype=np.float32)[None, :]
    omega = np.exp(-((LN10000 / np.float32(d)) * c)).astype(np.float32)
    pe = np.zeros((2 * length - 1, d))
    pe[:, 0::2] = np.sin(pos * omega)
    pe[:, 1::2] = np.cos(pos * omega)[:, : d // 2]
    return pe


def encoder_forward(W, cfg, feats):
    e = cfg["encoder"]
    d, h = e["d_model"], e["n_heads"]
    dk = d // h
    s = "encoder.subsampling.conv."
    x = feats[None].astype(np.float64)  # [1, T, F]
    x = np.maximum(conv2d(x, W[s + "0.weight"], W[s + "0.bias"], 2, 1), 0)
    C = x.shape[0]
    x = conv2d(x, W[s + "2.weight"], W[s + "2.bias"], 2, 1, groups=C)
    x = np.maximum(conv2d(x, W[s + "3.weight"], W[s + "3.bias"], 1, 0), 0)
    x = conv2d(x, W[s + "5.weight"], W[s + "5.bias"], 2, 1, groups=C)
    x = np.maximum(conv2d(x, W[s + "6.weight"], W[s + "6.bias"], 1, 0), 0)
    _, tp, fp = x.shape
    x = x.transpose(1, 0, 2).reshape(tp, C * fp)  # channel-major per frame
    x = x @ W["encoder.subsampling.out.weight"].T + W["encoder.subsampling.out.bias"]
    pe = rel_positions(tp, d)
    for n in range(e["n_layers"]):
        p = "encoder.layers.%d." % n

        def ln(name, y):
            return layer_norm(y, W[p + name + ".weight"], W[p + name + ".bias"])

        def ff(name, y):
            y = silu(y @ W[p + name + ".linear1.weight"].T + W[p + name + ".linear1.bias"])
            return y @ W[p + name + ".linear2.weight"].T + W[p + name + ".linear2.bias"]

        x = x + 0.5 * ff("feed_forward1", ln("norm_feed_forward1", x))
        y = ln("norm_self_att", x)
        qkv = y @ W[p + "self_attn.qkv_proj.weight"].T + W[p + "self_attn.qkv_proj.bias"]
        q, k, v = (qkv[:, i * d:(i + 1) * d].reshape(tp, h, dk) for i in range(3))
        pp = (pe @ W[p + "self_attn.pos_proj.weight"].T).reshape(-1, h, dk).transpose(1, 0, 2)  # [h, P, dk]
        qu = (q + W[p + "self_attn.pos_bias_u"]).transpose(1, 0, 2)
        qv = (q + W[p + "self_attn.pos_bias_v"]).transpose(1, 0, 2)
        kk, vv = k.transpose(1, 0, 2), v.transpose(1, 0, 2)
        scale = 1 / np.sqrt(dk)
        bd = rel_shift(qv @ pp.transpose(0, 2, 1))[:, :, :tp] * scale
        att = softmax(scale * (qu @ kk.transpose(0, 2, 1)) + bd) @ vv  # [h, T, dk]
        att = att.transpose(1, 0, 2).reshape(tp, d)
        x = x + att @ W[p + "self_attn.out_proj.weight"].T + W[p + "self_attn.out_proj.bias"]
        y = ln("norm_conv", x)
        y = y @ W[p + "conv.pointwise_conv1.weight"][:, :, 0].T + W[p + "conv.pointwise_conv1.bias"]
        y = y[:, :d] * sigmoid(y[:, d:])
        kw = W[p + "conv.depthwise_conv.weight"][:, 0, :]  # [d, k]
        kk_ = kw.shape[1]
        yp = np.pad(y, (((kk_ - 1) // 2, (kk_ - 1) // 2), (0, 0)))
        y = sum(yp[j:j + tp] * kw[:, j] for j in range(kk_)) + W[p + "conv.depthwise_conv.bias"]
        bn = p + "conv.batch_norm."
        y = (y - W[bn + "running_mean"]) / np.sqrt(W[bn + "running_var"] + 1e-5) * W[bn + "weight"] + W[bn + "bias"]
        y = silu(y) @ W[p + "conv.pointwise_conv2.weight"][:, :, 0].T + W[p + "conv.pointwise_conv2.bias"]
        x = x + y
        x = x + 0.5 * ff("feed_forward2", ln("norm_feed_forward2", x))
        x = ln("norm_out", x)
    return x @ W["bridge_proj.weight"].T + W["bridge_proj.bias"]


def projections(W, prefix):
    if prefix + "qkv_proj.weight" in W:
        w, b = W[prefix + "qkv_proj.weight"], W[prefix + "qkv_proj.bias"]
        n = w.shape[1]
        return [(w[i * n:(i + 1) * n], b[i * n:(i + 1) * n]) for i in range(3)]
    return [(W[prefix + nm + ".weight"], W[prefix + nm + ".bias"]) for nm in ("query_net", "key_net", "value_net")]


def decoder_forward(W, cfg, enc, tokens):
    """Logits of every position for the whole token sequence at once (no cache)."""
    dc = cfg["transf_decoder"]["config_dict"]
    hid, nh = dc["hidden_size"], dc["num_attention_heads"]
    hd = hid // nh
    t = len(tokens)
    x = W["decoder.embedding.token_embedding.weight"][tokens] + W["decoder.embedding.position_embedding.pos_enc"][:t]
    x = layer_norm(x, W["decoder.embedding.layer_norm.weight"], W["decoder.embedding.layer_norm.bias"])
    causal = np.triu(np.full((t, t), -1e9), 1)

    def attend(y, src, prefix, mask):
        (wq, bq), (wk, bk), (wv, bv) = projections(W, prefix)
        q = (y @ wq.T + bq).reshape(len(y), nh, hd).transpose(1, 0, 2)
        k = (src @ wk.T + bk).reshape(len(src), nh, hd).transpose(1, 0, 2)
        v = (src @ wv.T + bv).reshape(len(src), nh, hd).transpose(1, 0, 2)
        s = q @ k.transpose(0, 2, 1) / np.sqrt(hd) + mask
        o = (softmax(s) @ v).transpose(1, 0, 2).reshape(len(y), hid)
        return o @ W[prefix + "out_proj.weight"].T + W[prefix + "out_proj.bias"]

    for m in range(dc["num_layers"]):
        p = "decoder.core.layers.%d." % m

        def ln(name, y):
            return layer_norm(y, W[p + name + ".weight"], W[p + name + ".bias"])

        y = ln("layer_norm_1", x)
        x = x + attend(y, y, p + "first_sub_layer.", causal)
        x = x + attend(ln("layer_norm_2", x), enc, p + "second_sub_layer.", 0)
        y = ln("layer_norm_3", x) @ W[p + "third_sub_layer.dense_in.weight"].T + W[p + "third_sub_layer.dense_in.bias"]
        y = silu(y) if dc["hidden_act"] in ("silu", "swish") else np.maximum(y, 0)
        x = x + y @ W[p + "third_sub_layer.dense_out.weight"].T + W[p + "third_sub_layer.dense_out.bias"]
    x = layer_norm(x, W["decoder.core.final_layer_norm.weight"], W["decoder.core.final_layer_norm.bias"])
    return x @ W["lm_head.weight"].T + W["lm_head.bias"]


def read_pieces(path):
    data = open(path, "rb").read()

    def varint(b, i):
        v = s = 0
        while True:
            c = b[i]
            i += 1
            v |= (c & 0x7F) << s
            s += 7
            if not c & 0x80:
                return v, i
    pieces, i = [], 0
    while i < len(data):
        key, i = varint(data, i)
        n, i = varint(data, i)
        inner, i = data[i:i + n], i + n
        j, text = 0, None
        while j < len(inner):
            k2, j = varint(inner, j)
            if k2 & 7 == 2:
                m, j = varint(inner, j)
                if k2 >> 3 == 1:
                    text = inner[j:j + m].decode("utf-8")
                j += m
            elif k2 & 7 == 5:
                j += 4
            elif k2 & 7 == 0:
                _, j = varint(inner, j)
        pieces.append(text)
    return pieces


def forward(model, features_path, out, max_tokens):
    cfg = json.load(open(os.path.join(model, "config.json")))
    W = {k: safetensors_np.as_float(v).astype(np.float64) for k, v in safetensors_np.load_file(
        os.path.join(model, "model.safetensors")).items()}
    feats = np.load(features_path).astype(np.float64)
    enc = encoder_forward(W, cfg, feats)
    pieces = read_pieces(os.path.join(model, "tokenizer.model"))
    prompt = [pieces.index(p) for p in PROMPT]
    end = {pieces.index("<|endoftext|>"), pieces.index("<pad>")}
    tokens = list(prompt)
    generated = []
    logits_all = None
    for _ in range(max_tokens):
        logits_all = decoder_forward(W, cfg, enc, tokens)
        k = int(np.argmax(logits_all[-1]))
        if k in end:
            break
        generated.append(k)
        tokens.append(k)
    os.makedirs(out, exist_ok=True)
    np.save(os.path.join(out, "encoder.npy"), enc.astype(np.float32))
    np.save(os.path.join(out, "prompt_logits.npy"), decoder_forward(W, cfg, enc, prompt)[-1].astype(np.float32))
    with open(os.path.join(out, "tokens.json"), "w") as f:
        json.dump({"prompt": prompt, "generated": generated}, f)


def main(argv=None):
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("features")
    f.add_argument("input")
    f.add_argument("output")
    m = sub.add_parser("make-checkpoint")
    m.add_argument("--out", required=True)
    m.add_argument("--seed", type=int, default=0)
    m.add_argument("--dtype", default="float32", choices=["float32", "float16"])
    for key, value in default_dims().items():
        m.add_argument("--" + key.replace("_", "-"), type=type(value), default=value)
    m.add_argument("--sentence-pieces", default="")
    x = sub.add_parser("drop-tensor")
    x.add_argument("file")
    x.add_argument("name")
    r = sub.add_parser("forward")
    r.add_argument("--model", required=True)
    r.add_argument("--features", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--max-tokens", type=int, default=8)
    a = ap.parse_args(argv)
    if a.cmd == "features":
        np.save(a.output, log_mel(np.load(a.input)))
    elif a.cmd == "make-checkpoint":
        dims = {k: getattr(a, k) for k in default_dims()}
        sentence = [p.replace("_", "\u2581") for p in a.sentence_pieces.split(",")] if a.sentence_pieces else None
        make_checkpoint(a.out, a.seed, a.dtype, dims, sentence)
    elif a.cmd == "drop-tensor":
        tensors = safetensors_np.load_file(a.file)
        del tensors[a.name]
        safetensors_np.save_file(tensors, a.file)
    else:
        forward(a.model, a.features, a.out, a.max_tokens)


if __name__ == "__main__":
    main()
