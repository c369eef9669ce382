#!/usr/bin/python3
"""Writes a Qwen3-ASR checkpoint folder's audio encoder and single-step text decoder as compiled
ML programs, with the feature names, shapes and element types the Core ML back end reads:

  encoder.mlmodelc       "input_features" fp32 [1, 128, 3000] -> "audio_embeds" fp32 [1, 390, hidden]
  decoder_step.mlmodelc  "inputs_embeds" fp32 [1, 1, hidden], "position_id" int32 [1, 1],
                         "past_k_all" / "past_v_all" fp32 [layers, 1, kv_heads, 512, head_dim],
                         "attn_mask" fp32 [1, 1, 1, 512]
                         -> "logits" fp32 [1, 1, vocab], "new_k_all" / "new_v_all" (the caches
                         with the position written)

Each folder holds model.mil and weights/weight.bin (the compiled layout). The encoder always
runs 30 chunks of 100 frames; its attention windows span n_window_infer frames of the padded
input, as a conversion of the published model traced at 3000 frames has them. The decoder
attends over the 512 cache rows under the mask; the output projection is the tied embedding.

With --preset (no --model) the weights are seeded random numbers of a published size, for
benchmarks, and the embedding table is also written as model.safetensors; --weight-dtype
float16 stores weights as fp16 and computes in fp16.
"""
import argparse
import json
import math
import os
import struct
import sys

import numpy as np

from qwen3_asr_reference import Weights, sinusoids
from safetensors_np import save_file

MAX_SEQ = 512
ENCODER_FRAMES = 3000
MEL_BINS = 128

PRESETS = {
    "0.6b": dict(hidden=1024, layers=28, heads=16, kv=8, head_dim=128, inter=3072, vocab=151936,
                 d_model=896, audio_layers=18, audio_heads=14, ffn=3584, down=480, n_window=50, n_window_infer=800),
    "1.7b": dict(hidden=2048, layers=28, heads=16, kv=8, head_dim=128, inter=6144, vocab=151936,
                 d_model=1024, audio_layers=24, audio_heads=16, ffn=4096, down=480, n_window=50, n_window_infer=800),
}


class Program:
    """One function's operations as MIL text, constants in one blob file."""

    def __init__(self, dtype):
        self.dtype = dtype  # "fp32" or "fp16": the element type of weights and activations
        self.lines = []
        self.blob = bytearray(64)
        self.blob_count = 0
        self.counter = 0

    def fresh(self, hint):
        self.counter += 1
        return "%s_%d" % (hint, self.counter)

    @staticmethod
    def ttype(dtype, shape):
        return "tensor<%s, [%s]>" % (dtype, ", ".join(str(int(d)) for d in shape))

    def weight(self, values, hint="w"):
        """A float constant stored in the blob file."""
        values = np.ascontiguousarray(values, dtype=np.float16 if self.dtype == "fp16" else np.float32)
        record = len(self.blob)
        data = values.tobytes()
        code = 1 if self.dtype == "fp16" else 2
        self.blob += struct.pack("<IIQQ", 0xDEADBEEF, code, len(data), record + 64) + bytes(40)
        self.blob += data
        self.blob += bytes((-len(self.blob)) % 64)
        self.blob_count += 1
        name = self.fresh(hint)
        t = self.ttype(self.dtype, values.shape)
        self.lines.append('%s %s = const()[name = string("%s"), val = %s(BLOBFILE(path = string("@model_path/weights/weight.bin"), '
                          'offset = uint64(%d)))];' % (t, name, name, t, record))
        return name

    def op(self, kind, shape, args, hint=None, dtype=None):
        """hint "name_" names the result exactly "name" (a function output)."""
        name = hint[:-1] if hint and hint.endswith("_") else self.fresh(hint or kind)
        self.lines.append("%s %s = %s(%s);" % (self.ttype(dtype or self.dtype, shape), name, kind,
                                                ", ".join("%s = %s" % kv for kv in args.items())))
        return name

    def text(self, inputs, outputs):
        head = ", ".join("%s %s" % (self.ttype(dt, shape), n) for n, dt, shape in inputs)
        body = "\n".join("            " + line for line in self.lines)
        return ("program(1.3)\n{\n    func main<ios18>(%s) {\n%s\n        } -> (%s);\n}\n" % (head, body, ", ".join(outputs)))

    def save(self, folder, inputs, outputs):
        os.makedirs(os.path.join(folder, "weights"), exist_ok=True)
        struct.pack_into("<II", self.blob, 0, self.blob_count, 2)
        with open(os.path.join(folder, "weights", "weight.bin"), "wb") as f:
            f.write(self.blob)
        with open(os.path.join(folder, "model.mil"), "w") as f:
            f.write(self.text(inputs, outputs))


