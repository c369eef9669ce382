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


def main():
    cases = json.load(open(sys.argv[1]))
    results = []
    for case in cases:
        env = {"np": np, "math": math, "erf": erf, "softmax": softmax, "layer_norm": layer_norm, "channel": channel,
               "gelu_exact": gelu_exact, "gelu_tanh": gelu_tanh, "sdpa": sdpa, "band_part": band_part, "topk": topk}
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
