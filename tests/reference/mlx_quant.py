#!/usr/bin/python3
"""MLX affine quantisation in numpy: quantise, pack, unpack, dequantise.

One group of `group_size` consecutive elements along the last axis shares a scale s and a
bias b; element = s * q + b with q in [0, 2^bits - 1]. Quantisation follows MLX's rules:
  scale = max((max - min) / (2^bits - 1), 1e-7); when |min| > |max| the edge is min and
  s = +scale, else the edge is max and s = -scale (so s may be negative);
  q0 = rint(edge / s); when q0 != 0, s = edge / q0 and b = edge, else b = 0;
  q = clip(rint((w - b) / s), 0, 2^bits - 1)   (rint: round half to even).
MLX's CPU kernel widens the weights to float32 and computes in float32, rounding only the
final scales and biases to the weight's dtype (quantize(..., dtype="float32"), the default);
its older generic path computed in the weight's own dtype, which dtype="bfloat16"/"float16"
simulates by rounding every operation.
Packing: each row's uint32 words, little-endian, form one LSB-first bit stream; element i
occupies bits [i*bits, (i+1)*bits), so 3-, 5- and 6-bit elements straddle word boundaries.

self_check() verifies the packing and the quantiser on random data (run by self_check.py).
"""
import numpy as np

from safetensors_np import round_to

BITS = (2, 3, 4, 5, 6, 8)
GROUP_SIZES = (32, 64, 128)


def check_params(k, group_size, bits):
    if bits not in BITS:
        raise ValueError("unsupported bit width %r" % (bits,))
    if group_size not in GROUP_SIZES:
        raise ValueError("unsupported group size %r" % (group_size,))
    if k % group_size:
        raise ValueError("last axis %d is not a multiple of the group size %d" % (k, group_size))


