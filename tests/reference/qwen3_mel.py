#!/usr/bin/python3
"""Reference log-mel features of the Qwen3-ASR front end.

16 kHz mono samples -> float32 [n_mels, frames], frames = min(N // 160, 120000):
  mirror-pad 200 samples each side (indices clamped for short inputs); frames of 400
  samples every 160; periodic Hann window; zero-pad to 512; power = 4 * |DFT|^2 (the
  packed real FFT's doubled output, squared); mel = power x filterbank^T with the Slaney
  area-normalised filterbank; clip to >= 1e-10, log10, floor at (max - 8) with the max over
  every frame, (v + 4) / 4; drop the last frame; keep at most 120000 frames.
Precision: the window and the filterbank are built in float32 exactly as the front end
builds them; the DFT, the mel product and the logarithm run in float64; the result is
rounded to float32 once.

CLI: qwen3_mel.py INPUT(.wav|.npy|.f32) OUT(.npy|.f32) [--n-mels 128] [--filterbank FB(.npy|.f32)]
"""
import argparse
import struct
import sys

import numpy as np

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
PADDED_FFT = 512
N_FREQS = PADDED_FFT // 2 + 1
MAX_FRAMES = 120000
F32_MAX = float(np.finfo(np.float32).max)


def hann_window():
    i = np.arange(N_FFT, dtype=np.float32)
    return (np.float32(0.5) * (np.float32(1) - np.cos(np.float32(6.2831855) * i / np.float32(N_FFT)))).astype(np.float32)


def _mel(f):
    f = np.float32(f)
    if f < 1000:
        return np.float32(3) * f / np.float32(200)
    return np.float32(15) + np.float32(np.log(f / np.float32(1000))) * np.float32(14.545078)


def _hz(m):
    m = np.float32(m)
    if m < 15:
        return np.float32(200) * m / np.float32(3)
    return np.float32(1000) * np.float32(np.exp((m - np.float32(15)) * np.float32(0.068751775)))


def slaney_filterbank(n_mels=128, n_freqs=N_FREQS, sample_rate=SAMPLE_RATE, n_fft=PADDED_FFT):
    """float32 [n_mels, n_freqs], every step in single precision."""
    f = (np.float32(sample_rate) * np.arange(n_freqs, dtype=np.float32) / np.float32(n_fft)).astype(np.float32)
    mel_max = _mel(np.float32(sample_rate) / np.float32(2))
    h = np.array([_hz(mel_max * np.float32(j) / np.float32(n_mels + 1)) for j in range(n_mels + 2)], dtype=np.float32)
    d = (h[1:] - h[:-1]).astype(np.float32)
    fb = np.zeros((n_mels, n_freqs), dtype=np.float32)
    for m in range(n_mels):
        up = (f - h[m]) / d[m]
        down = (h[m + 2] - f) / d[m + 1]
        fb[m] = np.maximum(np.float32(0), np.minimum(up, down)) * (np.float32(2) / (h[m + 2] - h[m]))
    return fb


def mirror_pad(x):
    n = len(x)

    def at(idx):
        return x[np.clip(np.minimum(idx, n - 1), 0, None)]

    k = np.arange(200)
    left = at(200 - k)
    right = at(n - 2 - k)
    return np.concatenate([left, x, right])


def log_mel(samples, n_mels=128):
    x = np.asarray(samples, dtype=np.float32)
    if x.ndim != 1 or len(x) < 1:
        raise ValueError("need at least one mono sample")
    p = mirror_pad(x).astype(np.float64)
    n_frames = len(x) // HOP + 1
    window = hann_window().astype(np.float64)
    fb_t = slaney_filterbank(n_mels).astype(np.float64).T
    mel = np.empty((n_frames, n_mels))
    for start in range(0, n_frames, 8192):  # blocks bound the memory of long recordings
        f = np.arange(start, min(n_frames, start + 8192))
        frames = p[HOP * f[:, None] + np.arange(N_FFT)[None, :]] * window
        spectrum = np.fft.rfft(frames, n=PADDED_FFT, axis=1)
        mel[f] = (4.0 * (spectrum.real ** 2 + spectrum.imag ** 2)) @ fb_t
    logm = np.log10(np.clip(mel, 1e-10, F32_MAX))
    m = logm.max()
    logm = np.clip(logm, m - 8.0, F32_MAX)
    y = 0.25 * logm + 1.0
    y = y[: n_frames - 1][:MAX_FRAMES]
    return np.ascontiguousarray(y.T.astype(np.float32))


