#!/usr/bin/python3
"""Core ML programs (MIL text) of a tiny Cohere Transcribe checkpoint, laid out as the shipped
conversion's packages are used: an encoder from "input_features" [1, 128, T] and
"feature_length" [1] to fp16 "hidden_states" [1, E, hidden] (conformer and bridge projection),
and a stateful decoder that takes one token per prediction ("input_id", "position_ids",
"encoder_hidden_states", "cross_attention_mask", "attention_mask") and keeps its
self-attention keys and values in states, giving fp16 "logits" [1, 1, vocab]. Also writes
"vocab.json" from the checkpoint's SentencePiece pieces. The weights go into the text as
immediates; the test turns the texts into packages with the project's writer.

    cohere_coreml_mil.py --model DIR --out DIR --mel-frames T
"""
import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import safetensors_np  # noqa: E402
from cohere_reference import projections, read_pieces, rel_positions  # noqa: E402


class Program:
    def __init__(self):
        self.lines = []
        self.n = 0

    def name(self, hint):
        self.n += 1
        return "%s_%d" % (hint, self.n)

    def op(self, dtype, shape, text, hint="v"):
        out = self.name(hint)
        self.lines.append("            tensor<%s, [%s]> %s = %s;" % (dtype, ", ".join(str(int(d)) for d in shape), out, text))
        return out

    def raw(self, line):
        self.lines.append("            " + line)


def const(a, dtype="fp32"):
    a = np.asarray(a)
    shape = ", ".join(str(d) for d in a.shape)
    if dtype == "int32":
        values = ", ".join(str(int(v)) for v in a.reshape(-1))
    else:
        values = ", ".join("%.9g" % float(v) for v in a.reshape(-1).astype(np.float32))
    return "tensor<%s, [%s]>([%s])" % (dtype, shape, values)


def ints(*values):
    return const(np.array(values, dtype=np.int64), "int32")


def linear(p, x, shape, w, b=None):
    bias = "" if b is None else ", bias = " + const(b)
    return p.op("fp32", shape[:-1] + [w.shape[0]], "linear(x = %s, weight = %s%s)" % (x, const(w), bias), "lin")


def layer_norm(p, x, shape, w, b):
    return p.op("fp32", shape, "layer_norm(x = %s, axes = %s, gamma = %s, beta = %s, epsilon = fp32(1e-05))" % (
        x, ints(-1), const(w), const(b)), "ln")


def binary(p, kind, x, y, shape):
    return p.op("fp32", shape, "%s(x = %s, y = %s)" % (kind, x, y), kind)


def unary(p, kind, x, shape):
    return p.op("fp32", shape, "%s(x = %s)" % (kind, x), kind)


def reshape(p, x, shape):
    return p.op("fp32", shape, "reshape(x = %s, shape = %s)" % (x, ints(*shape)), "rs")


def transpose(p, x, shape, perm):
    return p.op("fp32", [shape[i] for i in perm], "transpose(x = %s, perm = %s)" % (x, ints(*perm)), "tp")


def slice_last(p, x, shape, begin, end):
    b = [0] * (len(shape) - 1) + [begin]
    e = list(shape[:-1]) + [end]
    return p.op("fp32", shape[:-1] + [end - begin], "slice_by_index(x = %s, begin = %s, end = %s)" % (x, ints(*b), ints(*e)), "sl")


def matmul(p, x, y, shape, ty=False):
    return p.op("fp32", shape, "matmul(x = %s, y = %s, transpose_x = bool(false), transpose_y = bool(%s))" % (
        x, y, "true" if ty else "false"), "mm")


