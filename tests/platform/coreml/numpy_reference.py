#!/usr/bin/python3
"""Evaluates numpy expressions over given inputs: the reference results of the operation
tests. Reads a JSON list of {"inputs": {name: {"shape", "dtype", "data"}}, "exprs": [...]}
and writes a JSON list of {"outputs": [{"shape", "dtype", "data"}]}."""
import json
import math
import sys

import numpy as np

erf = np.vectorize(math.erf, otypes=[np.float64])


def softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def layer_norm(x, axes, gamma=None, beta=None, eps=1e-5):
    mean = x.mean(axis=axes, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=axes, keepdims=True)
    y = (x - mean) / np.sqrt(var + eps)
    if gamma is not None:
        y = y * gamma
    if beta is not None:
        y = y + beta
    return y


def lstm(x, h, c, wi, wh, b=None, reverse=False, sequence=True):
    """MIL's lstm over x [S, B, I], gates in the order input, forget, output, cell: the
    outputs [S or 1, B, H], the last h and the last c."""
    hidden = h.shape[-1]
    ys = [None] * len(x)
    for t in reversed(range(len(x))) if reverse else range(len(x)):
        g = x[t] @ wi.T + h @ wh.T + (0 if b is None else b)
        i, f, o, z = (g[:, k * hidden:(k + 1) * hidden] for k in range(4))
        c = sigmoid(f) * c + sigmoid(i) * np.tanh(z)
        h = sigmoid(o) * np.tanh(c)
        ys[t] = h
    return (np.stack(ys) if sequence else h[None]), h, c


def sigmoid(v):
    return 1 / (1 + np.exp(-v))


def channel(v, rank):
    return v.reshape([1, -1] + [1] * (rank - 2))


def gelu_exact(x):
    return 0.5 * x * (1 + erf(x / math.sqrt(2)))


def gelu_tanh(x):
    return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def sdpa(q, k, v, mask=None):
    s = q @ np.swapaxes(k, -1, -2) / math.sqrt(q.shape[-1])
    if mask is not None:
        s = s + (np.where(mask, 0.0, -np.inf) if mask.dtype == bool else mask)
    return softmax(s, -1) @ v


def band_part(x, lower, upper):
    rows, cols = x.shape[-2], x.shape[-1]
    i = np.arange(rows)[:, None]
    j = np.arange(cols)[None, :]
    keep = ((lower < 0) | (i - j <= lower)) & ((upper < 0) | (j - i <= upper))
    return np.where(keep, x, 0)


def topk(x, k, axis, ascending=False):
    order = np.argsort(x if ascending else -x, axis=axis, kind="stable")
    idx = np.take(order, np.arange(k), axis=axis)
    return np.take_along_axis(x, idx, axis=axis), idx.astype(np.int32)