def read_wav(path):
    """16 kHz mono RIFF WAVE, PCM 16/32-bit or IEEE float 32 -> float32 samples
    (integers scaled by 1/32768 and 1/2147483648)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(path + ": not a RIFF WAVE file")
    pos = 12
    fmt = None
    while pos + 8 <= len(data):
        cid, size = data[pos : pos + 4], struct.unpack("<I", data[pos + 4 : pos + 8])[0]
        body = data[pos + 8 : pos + 8 + size]
        if cid == b"fmt ":
            tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            if tag == 0xFFFE and len(body) >= 26:
                tag = struct.unpack("<H", body[24:26])[0]
            fmt = (tag, channels, rate, bits)
        elif cid == b"data":
            if fmt is None:
                raise ValueError(path + ": data before fmt")
            tag, channels, rate, bits = fmt
            if channels != 1 or rate != SAMPLE_RATE:
                raise ValueError("%s: need 16 kHz mono, got %d Hz x %d" % (path, rate, channels))
            if tag == 1 and bits == 16:
                return np.frombuffer(body, dtype="<i2").astype(np.float32) / np.float32(32768)
            if tag == 1 and bits == 32:
                return (np.frombuffer(body, dtype="<i4").astype(np.float64) / 2147483648.0).astype(np.float32)
            if tag == 3 and bits == 32:
                return np.frombuffer(body, dtype="<f4").astype(np.float32)
            raise ValueError("%s: unsupported sample format %d/%d bits" % (path, tag, bits))
        pos += 8 + size + (size & 1)
    raise ValueError(path + ": no data chunk")


def read_samples(path):
    """.npy array, .f32 raw little-endian float32, or a WAV file."""
    if path.endswith(".npy"):
        return np.load(path).astype(np.float32).reshape(-1)
    if path.endswith(".f32"):
        return np.fromfile(path, dtype="<f4").astype(np.float32)
    return read_wav(path)


def write_array(path, a):
    """.f32: raw little-endian float32 in C order (the shape is the caller's to record); else .npy."""
    a = np.ascontiguousarray(a, dtype=np.float32)
    if path.endswith(".f32"):
        a.astype("<f4").tofile(path)
    else:
        np.save(path, a)


def self_check():
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    rng = np.random.default_rng(2)
    expect(log_mel(rng.standard_normal(16000) * 0.1).shape == (128, 100), "1 s gives 100 frames")
    expect(log_mel(np.ones(159)).shape == (128, 0), "159 samples give 0 frames")
    expect(log_mel(np.ones(160)).shape == (128, 1), "160 samples give 1 frame")
    expect(np.all(log_mel(np.zeros(3200)) == np.float32(-1.5)), "silence is -1.5")
    y = log_mel(rng.standard_normal(8000) * 0.3)
    expect(y.max() - y.min() <= 2.0 + 1e-6, "8-decade floor")
    x = np.arange(100, dtype=np.float32)
    p = mirror_pad(x)
    expect(np.all(p[:102] == 99) and p[102:200].tolist() == list(range(98, 0, -1)), "short left extension")
    expect(p[300:399].tolist() == list(range(98, -1, -1)) and np.all(p[399:] == 0), "short right extension")
    fb = slaney_filterbank()
    expect(fb.shape == (128, 257) and fb.min() >= 0 and np.all(fb.sum(axis=1) > 0), "filterbank")
    # area normalisation: each triangle integrates to 1 over Hz (exact once it spans many bins)
    area = fb.sum(axis=1) * (SAMPLE_RATE / PADDED_FFT)
    expect(np.all(np.abs(area[100:] - 1) < 0.02) and np.all(np.abs(area - 1) < 0.5), "filterbank areas")
    # bands rise with frequency: the first peaks near 31 Hz, the last near 7.8 kHz
    peaks = fb.argmax(axis=1)
    expect(np.all(np.diff(peaks) >= 0) and peaks[0] == 1 and peaks[-1] == 250, "band order")
    return failures


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("input", help="16 kHz mono WAV, .npy samples or raw .f32 samples")
    ap.add_argument("output", help="features to write, float32 [n_mels, frames] (.npy or raw .f32)")
    ap.add_argument("--n-mels", type=int, default=128)
    ap.add_argument("--filterbank", help="also write the filterbank, float32 [n_mels, 257]")
    args = ap.parse_args(argv)
    write_array(args.output, log_mel(read_samples(args.input), args.n_mels))
    if args.filterbank:
        write_array(args.filterbank, slaney_filterbank(args.n_mels))
    return 0


if __name__ == "__main__":
    sys.exit(main())