def conv(p, x, shape, w, b, stride, pad, groups):
    cout, _, *kernel = w.shape
    spatial = [(shape[2 + i] + 2 * pad - kernel[i]) // stride + 1 for i in range(len(kernel))]
    out = [shape[0], cout] + spatial
    text = "conv(x = %s, weight = %s, bias = %s, strides = %s, pad_type = string(\"custom\"), pad = %s, dilations = %s, groups = int32(%d))" % (
        x, const(w), const(b), ints(*([stride] * len(kernel))), ints(*([pad] * (2 * len(kernel)))), ints(*([1] * len(kernel))), groups)
    return p.op("fp32", out, text, "conv"), out


def encoder_program(W, cfg, T):
    e = cfg["encoder"]
    d, h = e["d_model"], e["n_heads"]
    dk = d // h
    F = e["feat_in"]
    p = Program()
    s = "encoder.subsampling.conv."
    x = transpose(p, "input_features", [1, F, T], [0, 2, 1])
    x = p.op("fp32", [1, 1, T, F], "expand_dims(x = %s, axes = %s)" % (x, ints(1)), "ex")
    x, shape = conv(p, x, [1, 1, T, F], W[s + "0.weight"], W[s + "0.bias"], 2, 1, 1)
    x = unary(p, "relu", x, shape)
    C = shape[1]
    for dw, pw in ((2, 3), (5, 6)):
        x, shape = conv(p, x, shape, W[s + "%d.weight" % dw], W[s + "%d.bias" % dw], 2, 1, C)
        x, shape = conv(p, x, shape, W[s + "%d.weight" % pw], W[s + "%d.bias" % pw], 1, 0, 1)
        x = unary(p, "relu", x, shape)
    _, _, tp, fp = shape
    x = transpose(p, x, shape, [0, 2, 1, 3])
    x = reshape(p, x, [1, tp, C * fp])
    x = linear(p, x, [1, tp, C * fp], W["encoder.subsampling.out.weight"], W["encoder.subsampling.out.bias"])
    S = [1, tp, d]
    pe = rel_positions(tp, d).astype(np.float32)
    P = 2 * tp - 1
    scale = 1 / np.sqrt(dk)
    for n in range(e["n_layers"]):
        q_ = "encoder.layers.%d." % n

        def ln(name, y):
            return layer_norm(p, y, S, W[q_ + name + ".weight"], W[q_ + name + ".bias"])

        def ff(name, y):
            y = linear(p, y, S, W[q_ + name + ".linear1.weight"], W[q_ + name + ".linear1.bias"])
            y = unary(p, "silu", y, S[:-1] + [W[q_ + name + ".linear1.weight"].shape[0]])
            y = linear(p, y, S[:-1] + [W[q_ + name + ".linear1.weight"].shape[0]], W[q_ + name + ".linear2.weight"],
                       W[q_ + name + ".linear2.bias"])
            return binary(p, "mul", y, "fp32(0.5)", S)

        x = binary(p, "add", x, ff("feed_forward1", ln("norm_feed_forward1", x)), S)
        y = ln("norm_self_att", x)
        qkv = linear(p, y, S, W[q_ + "self_attn.qkv_proj.weight"], W[q_ + "self_attn.qkv_proj.bias"])
        heads = []
        for i in range(3):
            part = reshape(p, slice_last(p, qkv, [1, tp, 3 * d], i * d, (i + 1) * d), [tp, h, dk])
            heads.append(part)
        q, k, v = heads
        pp = linear(p, const(pe), [P, d], W[q_ + "self_attn.pos_proj.weight"])
        pp = transpose(p, reshape(p, pp, [P, h, dk]), [P, h, dk], [1, 0, 2])
        qu = transpose(p, binary(p, "add", q, const(W[q_ + "self_attn.pos_bias_u"]), [tp, h, dk]), [tp, h, dk], [1, 0, 2])
        qv = transpose(p, binary(p, "add", q, const(W[q_ + "self_attn.pos_bias_v"]), [tp, h, dk]), [tp, h, dk], [1, 0, 2])
        kk = transpose(p, k, [tp, h, dk], [1, 0, 2])
        vv = transpose(p, v, [tp, h, dk], [1, 0, 2])
        bd = matmul(p, qv, pp, [h, tp, P], ty=True)
        bd = p.op("fp32", [h, tp, P + 1], "pad(x = %s, pad = %s, mode = string(\"constant\"), constant_val = fp32(0))" % (
            bd, ints(0, 0, 0, 0, 1, 0)), "pad")
        bd = reshape(p, bd, [h, P + 1, tp])
        bd = p.op("fp32", [h, P, tp], "slice_by_index(x = %s, begin = %s, end = %s)" % (bd, ints(0, 1, 0), ints(h, P + 1, tp)), "sl")
        bd = reshape(p, bd, [h, tp, P])
        bd = slice_last(p, bd, [h, tp, P], 0, tp)
        ac = matmul(p, qu, kk, [h, tp, tp], ty=True)
        scores = binary(p, "mul", binary(p, "add", ac, bd, [h, tp, tp]), "fp32(%.9g)" % scale, [h, tp, tp])
        att = p.op("fp32", [h, tp, tp], "softmax(x = %s, axis = int32(-1))" % scores, "sm")
        att = matmul(p, att, vv, [h, tp, dk])
        att = reshape(p, transpose(p, att, [h, tp, dk], [1, 0, 2]), S)
        x = binary(p, "add", x, linear(p, att, S, W[q_ + "self_attn.out_proj.weight"], W[q_ + "self_attn.out_proj.bias"]), S)
        y = ln("norm_conv", x)
        y = linear(p, y, S, W[q_ + "conv.pointwise_conv1.weight"][:, :, 0], W[q_ + "conv.pointwise_conv1.bias"])
        gate = unary(p, "sigmoid", slice_last(p, y, [1, tp, 2 * d], d, 2 * d), S)
        y = binary(p, "mul", slice_last(p, y, [1, tp, 2 * d], 0, d), gate, S)
        y = transpose(p, y, S, [0, 2, 1])
        kw = W[q_ + "conv.depthwise_conv.weight"]
        y, _ = conv(p, y, [1, d, tp], kw, W[q_ + "conv.depthwise_conv.bias"], 1, (kw.shape[2] - 1) // 2, d)
        bn = q_ + "conv.batch_norm."
        y = p.op("fp32", [1, d, tp], "batch_norm(x = %s, mean = %s, variance = %s, gamma = %s, beta = %s, epsilon = fp32(1e-05))" % (
            y, const(W[bn + "running_mean"]), const(W[bn + "running_var"]), const(W[bn + "weight"]), const(W[bn + "bias"])), "bn")
        y = transpose(p, unary(p, "silu", y, [1, d, tp]), [1, d, tp], [0, 2, 1])
        y = linear(p, y, S, W[q_ + "conv.pointwise_conv2.weight"][:, :, 0], W[q_ + "conv.pointwise_conv2.bias"])
        x = binary(p, "add", x, y, S)
        x = binary(p, "add", x, ff("feed_forward2", ln("norm_feed_forward2", x)), S)
        x = ln("norm_out", x)
    hid = W["bridge_proj.weight"].shape[0]
    x = linear(p, x, S, W["bridge_proj.weight"], W["bridge_proj.bias"])
    p.raw("tensor<fp16, [1, %d, %d]> hidden_states = cast(x = %s, dtype = string(\"fp16\"));" % (tp, hid, x))
    header = "    func main<ios18>(tensor<fp32, [1, %d, %d]> input_features, tensor<int32, [1]> feature_length) {" % (F, T)
    return "program(1.3)\n{\n" + header + "\n" + "\n".join(p.lines) + "\n        } -> (hidden_states);\n}\n", tp


def decoder_program(W, cfg, E):
    dc = cfg["transf_decoder"]["config_dict"]
    hid, nh, L = dc["hidden_size"], dc["num_attention_heads"], dc["num_layers"]
    hd = hid // nh
    M = dc["max_sequence_length"]
    V = W["lm_head.weight"].shape[0]
    p = Program()
    ids = p.op("int32", [1], "reshape(x = input_id, shape = %s)" % ints(1), "id")
    pos = p.op("int32", [1], "reshape(x = position_ids, shape = %s)" % ints(1), "pos")
    tok = p.op("fp32", [1, hid], "gather(x = %s, indices = %s, axis = int32(0))" % (
        const(W["decoder.embedding.token_embedding.weight"]), ids), "emb")
    pe = p.op("fp32", [1, hid], "gather(x = %s, indices = %s, axis = int32(0))" % (
        const(W["decoder.embedding.position_embedding.pos_enc"][:M]), pos), "pe")
    x = binary(p, "add", tok, pe, [1, hid])
    x = layer_norm(p, x, [1, hid], W["decoder.embedding.layer_norm.weight"], W["decoder.embedding.layer_norm.bias"])
    enc = p.op("fp32", [E, hid], "reshape(x = %s, shape = %s)" % (
        p.op("fp32", [1, E, hid], "cast(x = encoder_hidden_states, dtype = string(\"fp32\"))", "enc"), ints(E, hid)), "enc")
    cross = p.op("fp32", [1, 1, 1, E], "cast(x = cross_attention_mask, dtype = string(\"fp32\"))", "cm")
    # 1 keeps a frame, 0 hides it.
    cross = binary(p, "mul", binary(p, "sub", cross, "fp32(1)", [1, 1, 1, E]), "fp32(1e+09)", [1, 1, 1, E])
    cross = reshape(p, cross, [1, 1, E])
    # The cache rows after this position are not yet written.
    rows = p.op("int32", [M], "range_1d(start = int32(0), end = int32(%d), step = int32(1))" % M, "rows")
    seen = p.op("bool", [M], "less_equal(x = %s, y = %s)" % (rows, pos), "seen")
    causal = p.op("fp32", [M], "select(cond = %s, a = fp32(0), b = fp32(-1e+09))" % seen, "causal")
    causal = reshape(p, causal, [1, 1, M])
    begin = p.op("int32", [3], "concat(values = (%s, %s, %s), axis = int32(0), interleave = bool(false))" % (
        ints(0), pos, ints(0)), "begin")
    end = p.op("int32", [3], "add(x = %s, y = %s)" % (begin, ints(1, 1, hid)), "end")
    states = []

    def heads(t, n):
        return transpose(p, reshape(p, t, [n, nh, hd]), [n, nh, hd], [1, 0, 2])

    def attend(q, k, v, n, mask):
        s = matmul(p, heads(q, 1), heads(k, n), [nh, 1, n], ty=True)
        s = binary(p, "add", binary(p, "mul", s, "fp32(%.9g)" % (1 / np.sqrt(hd)), [nh, 1, n]), mask, [nh, 1, n])
        a = p.op("fp32", [nh, 1, n], "softmax(x = %s, axis = int32(-1))" % s, "sm")
        o = matmul(p, a, heads(v, n), [nh, 1, hd])
        return reshape(p, transpose(p, o, [nh, 1, hd], [1, 0, 2]), [1, hid])

    for m in range(L):
        q_ = "decoder.core.layers.%d." % m

        def ln(name, y):
            return layer_norm(p, y, [1, hid], W[q_ + name + ".weight"], W[q_ + name + ".bias"])

        y = ln("layer_norm_1", x)
        (wq, bq), (wk, bk), (wv, bv) = projections(W, q_ + "first_sub_layer.")
        q = linear(p, y, [1, hid], wq, bq)
        cached = []
        for kind, (w, b) in (("k", (wk, bk)), ("v", (wv, bv))):
            state = "%s_cache_%d" % (kind, m)
            states.append(state)
            row = p.op("fp32", [1, 1, hid], "expand_dims(x = %s, axes = %s)" % (linear(p, y, [1, hid], w, b), ints(0)), "row")
            old = p.op("fp32", [1, M, hid], "read_state(input = %s)" % state, "old")
            new = p.op("fp32", [1, M, hid], "slice_update(x = %s, update = %s, begin = %s, end = %s)" % (old, row, begin, end), "upd")
            p.raw("write_state(data = %s, input = %s);" % (new, state))
            cached.append(reshape(p, new, [M, hid]))
        o = attend(q, cached[0], cached[1], M, causal)
        x = binary(p, "add", x, linear(p, o, [1, hid], W[q_ + "first_sub_layer.out_proj.weight"], W[q_ + "first_sub_layer.out_proj.bias"]),
                   [1, hid])
        y = ln("layer_norm_2", x)
        (wq, bq), (wk, bk), (wv, bv) = projections(W, q_ + "second_sub_layer.")
        o = attend(linear(p, y, [1, hid], wq, bq), linear(p, enc, [E, hid], wk, bk), linear(p, enc, [E, hid], wv, bv), E, cross)
        x = binary(p, "add", x, linear(p, o, [1, hid], W[q_ + "second_sub_layer.out_proj.weight"],
                                       W[q_ + "second_sub_layer.out_proj.bias"]), [1, hid])
        y = ln("layer_norm_3", x)
        inner = W[q_ + "third_sub_layer.dense_in.weight"].shape[0]
        y = linear(p, y, [1, hid], W[q_ + "third_sub_layer.dense_in.weight"], W[q_ + "third_sub_layer.dense_in.bias"])
        y = unary(p, "silu" if dc["hidden_act"] in ("silu", "swish") else "relu", y, [1, inner])
        x = binary(p, "add", x, linear(p, y, [1, inner], W[q_ + "third_sub_layer.dense_out.weight"],
                                       W[q_ + "third_sub_layer.dense_out.bias"]), [1, hid])
    x = layer_norm(p, x, [1, hid], W["decoder.core.final_layer_norm.weight"], W["decoder.core.final_layer_norm.bias"])
    x = linear(p, x, [1, hid], W["lm_head.weight"], W["lm_head.bias"])
    x = reshape(p, x, [1, 1, V])
    p.raw("tensor<fp16, [1, 1, %d]> logits = cast(x = %s, dtype = string(\"fp16\"));" % (V, x))
    inputs = ["tensor<int32, [1, 1]> input_id", "tensor<fp16, [1, %d, %d]> encoder_hidden_states" % (E, hid),
              "tensor<fp16, [1, 1, 1, %d]> cross_attention_mask" % E, "tensor<fp16, [1, 1, 1, ?]> attention_mask",
              "tensor<int32, [1, 1]> position_ids"] + ["state<tensor<fp32, [1, %d, %d]>> %s" % (M, hid, s) for s in states]
    header = "    func main<ios18>(%s) {" % ", ".join(inputs)
    return "program(1.3)\n{\n" + header + "\n" + "\n".join(p.lines) + "\n        } -> (logits);\n}\n"


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--mel-frames", type=int, required=True)
    a = ap.parse_args(argv)
    cfg = json.load(open(os.path.join(a.model, "config.json")))
    W = {k: safetensors_np.as_float(v).astype(np.float32) for k, v in safetensors_np.load_file(
        os.path.join(a.model, "model.safetensors")).items()}
    os.makedirs(a.out, exist_ok=True)
    encoder, frames = encoder_program(W, cfg, a.mel_frames)
    with open(os.path.join(a.out, "encoder.mil"), "w") as f:
        f.write(encoder)
    with open(os.path.join(a.out, "decoder.mil"), "w") as f:
        f.write(decoder_program(W, cfg, frames))
    pieces = read_pieces(os.path.join(a.model, "tokenizer.model"))
    with open(os.path.join(a.out, "vocab.json"), "w") as f:
        json.dump({str(i): t for i, t in enumerate(pieces)}, f, ensure_ascii=False)
    with open(os.path.join(a.out, "dims.json"), "w") as f:
        json.dump({"encoder_frames": frames, "hidden": int(W["bridge_proj.weight"].shape[0]),
                   "max_positions": cfg["transf_decoder"]["config_dict"]["max_sequence_length"],
                   "vocabulary": int(W["lm_head.weight"].shape[0])}, f)


if __name__ == "__main__":
    main()
