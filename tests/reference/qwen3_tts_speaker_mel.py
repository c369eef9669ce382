#!/usr/bin/python3
"""Reference log-mel features of the Qwen3-TTS speaker encoder's front end.

24 kHz mono samples -> float32 [frames, 128], frames = (n + 768 - 1024) // 256 + 1:
  reflection pad of 384 each side without repeating the edge sample, places a short
  signal cannot fill left 0; frames of 1024 samples every 256; periodic Hann window;
  magnitude = sqrt((2 Re X)^2 + (2 Im X)^2 + 1e-9) of the plain DFT X (a packed real FFT
  returns twice it), bins 0 ... 512; mel = magnitudes x filterbank^T with 128 Slaney
  area-normalised bands from 0 Hz to the mel value 51.14316 (12 kHz); floor 1e-5; natural log.
Precision: the window and the filterbank are built in float32 step by step; the DFT is a
naive sum in float64 (no FFT), as are the magnitudes, the mel product and the log; the result
is rounded to float32 once.

CLI: qwen3_tts_speaker_mel.py INPUT.npy OUT.npy [--magnitudes MAG.npy] [--filterbank FB.npy] [--padded PAD.npy]
"""
import argparse

import numpy as np

N_FFT = 1024
HOP = 256
PAD = (N_FFT - HOP) // 2
N_BINS = N_FFT // 2 + 1
N_MELS = 128
SAMPLE_RATE = 24000
MEL_MAX = np.float32(51.14316)


def reflect_pad(x):
    x = np.asarray(x, dtype=np.float32)
    n = len(x)
    y = np.zeros(n + 2 * PAD, dtype=np.float32)
    y[PAD:PAD + n] = x
    for j in range(PAD):
        if 1 + j < n:
            y[PAD - 1 - j] = x[1 + j]
        if n - 2 - j >= 0:
            y[n + PAD + j] = x[n - 2 - j]
    return y


def hann_window():
    i = np.arange(N_FFT, dtype=np.float32)
    return (np.float32(0.5) * (np.float32(1) - np.cos(np.float32(6.2831855) * i / np.float32(N_FFT)))).astype(np.float32)


def filterbank():
    """float32 [128, 513] from the mel points p[i] = i * 51.14316 / 129."""
    f = (np.arange(N_BINS, dtype=np.float32) * np.float32(SAMPLE_RATE) / np.float32(N_FFT)).astype(np.float32)
    h = np.zeros(N_MELS + 2, dtype=np.float32)
    for i in range(N_MELS + 2):
        p = np.float32(i) * MEL_MAX / np.float32(N_MELS + 1)
        if p < 15:
            h[i] = p * np.float32(200) / np.float32(3)
        else:
            h[i] = np.float32(1000) * np.float32(np.exp(np.float32((p - np.float32(15)) * np.float32(0.068751775))))
    d = (h[1:] - h[:-1]).astype(np.float32)
    fb = np.zeros((N_MELS, N_BINS), dtype=np.float32)
    for m in range(N_MELS):
        up = (f - h[m]) / d[m]
        down = (h[m + 2] - f) / d[m + 1]
        fb[m] = np.maximum(np.float32(0), np.minimum(up, down)) * (np.float32(2) / (h[m + 2] - h[m]))
    return fb


def magnitudes(padded):
    padded = np.asarray(padded, dtype=np.float32)
    if len(padded) < N_FFT:
        return np.zeros((0, N_BINS))
    frames = (len(padded) - N_FFT) // HOP + 1
    window = hann_window().astype(np.float64)
    n = np.arange(N_FFT, dtype=np.float64)
    k = np.arange(N_BINS, dtype=np.float64)[:, None]
    angle = 2.0 * np.pi * k * n / N_FFT
    cos, sin = np.cos(angle), np.sin(angle)
    out = np.zeros((frames, N_BINS))
    for t in range(frames):
        x = (padded[t * HOP:t * HOP + N_FFT].astype(np.float32) * hann_window()).astype(np.float64)
        re = cos @ x
        im = -(sin @ x)
        out[t] = np.sqrt((2 * re) ** 2 + (2 * im) ** 2 + 1e-9)
    return out


def log_mel(samples):
    mag = magnitudes(reflect_pad(samples))
    mel = mag @ filterbank().astype(np.float64).T
    return np.log(np.maximum(mel, 1e-5)).astype(np.float32), mag.astype(np.float32)


def self_check():
    """A list of the checks that fail."""
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    expect(len(reflect_pad(np.zeros(300))) == 1068, "300 samples pad to 1068")
    y = reflect_pad(np.arange(1, 301, dtype=np.float32))
    expect(y[383] == 2 and y[384] == 1, "the edge sample is not repeated")
    expect(y[85] == 300 and y[84] == 0, "a short signal leaves the far places 0")
    expect(magnitudes(np.zeros(1023)).shape[0] == 0, "under one window gives no frame")
    mel, _ = log_mel(np.zeros(24000, dtype=np.float32))
    expect(mel.shape == (93, 128), "1 s gives 93 frames")
    expect(abs(float(mel[0, 0]) - np.log(1e-5)) < 1e-6, "silence is ln(1e-5)")
    tone = np.sin(2 * np.pi * 1500 * np.arange(24000) / SAMPLE_RATE).astype(np.float32)
    expect(int(np.argmax(magnitudes(reflect_pad(tone))[40])) == 64, "a 1500 Hz tone peaks at bin 64")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("input")
    parser.add_argument("out")
    parser.add_argument("--magnitudes")
    parser.add_argument("--filterbank")
    parser.add_argument("--padded")
    args = parser.parse_args()
    samples = np.load(args.input).astype(np.float32).reshape(-1)
    mel, mag = log_mel(samples)
    np.save(args.out, mel)
    if args.magnitudes:
        np.save(args.magnitudes, mag)
    if args.filterbank:
        np.save(args.filterbank, filterbank())
    if args.padded:
        np.save(args.padded, reflect_pad(samples))


if __name__ == "__main__":
    main()