def conv_nd(x, w, strides, dilations, pads, groups=1, bias=None):
    """Correlation over the spatial axes of x [N, C, *D] with w [O, C / groups, *K], one
    strided slice of the zero-padded input per kernel tap."""
    xp = np.pad(x, [(0, 0), (0, 0)] + [tuple(p) for p in pads])
    o, cg = w.shape[0], w.shape[1]
    og = o // groups
    out = [(xp.shape[2 + i] - dilations[i] * (w.shape[2 + i] - 1) - 1) // strides[i] + 1 for i in range(x.ndim - 2)]
    y = np.zeros([x.shape[0], o] + out)
    for tap in np.ndindex(*w.shape[2:]):
        sl = tuple(slice(k * d, k * d + (n - 1) * s + 1, s) for k, d, s, n in zip(tap, dilations, strides, out))
        patch = xp[(slice(None), slice(None)) + sl]
        for g in range(groups):
            wg = w[(slice(g * og, (g + 1) * og), slice(None)) + tap]
            y[:, g * og:(g + 1) * og] += np.einsum("nc...,oc->no...", patch[:, g * cg:(g + 1) * cg], wg)
    return y if bias is None else y + channel(bias, y.ndim)


def conv_transpose(x, w, strides, dilations, crop, out, groups=1, bias=None):
    """Every input element spread over the full output through w [Cin, Cout / groups, *K];
    then the window of `out` samples starting at `crop` (zeros past the full extent)."""
    cg, og = x.shape[1] // groups, w.shape[1]
    full = [(x.shape[2 + i] - 1) * strides[i] + dilations[i] * (w.shape[2 + i] - 1) + 1 for i in range(x.ndim - 2)]
    size = [max(f, c + n) for f, c, n in zip(full, crop, out)]
    y = np.zeros([x.shape[0], og * groups] + size)
    for tap in np.ndindex(*w.shape[2:]):
        sl = tuple(slice(k * d, k * d + (n - 1) * s + 1, s) for k, d, s, n in zip(tap, dilations, strides, x.shape[2:]))
        for g in range(groups):
            wg = w[(slice(g * cg, (g + 1) * cg), slice(None)) + tap]
            y[(slice(None), slice(g * og, (g + 1) * og)) + sl] += np.einsum("nc...,co->no...", x[:, g * cg:(g + 1) * cg], wg)
    y = y[(slice(None), slice(None)) + tuple(slice(c, c + n) for c, n in zip(crop, out))]
    return y if bias is None else y + channel(bias, y.ndim)


def pool(x, kind, kernel, strides, pads, ceil=False, exclude=False):
    """max / avg / l2 pooling; padding is never a value, the average divides by the window's
    part inside the input (exclude) or inside the padded input."""
    d = x.ndim - 2
    out = []
    for i in range(d):
        room = x.shape[2 + i] + pads[i][0] + pads[i][1] - kernel[i]
        n = (-(-room // strides[i]) if ceil else room // strides[i]) + 1
        if ceil and (n - 1) * strides[i] >= x.shape[2 + i] + pads[i][0]:
            n -= 1
        out.append(n)
    y = np.zeros(list(x.shape[:2]) + out)
    for pos in np.ndindex(*out):
        start = [p * s - pad[0] for p, s, pad in zip(pos, strides, pads)]
        end = [s + k for s, k in zip(start, kernel)]
        win = x[(slice(None), slice(None)) + tuple(slice(max(s, 0), min(e, n)) for s, e, n in zip(start, end, x.shape[2:]))]
        axes = tuple(range(2, x.ndim))
        if kind == "max":
            v = win.max(axis=axes)
        elif kind == "l2":
            v = np.sqrt((win * win).sum(axis=axes))
        else:
            padded = np.prod([min(e, n + pad[1]) - max(s, -pad[0]) for s, e, n, pad in zip(start, end, x.shape[2:], pads)])
            v = win.sum(axis=axes) / (np.prod(win.shape[2:]) if exclude else padded)
        y[(slice(None), slice(None)) + pos] = v
    return y


def bilinear(x, rows, cols):
    """x's last two axes sampled at fractional source rows and columns (clamped to the edges)."""
    def taps(p, n):
        p = np.clip(np.asarray(p, dtype=np.float64), 0, n - 1)
        lo = np.floor(p).astype(int)
        return lo, np.minimum(lo + 1, n - 1), p - lo
    h0, h1, fh = taps(rows, x.shape[-2])
    w0, w1, fw = taps(cols, x.shape[-1])
    r = x[..., h0, :] * (1 - fh)[:, None] + x[..., h1, :] * fh[:, None]
    return r[..., w0] * (1 - fw) + r[..., w1] * fw


def scatter_at(data, index, updates, op=None):
    """A copy of data with updates assigned (op None) or combined by the ufunc at `index`."""
    d = data.copy()
    if op is None:
        d[index] = updates
    else:
        op.at(d, index, updates)
    return d


def along(indices, axis):
    """The index tuple of an along-axis lookup: every coordinate its own, the axis from indices."""
    index = list(np.indices(indices.shape))
    index[axis] = indices
    return tuple(index)


def main():
    cases = json.load(open(sys.argv[1]))
    results = []
    for case in cases:
        env = {"np": np, "math": math, "erf": erf, "softmax": softmax, "layer_norm": layer_norm, "channel": channel,
               "gelu_exact": gelu_exact, "gelu_tanh": gelu_tanh, "sdpa": sdpa, "band_part": band_part, "topk": topk,
               "conv_nd": conv_nd, "conv_transpose": conv_transpose, "pool": pool, "bilinear": bilinear,
               "scatter_at": scatter_at, "along": along, "lstm": lstm}
        for name, t in case["inputs"].items():
            env[name] = np.array(t["data"], dtype=t["dtype"]).reshape(t["shape"])
        outputs = []
        for expr in case["exprs"]:
            value = eval(expr, env)
            for v in (value if isinstance(value, tuple) else (value,)):
                v = np.asarray(v)
                kind = "int32" if v.dtype.kind in "iu" else "bool" if v.dtype == bool else "float32"
                outputs.append({"shape": list(v.shape), "dtype": kind, "data": v.astype(np.float64).ravel().tolist()})
        results.append({"outputs": outputs})
    json.dump(results, open(sys.argv[2], "w"))


main()
