#!/usr/bin/python3
"""A seeded tiny speaker encoder of the ECAPA kind and its independent float64 forward.

    qwen3_tts_speaker_encoder.py make --out DIR [--seed 0] [--dim 64]
    qwen3_tts_speaker_encoder.py forward --weights DIR --samples IN.npy --out EMB.npy

make writes one float32 .npy per parameter (names below). forward takes 24 kHz samples, turns
them into the speaker front end's log-mel frames (qwen3_tts_speaker_mel), zero-fills them to
1500 frames and runs the network in float64 on the stored values; OUT is float32 [dim].

The network, over x = mels^T [128, 1500] (every conv is one-axis with a bias; "tdnn" is conv,
ReLU, then batch norm with epsilon 1e-5 from running statistics):
  layer0: tdnn 128 -> 16, kernel 5, padding 2.
  block1, block2 (dilation 2, 3): a = tdnn 16 -> 16 (kernel 1); a split into 4 chunks of 4
    channels; y0 = a0, y1 = tdnn_k3(a1), yi = tdnn_k3(ai + y(i-1)) (kernel 3, padding =
    dilation); r = tdnn 16 -> 16 (kernel 1) of the concatenated chunks; squeeze-excite
    s = sigmoid(conv 4 -> 16 (relu(conv 16 -> 4 (mean over time of r)))); out = r * s + input.
  mfa: tdnn 32 -> 24 (kernel 1) of concat(block1, block2).
  pooling: mean m and std sd over time of h = mfa (sd = sqrt(max(var, 1e-12)));
    w = softmax over time of conv 8 -> 24 (tanh(tdnn 72 -> 8 of concat(h, m, sd)));
    mu = sum w h, sg = sqrt(max(sum w h^2 - mu^2, 1e-12)); pooled = batch norm of [mu, sg] (48).
  fc: conv 48 -> dim (kernel 1) of pooled: the embedding.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qwen3_tts_speaker_mel import log_mel  # noqa: E402

FRAMES, MELS, C, SCALE, MFA, ATTN = 1500, 128, 16, 4, 24, 8
EPS = 1e-5


def shapes(dim):
    """Parameter name -> shape, in the order make draws them."""
    out = {}

    def conv(name, cout, cin, k):
        out[name + ".weight"] = (cout, cin, k)
        out[name + ".bias"] = (cout,)

    def bn(name, ch):
        for p in ("gamma", "beta", "mean", "var"):
            out[f"{name}.bn.{p}"] = (ch,)

    def tdnn(name, cout, cin, k):
        conv(name, cout, cin, k)
        bn(name, cout)

    tdnn("layer0", C, MELS, 5)
    for b in (1, 2):
        tdnn(f"block{b}.tdnn1", C, C, 1)
        for i in range(1, SCALE):
            tdnn(f"block{b}.res2.{i}", C // SCALE, C // SCALE, 3)
        tdnn(f"block{b}.tdnn2", C, C, 1)
        conv(f"block{b}.se1", 4, C, 1)
        conv(f"block{b}.se2", C, 4, 1)
    tdnn("mfa", MFA, 2 * C, 1)
    tdnn("asp.tdnn", ATTN, 3 * MFA, 1)
    conv("asp.conv", MFA, ATTN, 1)
    bn("asp", 2 * MFA)
    conv("fc", dim, 2 * MFA, 1)
    return out


def make(args):
    rng = np.random.default_rng(args.seed)
    os.makedirs(args.out, exist_ok=True)
    for name, shape in shapes(args.dim).items():
        if name.endswith(".weight"):
            v = rng.normal(0.0, 1.0 / np.sqrt(shape[1] * shape[2]), shape)
        elif name.endswith(".gamma") or name.endswith(".var"):
            v = rng.uniform(0.5, 1.5, shape)
        else:
            v = rng.normal(0.0, 0.1, shape)
        np.save(os.path.join(args.out, name + ".npy"), v.astype(np.float32))


class Encoder:
    def __init__(self, folder):
        self.w = {}
        for f in os.listdir(folder):
            if f.endswith(".npy"):
                self.w[f[:-4]] = np.load(os.path.join(folder, f)).astype(np.float64)

    def conv(self, name, x, dilation=1):
        w, b = self.w[name + ".weight"], self.w[name + ".bias"]
        cout, cin, k = w.shape
        pad = dilation * (k - 1) // 2
        xp = np.pad(x, ((0, 0), (pad, pad)))
        t = x.shape[1]
        y = np.zeros((cout, t)) + b[:, None]
        for j in range(k):
            y += w[:, :, j] @ xp[:, j * dilation:j * dilation + t]
        return y

    def bn(self, name, x):
        g, b, m, v = (self.w[f"{name}.bn.{p}"] for p in ("gamma", "beta", "mean", "var"))
        return (x - m[:, None]) / np.sqrt(v[:, None] + EPS) * g[:, None] + b[:, None]

    def tdnn(self, name, x, dilation=1):
        return self.bn(name, np.maximum(self.conv(name, x, dilation), 0.0))

    def block(self, b, x, dilation):
        a = self.tdnn(f"block{b}.tdnn1", x)
        width = C // SCALE
        ys = [a[:width]]
        for i in range(1, SCALE):
            part = a[i * width:(i + 1) * width]
            ys.append(self.tdnn(f"block{b}.res2.{i}", part if i == 1 else part + ys[-1], dilation))
        r = self.tdnn(f"block{b}.tdnn2", np.concatenate(ys))
        s = r.mean(axis=1, keepdims=True)
        s = np.maximum(self.conv(f"block{b}.se1", s), 0.0)
        s = 1.0 / (1.0 + np.exp(-self.conv(f"block{b}.se2", s)))
        return r * s + x

    def __call__(self, mels):
        x = mels.T.astype(np.float64)
        x = self.tdnn("layer0", x)
        b1 = self.block(1, x, 2)
        b2 = self.block(2, b1, 3)
        h = self.tdnn("mfa", np.concatenate([b1, b2]))
        t = h.shape[1]
        m = h.mean(axis=1, keepdims=True)
        sd = np.sqrt(np.maximum(((h - m) ** 2).mean(axis=1, keepdims=True), 1e-12))
        ctx = np.concatenate([h, np.repeat(m, t, axis=1), np.repeat(sd, t, axis=1)])
        a = self.conv("asp.conv", np.tanh(self.tdnn("asp.tdnn", ctx)))
        a = np.exp(a - a.max(axis=1, keepdims=True))
        w = a / a.sum(axis=1, keepdims=True)
        mu = (w * h).sum(axis=1, keepdims=True)
        sg = np.sqrt(np.maximum((w * h * h).sum(axis=1, keepdims=True) - mu ** 2, 1e-12))
        pooled = self.bn("asp", np.concatenate([mu, sg]))
        return self.conv("fc", pooled)[:, 0]


def forward(args):
    samples = np.load(args.samples).astype(np.float32).reshape(-1)
    mel, _ = log_mel(samples)
    mels = np.zeros((FRAMES, MELS))
    n = min(FRAMES, mel.shape[0])
    mels[:n] = mel[:n]
    np.save(args.out, Encoder(args.weights)(mels).astype(np.float32))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    mk = sub.add_parser("make")
    mk.add_argument("--out", required=True)
    mk.add_argument("--seed", type=int, default=0)
    mk.add_argument("--dim", type=int, default=64)
    fw = sub.add_parser("forward")
    fw.add_argument("--weights", required=True)
    fw.add_argument("--samples", required=True)
    fw.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    make(args) if args.command == "make" else forward(args)


if __name__ == "__main__":
    main(sys.argv[1:])