def ints(values):
    return "tensor<int32, [%d]>([%s])" % (len(values), ", ".join(str(int(v)) for v in values))


def bools(values):
    return "tensor<bool, [%d]>([%s])" % (len(values), ", ".join("true" if v else "false" for v in values))


def scalar(p, v):
    return "%s(%r)" % (p.dtype, float(v))


# ---------------------------------------------------------------- blocks


def linear(p, x, shape, w, b=None):
    args = {"x": x, "weight": p.weight(w)}
    if b is not None:
        args["bias"] = p.weight(b)
    return p.op("linear", list(shape[:-1]) + [w.shape[0]], args)


def layer_norm(p, x, shape, w, b, eps):
    return p.op("layer_norm", shape, {"x": x, "axes": ints([-1]), "gamma": p.weight(w), "beta": p.weight(b),
                                      "epsilon": scalar(p, eps)})


def rms_norm(p, x, shape, w, eps):
    sq = p.op("mul", shape, {"x": x, "y": x})
    mean = p.op("reduce_mean", list(shape[:-1]) + [1], {"x": sq, "axes": ints([-1]), "keep_dims": "bool(true)"})
    inv = p.op("rsqrt", list(shape[:-1]) + [1], {"x": p.op("add", list(shape[:-1]) + [1], {"x": mean, "y": scalar(p, eps)})})
    return p.op("mul", shape, {"x": p.op("mul", shape, {"x": x, "y": inv}), "y": p.weight(w)})


def reshape(p, x, shape):
    return p.op("reshape", shape, {"x": x, "shape": ints(shape)})


def transpose(p, x, shape, perm):
    return p.op("transpose", [shape[i] for i in perm], {"x": x, "perm": ints(perm)})


def reshape32(p, x, shape):
    return p.op("reshape", shape, {"x": x, "shape": ints(shape)}, dtype="fp32")


def gelu(p, x, shape):
    return p.op("gelu", shape, {"x": x, "mode": 'string("EXACT")'})


# ---------------------------------------------------------------- encoder