def pack(q, bits):
    """q: integer array [..., K] with values < 2^bits -> uint32 [..., K*bits/32]."""
    q = np.asarray(q)
    k = q.shape[-1]
    if k % 32:
        raise ValueError("K must be a multiple of 32")
    # a block of 32 elements fills exactly `bits` words; element i starts at stream bit i*bits
    blocks = q.reshape(-1, 32).astype(np.uint64)
    words = np.zeros((blocks.shape[0], bits), dtype=np.uint64)
    for i in range(32):
        w, sh = divmod(i * bits, 32)
        v = blocks[:, i] << np.uint64(sh)
        words[:, w] |= v & np.uint64(0xFFFFFFFF)
        if sh + bits > 32:
            words[:, w + 1] |= v >> np.uint64(32)
    return words.astype(np.uint32).reshape(q.shape[:-1] + (k * bits // 32,))


def unpack(words, bits):
    """uint32 [..., W] -> uint32 [..., W*32/bits] element values."""
    words = np.asarray(words, dtype=np.uint32)
    w_count = words.shape[-1]
    if w_count % bits:
        raise ValueError("row width is not a whole number of 32-element blocks")
    blocks = words.reshape(-1, bits).astype(np.uint64)
    q = np.empty((blocks.shape[0], 32), dtype=np.uint64)
    mask = np.uint64((1 << bits) - 1)
    for i in range(32):
        w, sh = divmod(i * bits, 32)
        v = blocks[:, w] >> np.uint64(sh)
        if sh + bits > 32:
            v |= blocks[:, w + 1] << np.uint64(32 - sh)
        q[:, i] = v & mask
    return q.astype(np.uint32).reshape(words.shape[:-1] + (w_count * 32 // bits,))


def unpack_element(words_row, i, bits):
    """Element i of one packed row by the word-straddling formula (independent of unpack)."""
    p = i * bits
    w, sh = p >> 5, p & 31
    v = int(words_row[w]) >> sh
    if sh + bits > 32:
        v |= int(words_row[w + 1]) << (32 - sh)
    return v & ((1 << bits) - 1)


def quantize_values(w, group_size, bits, dtype="float32"):
    """w [..., K] (float values; rounded to dtype first) -> (q uint32 [..., K], scales, biases
    [..., K/group_size]) with scales and biases as float32 holding dtype-rounded values."""
    w = np.asarray(w)
    k = w.shape[-1]
    check_params(k, group_size, bits)

    def r(x):
        return round_to(x, dtype).astype(np.float32) if dtype != "float64" else np.asarray(x, np.float64)

    g = r(w).reshape(w.shape[:-1] + (k // group_size, group_size))
    n_bins = r((1 << bits) - 1)
    eps = r(1e-7)
    w_max = g.max(axis=-1, keepdims=True)
    w_min = g.min(axis=-1, keepdims=True)
    mask = np.abs(w_min) > np.abs(w_max)
    scales = np.maximum(r(r(w_max - w_min) / n_bins), eps)
    scales = np.where(mask, scales, -scales)
    edge = np.where(mask, w_min, w_max)
    q0 = np.rint(r(edge / scales))
    with np.errstate(divide="ignore", invalid="ignore"):
        scales = np.where(q0 != 0, r(edge / np.where(q0 != 0, q0, 1)), scales)
    biases = np.where(q0 == 0, r(0), edge)
    q = np.clip(np.rint(r(r(g - biases) / scales)), 0, (1 << bits) - 1).astype(np.uint32)
    return q.reshape(w.shape), scales[..., 0], biases[..., 0]


def quantize(w, group_size=64, bits=4, dtype="float32"):
    """MLX affine quantisation: -> (packed uint32 [..., K*bits/32], scales, biases) with
    scales/biases as float32 arrays of dtype-rounded values (store them in dtype)."""
    q, scales, biases = quantize_values(w, group_size, bits, dtype)
    return pack(q, bits), scales, biases


def dequantize(packed, scales, biases, group_size, bits, out_dtype="float64"):
    """s * q + b per group. out_dtype "float64" is exact for every stored scale and bias;
    "bfloat16"/"float16"/"float32" round the product and the sum to that dtype as MLX does."""
    q = unpack(packed, bits).astype(np.float64)
    k = q.shape[-1]
    check_params(k, group_size, bits)
    s = np.repeat(np.asarray(scales, np.float64), group_size, axis=-1)
    b = np.repeat(np.asarray(biases, np.float64), group_size, axis=-1)
    if out_dtype == "float64":
        return s * q + b
    return round_to(round_to(s * q, out_dtype) + b, out_dtype)


def self_check(seed=0):
    rng = np.random.default_rng(seed)
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    for bits in BITS:
        for gs in GROUP_SIZES:
            k = gs * 2
            q = rng.integers(0, 1 << bits, size=(3, k), dtype=np.uint32)
            words = pack(q, bits)
            expect(words.shape == (3, k * bits // 32), "packed shape bits=%d gs=%d" % (bits, gs))
            expect(np.array_equal(unpack(words, bits), q), "round trip bits=%d gs=%d" % (bits, gs))
            row = [unpack_element(words[1], i, bits) for i in range(k)]
            expect(row == [int(v) for v in q[1]], "straddling formula bits=%d gs=%d" % (bits, gs))
            for dtype in ("float32", "bfloat16", "float16"):
                w = rng.standard_normal((4, k)).astype(np.float32) * 0.05
                packed, s, b = quantize(w, gs, bits, dtype)
                deq = dequantize(packed, s, b, gs, bits)
                wr = round_to(w, dtype).astype(np.float64)
                # within half a step, and within one step where the adjusted scale made the
                # far end of the group clip (plus the dtype rounding of s and b)
                step = np.repeat(np.abs(s), gs, axis=-1)
                qv = unpack(packed, bits)
                clipped = (qv == 0) | (qv == (1 << bits) - 1)
                # bfloat16/float16 arithmetic rounds (w - b) / s itself: up to one more step
                slack = (np.where(clipped, 1.0, 0.5) + (dtype != "float32")) * step + 4 * np.finfo(np.float16).eps * (np.abs(wr) + step) * (dtype != "float32")
                expect(np.all(np.abs(deq - wr) <= slack + 1e-7), "error bound bits=%d gs=%d %s" % (bits, gs, dtype))
                expect(qv.max() < (1 << bits), "range bits=%d" % bits)
    # first element of a word sits in the least significant bits
    expect(pack(np.array([[1] + [0] * 31]), 4)[0, 0] == 1, "LSB-first 4-bit")
    expect(pack(np.array([[0] * 10 + [7] + [0] * 21]), 3)[0].tolist() == [0xC0000000, 1, 0], "3-bit straddle")
    expect(pack(np.array([[0] * 5 + [63] + [0] * 26]), 6)[0].tolist() == [0xC0000000, 0xF, 0, 0, 0, 0], "6-bit straddle")
    expect(pack(np.array([[0] * 6 + [31] + [0] * 25]), 5)[0].tolist() == [0xC0000000, 0x7, 0, 0, 0], "5-bit straddle")
    # sign rule: |min| > |max| gives a positive scale and bias = min; otherwise negative
    _, s, b = quantize_values(np.array([[-1.0] + [0.5] * 31]), 32, 4)
    expect(s[0, 0] > 0 and b[0, 0] == -1.0, "positive scale when |min| > |max|")
    _, s, b = quantize_values(np.array([[1.0] + [-0.5] * 31]), 32, 4)
    expect(s[0, 0] < 0 and b[0, 0] == 1.0, "negative scale when |max| >= |min|")
    # a constant group: range 0 -> scale eps, exact reconstruction
    packed, s, b = quantize(np.full((1, 64), 0.25, np.float32), 64, 8)
    expect(np.allclose(dequantize(packed, s, b, 64, 8), 0.25, atol=1e-6), "constant group")
    # all-zero group: q0 = 0 keeps the eps scale and bias 0
    packed, s, b = quantize(np.zeros((1, 32), np.float32), 32, 2)
    expect(b[0, 0] == 0 and np.all(dequantize(packed, s, b, 32, 2) == 0), "zero group")
    for bad in ((7, 64), (4, 48)):
        try:
            quantize(np.zeros((1, 96)), bad[1], bad[0])
            failures.append("accepted bits=%d gs=%d" % bad)
        except ValueError:
            pass
    return failures


def write_vectors(path, rows, cols, dtype, seed, widths=BITS, groups=GROUP_SIZES):
    """One safetensors file of test vectors: for every bits x group size, "q<b>g<g>.weight"
    (U32), ".scales", ".biases" (in dtype), ".dequant" (F32, s*q + b rounded once) and the
    source values "q<b>g<g>.float" (F32)."""
    from safetensors_np import save_file, store_as

    rng = np.random.default_rng(seed)
    tensors = {}
    for bits in widths:
        for gs in groups:
            if cols % gs:
                continue
            w = (rng.standard_normal((rows, cols)) * 0.05 + rng.standard_normal((rows, 1)) * 0.01).astype(np.float32)
            packed, s, b = quantize(w, gs, bits)
            s, b = round_to(s, dtype), round_to(b, dtype)  # the stored values
            name = "q%dg%d" % (bits, gs)
            tensors[name + ".weight"] = packed
            tensors[name + ".scales"] = store_as(s, dtype)
            tensors[name + ".biases"] = store_as(b, dtype)
            tensors[name + ".dequant"] = dequantize(packed, s, b, gs, bits).astype(np.float32)
            tensors[name + ".float"] = w
    save_file(tensors, path, {"format": "mlx"})


if __name__ == "__main__":
    import argparse

    ap = argparse.ArgumentParser(description="Write MLX affine quantisation test vectors (see write_vectors).")
    ap.add_argument("--out", required=True, help="safetensors file to write")
    ap.add_argument("--rows", type=int, default=8)
    ap.add_argument("--cols", type=int, default=256)
    ap.add_argument("--dtype", choices=("bfloat16", "float16", "float32"), default="bfloat16")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--bits", type=int, nargs="*", default=list(BITS))
    ap.add_argument("--group-sizes", type=int, nargs="*", default=list(GROUP_SIZES))
    a = ap.parse_args()
    write_vectors(a.out, a.rows, a.cols, a.dtype, a.seed, a.bits, a.group_sizes)