def write_encoder(folder, get, a, dtype):
    """get(name) -> float64 array of "audio_tower.<name>"; a: the audio dimensions."""
    p = Program(dtype)
    chunk = 2 * a["n_window"]
    chunks = ENCODER_FRAMES // chunk
    d, heads, ffn = a["d_model"], a["audio_heads"], a["ffn"]
    x = "input_features"
    if dtype == "fp16":
        x = p.op("cast", [1, MEL_BINS, ENCODER_FRAMES], {"x": x, "dtype": 'string("fp16")'})
    x = reshape(p, x, [MEL_BINS, chunks, chunk])
    x = transpose(p, x, [MEL_BINS, chunks, chunk], [1, 0, 2])
    x = reshape(p, x, [chunks, 1, MEL_BINS, chunk])  # N, C, H = mel, W = time
    h, w, c = MEL_BINS, chunk, 1
    for name in ("conv2d1", "conv2d2", "conv2d3"):
        kernel = get(name + ".weight").transpose(0, 3, 1, 2)  # [O, 3, 3, C] channels-last -> [O, C, 3, 3]
        h, w, c = (h - 1) // 2 + 1, (w - 1) // 2 + 1, kernel.shape[0]
        x = p.op("conv", [chunks, c, h, w], {"x": x, "weight": p.weight(kernel), "bias": p.weight(get(name + ".bias")),
                                            "strides": ints([2, 2]), "pad_type": 'string("custom")', "pad": ints([1, 1, 1, 1]),
                                            "dilations": ints([1, 1]), "groups": "int32(1)"})
        x = gelu(p, x, [chunks, c, h, w])
    # A time step's features: channel-major, then mel.
    x = transpose(p, x, [chunks, c, h, w], [0, 3, 1, 2])
    x = reshape(p, x, [chunks, w, c * h])
    x = linear(p, x, [chunks, w, c * h], get("conv_out.weight"))
    x = p.op("add", [chunks, w, d], {"x": x, "y": p.weight(sinusoids(w, d))})
    tokens = chunks * w
    x = reshape(p, x, [tokens, d])
    window = w * (a["n_window_infer"] // chunk)
    seg = np.arange(tokens) // window
    mask = p.weight(np.where(seg[:, None] == seg[None, :], 0.0, -1e4 if dtype == "fp16" else -1e9))
    hd = d // heads
    for i in range(a["audio_layers"]):
        g = lambda n: get("layers.%d.%s" % (i, n))
        y = layer_norm(p, x, [tokens, d], g("self_attn_layer_norm.weight"), g("self_attn_layer_norm.bias"), 1e-5)

        def head_major(nm):
            t = linear(p, y, [tokens, d], g("self_attn.%s.weight" % nm), g("self_attn.%s.bias" % nm))
            return transpose(p, reshape(p, t, [tokens, heads, hd]), [tokens, heads, hd], [1, 0, 2])

        q, k, v = head_major("q_proj"), head_major("k_proj"), head_major("v_proj")
        s = p.op("matmul", [heads, tokens, tokens], {"x": q, "y": k, "transpose_x": "bool(false)", "transpose_y": "bool(true)"})
        s = p.op("mul", [heads, tokens, tokens], {"x": s, "y": scalar(p, 1.0 / math.sqrt(hd))})
        s = p.op("add", [heads, tokens, tokens], {"x": s, "y": mask})
        s = p.op("softmax", [heads, tokens, tokens], {"x": s, "axis": "int32(-1)"})
        o = p.op("matmul", [heads, tokens, hd], {"x": s, "y": v, "transpose_x": "bool(false)", "transpose_y": "bool(false)"})
        o = reshape(p, transpose(p, o, [heads, tokens, hd], [1, 0, 2]), [tokens, d])
        x = p.op("add", [tokens, d], {"x": x, "y": linear(p, o, [tokens, d], g("self_attn.out_proj.weight"), g("self_attn.out_proj.bias"))})
        y = layer_norm(p, x, [tokens, d], g("final_layer_norm.weight"), g("final_layer_norm.bias"), 1e-5)
        y = gelu(p, linear(p, y, [tokens, d], g("fc1.weight"), g("fc1.bias")), [tokens, ffn])
        x = p.op("add", [tokens, d], {"x": x, "y": linear(p, y, [tokens, ffn], g("fc2.weight"), g("fc2.bias"))})
    x = layer_norm(p, x, [tokens, d], get("ln_post.weight"), get("ln_post.bias"), 1e-5)
    x = gelu(p, linear(p, x, [tokens, d], get("proj1.weight"), get("proj1.bias")), [tokens, d])
    x = linear(p, x, [tokens, d], get("proj2.weight"), get("proj2.bias"))
    out = a["hidden"]
    if dtype == "fp16":
        x = p.op("cast", [tokens, out], {"x": x, "dtype": 'string("fp32")'}, dtype="fp32")
    p.op("reshape", [1, tokens, out], {"x": x, "shape": ints([1, tokens, out])}, hint="audio_embeds_", dtype="fp32")
    p.save(folder, [("input_features", "fp32", [1, MEL_BINS, ENCODER_FRAMES])], ["audio_embeds"])


# ---------------------------------------------------------------- decoder step


def rope(p, x, shape, cos, sin):
    """NEOX pairing over the last axis of x [heads, head_dim]; cos/sin [1, head_dim / 2]."""
    n, hd = shape
    half = hd // 2
    x1 = p.op("slice_by_index", [n, half], {"x": x, "begin": ints([0, 0]), "end": ints([n, half])})
    x2 = p.op("slice_by_index", [n, half], {"x": x, "begin": ints([0, half]), "end": ints([n, hd])})
    mul = lambda u, v: p.op("mul", [n, half], {"x": u, "y": v})
    r1 = p.op("sub", [n, half], {"x": mul(x1, cos), "y": mul(x2, sin)})
    r2 = p.op("add", [n, half], {"x": mul(x2, cos), "y": mul(x1, sin)})
    return p.op("concat", [n, hd], {"values": "(%s, %s)" % (r1, r2), "axis": "int32(-1)", "interleave": "bool(false)"})


def write_decoder(folder, get, t, dtype):
    """get(name) -> float64 array of "model.<name>" ([out, in] for linears); t: text dimensions."""
    p = Program(dtype)
    H, L, heads, kv, hd, V = t["hidden"], t["layers"], t["heads"], t["kv"], t["head_dim"], t["vocab"]
    group, half, eps = heads // kv, hd // 2, t["eps"]
    cache_shape = [L, 1, kv, MAX_SEQ, hd]
    to_compute = lambda name, shape: name if dtype == "fp32" else p.op("cast", shape, {"x": name, "dtype": 'string("fp16")'})
    x = reshape(p, to_compute("inputs_embeds", [1, 1, H]), [1, H])
    pos = p.op("reshape", [1], {"x": "position_id", "shape": ints([1])}, dtype="int32")
    # The cache rows hold earlier positions only: this position's row (still zero) is shut, and
    # its key and value join the attention beside the cache.
    shut = p.op("one_hot", [1, MAX_SEQ], {"indices": pos, "one_hot_vector_size": "int32(%d)" % MAX_SEQ, "axis": "int32(-1)",
                                          "on_value": "fp32(-1e30)", "off_value": "fp32(0)"}, dtype="fp32")
    mask = p.op("add", [1, 1, MAX_SEQ], {"x": reshape32(p, "attn_mask", [1, 1, MAX_SEQ]), "y": shut}, dtype="fp32")
    mask = to_compute(mask, [1, 1, MAX_SEQ])
    freq = t["theta"] ** (-2.0 * np.arange(half) / hd)
    angles = np.arange(MAX_SEQ)[:, None] * freq[None, :]
    cos = p.op("gather", [1, half], {"x": p.weight(np.cos(angles)), "indices": pos, "axis": "int32(0)"})
    sin = p.op("gather", [1, half], {"x": p.weight(np.sin(angles)), "indices": pos, "axis": "int32(0)"})
    scale = scalar(p, 1.0 / math.sqrt(hd))
    new_rows = {"k": [], "v": []}
    for i in range(L):
        g = lambda n: get("layers.%d.%s" % (i, n))
        a = rms_norm(p, x, [1, H], g("input_layernorm.weight"), eps)
        q = reshape(p, linear(p, a, [1, H], g("self_attn.q_proj.weight")), [heads, hd])
        q = rope(p, rms_norm(p, q, [heads, hd], g("self_attn.q_norm.weight"), eps), [heads, hd], cos, sin)
        k = reshape(p, linear(p, a, [1, H], g("self_attn.k_proj.weight")), [kv, hd])
        k = rope(p, rms_norm(p, k, [kv, hd], g("self_attn.k_norm.weight"), eps), [kv, hd], cos, sin)
        v = reshape(p, linear(p, a, [1, H], g("self_attn.v_proj.weight")), [kv, hd])
        past, current = {}, {}
        for name, value in (("k", k), ("v", v)):
            row = reshape(p, value, [1, kv, hd])
            new_rows[name].append(row if dtype == "fp32" else p.op("cast", [1, kv, hd], {"x": row, "dtype": 'string("fp32")'}, dtype="fp32"))
            past[name] = to_compute(p.op("slice_by_index", [kv, MAX_SEQ, hd], {
                "x": "past_%s_all" % name, "begin": ints([i, 0, 0, 0, 0]), "end": ints([i + 1, 1, kv, MAX_SEQ, hd]),
                "squeeze_mask": bools([True, True, False, False, False])}, dtype="fp32"), [kv, MAX_SEQ, hd])
            current[name] = reshape(p, value, [kv, 1, hd])
        qg = reshape(p, q, [kv, group, hd])  # head h reads kv head h // group
        s = p.op("matmul", [kv, group, MAX_SEQ], {"x": qg, "y": past["k"], "transpose_x": "bool(false)", "transpose_y": "bool(true)"})
        s = p.op("add", [kv, group, MAX_SEQ], {"x": p.op("mul", [kv, group, MAX_SEQ], {"x": s, "y": scale}), "y": mask})
        own = p.op("reduce_sum", [kv, group, 1], {"x": p.op("mul", [kv, group, hd], {"x": qg, "y": current["k"]}), "axes": ints([-1]),
                                                 "keep_dims": "bool(true)"})
        own = p.op("mul", [kv, group, 1], {"x": own, "y": scale})
        w = p.op("softmax", [kv, group, MAX_SEQ + 1], {"x": p.op("concat", [kv, group, MAX_SEQ + 1], {
            "values": "(%s, %s)" % (s, own), "axis": "int32(-1)", "interleave": "bool(false)"}), "axis": "int32(-1)"})
        w_past = p.op("slice_by_index", [kv, group, MAX_SEQ], {"x": w, "begin": ints([0, 0, 0]), "end": ints([kv, group, MAX_SEQ])})
        w_own = p.op("slice_by_index", [kv, group, 1], {"x": w, "begin": ints([0, 0, MAX_SEQ]), "end": ints([kv, group, MAX_SEQ + 1])})
        o = p.op("matmul", [kv, group, hd], {"x": w_past, "y": past["v"], "transpose_x": "bool(false)", "transpose_y": "bool(false)"})
        o = p.op("add", [kv, group, hd], {"x": o, "y": p.op("mul", [kv, group, hd], {"x": w_own, "y": current["v"]})})
        o = linear(p, reshape(p, o, [1, heads * hd]), [1, heads * hd], g("self_attn.o_proj.weight"))
        x = p.op("add", [1, H], {"x": x, "y": o})
        m = rms_norm(p, x, [1, H], g("post_attention_layernorm.weight"), eps)
        gate = p.op("silu", [1, t["inter"]], {"x": linear(p, m, [1, H], g("mlp.gate_proj.weight"))})
        up = linear(p, m, [1, H], g("mlp.up_proj.weight"))
        f = linear(p, p.op("mul", [1, t["inter"]], {"x": gate, "y": up}), [1, t["inter"]], g("mlp.down_proj.weight"))
        x = p.op("add", [1, H], {"x": x, "y": f})
    # Every layer's row written at the position in one update: the caches come back in place.
    begin = p.op("concat", [5], {"values": "(%s, %s, %s)" % (ints([0, 0, 0]), pos, ints([0])), "axis": "int32(0)",
                                "interleave": "bool(false)"}, dtype="int32")
    end = p.op("add", [5], {"x": begin, "y": ints([L, 1, kv, 1, hd])}, dtype="int32")
    for name in ("k", "v"):
        rows = p.op("concat", [L, kv, hd], {"values": "(%s)" % ", ".join(new_rows[name]), "axis": "int32(0)",
                                           "interleave": "bool(false)"}, dtype="fp32")
        rows = reshape32(p, rows, [L, 1, kv, 1, hd])
        p.op("slice_update", cache_shape, {"x": "past_%s_all" % name, "update": rows, "begin": begin, "end": end},
             hint="new_%s_all_" % name, dtype="fp32")
    x = rms_norm(p, x, [1, H], get("norm.weight"), eps)
    logits = linear(p, x, [1, H], get("embed_tokens.weight"))
    if dtype == "fp16":
        logits = p.op("cast", [1, V], {"x": logits, "dtype": 'string("fp32")'}, dtype="fp32")
    p.op("reshape", [1, 1, V], {"x": logits, "shape": ints([1, 1, V])}, hint="logits_", dtype="fp32")
    p.save(folder, [("inputs_embeds", "fp32", [1, 1, H]), ("position_id", "int32", [1, 1]), ("past_k_all", "fp32", cache_shape),
                    ("past_v_all", "fp32", cache_shape), ("attn_mask", "fp32", [1, 1, 1, MAX_SEQ])],
           ["logits", "new_k_all", "new_v_all"])


# ---------------------------------------------------------------- sources of weights


def from_checkpoint(folder):
    W = Weights(folder)
    ac, tc = W.audio_cfg, W.text_cfg
    a = dict(d_model=ac["d_model"], audio_layers=ac["encoder_layers"], audio_heads=ac["encoder_attention_heads"],
             ffn=ac["encoder_ffn_dim"], n_window=ac["n_window"], n_window_infer=ac["n_window_infer"], hidden=ac["output_dim"])
    t = dict(hidden=tc["hidden_size"], layers=tc["num_hidden_layers"], heads=tc["num_attention_heads"],
             kv=tc["num_key_value_heads"], head_dim=tc["head_dim"], inter=tc["intermediate_size"], vocab=tc["vocab_size"],
             eps=tc["rms_norm_eps"], theta=tc["rope_theta"])
    inputs = {"o_proj": t["heads"] * t["head_dim"], "down_proj": t["inter"]}

    def text(n):
        if not n.endswith(".weight") or "norm" in n:
            return W.f("model." + n)
        module = "model." + n[: -len(".weight")]
        return W.matrix(module, inputs.get(module.rsplit(".", 1)[-1], t["hidden"]))  # quantised ones dequantised

    return a, t, (lambda n: W.f("audio_tower." + n)), text


def random_weights(preset, seed):
    c = PRESETS[preset]
    a = dict(d_model=c["d_model"], audio_layers=c["audio_layers"], audio_heads=c["audio_heads"], ffn=c["ffn"],
             n_window=c["n_window"], n_window_infer=c["n_window_infer"], hidden=c["hidden"])
    t = dict(hidden=c["hidden"], layers=c["layers"], heads=c["heads"], kv=c["kv"], head_dim=c["head_dim"], inter=c["inter"],
             vocab=c["vocab"], eps=1e-6, theta=1000000.0)
    rng = np.random.default_rng(seed)
    d, H, hd, down = a["d_model"], t["hidden"], t["head_dim"], c["down"]
    audio_shapes = {
        "conv2d1": (down, 3, 3, 1), "conv2d2": (down, 3, 3, down), "conv2d3": (down, 3, 3, down), "conv_out": (d, down * 16),
        "proj1": (d, d), "proj2": (H, d), "q_proj": (d, d), "k_proj": (d, d), "v_proj": (d, d), "out_proj": (d, d),
        "fc1": (a["ffn"], d), "fc2": (d, a["ffn"]), "self_attn_layer_norm": (d,), "final_layer_norm": (d,), "ln_post": (d,),
    }
    text_shapes = {
        "q_proj": (t["heads"] * hd, H), "k_proj": (t["kv"] * hd, H), "v_proj": (t["kv"] * hd, H), "o_proj": (H, t["heads"] * hd),
        "gate_proj": (t["inter"], H), "up_proj": (t["inter"], H), "down_proj": (H, t["inter"]), "embed_tokens": (t["vocab"], H),
        "q_norm": (hd,), "k_norm": (hd,), "input_layernorm": (H,), "post_attention_layernorm": (H,), "norm": (H,),
    }

    def maker(shapes):
        def make(n):
            module, kind = n.rsplit(".", 1)
            shape = shapes[module.rsplit(".", 1)[-1]]
            if "norm" in module or module == "ln_post":
                return np.ones(shape) if kind == "weight" else np.zeros(shape)
            if kind == "bias":
                return rng.standard_normal(shape[0], dtype=np.float32) * 0.01
            return rng.standard_normal(shape, dtype=np.float32) * 0.02
        return make

    return a, t, maker(audio_shapes), maker(text_shapes)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--model", help="checkpoint folder (make_qwen3_asr_checkpoint.py layout)")
    src.add_argument("--preset", choices=sorted(PRESETS), help="seeded random weights of a published size")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--out", required=True, help="folder for encoder.mlmodelc and decoder_step.mlmodelc")
    ap.add_argument("--weight-dtype", choices=("float32", "float16"), default="float32")
    ap.add_argument("--only", choices=("encoder", "decoder"), help="write one of the two models")
    a = ap.parse_args(argv)
    audio_dims, text_dims, audio, text = from_checkpoint(a.model) if a.model else random_weights(a.preset, a.seed)
    dtype = "fp16" if a.weight_dtype == "float16" else "fp32"
    os.makedirs(a.out, exist_ok=True)
    if a.only != "decoder":
        write_encoder(os.path.join(a.out, "encoder.mlmodelc"), audio, audio_dims, dtype)
    if a.only != "encoder":
        if a.preset:  # the runner reads its rows from the checkpoint's table: the same random one
            table = text("embed_tokens.weight").astype(np.float16)
            save_file({"model.embed_tokens.weight": table}, os.path.join(a.out, "model.safetensors"))
            text = (lambda make: lambda n: table if n == "embed_tokens.weight" else make(n))(text)
        write_decoder(os.path.join(a.out, "decoder_step.mlmodelc"), text, text_dims, dtype)
    with open(os.path.join(a.out, "dimensions.json"), "w") as f:
        json.dump({"audio": audio_dims, "text": text_dims}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
