#pragma once
// Seeded tiny Qwen3-ASR checkpoints written by the reference generator, deterministic test
// audio, and the reference forward's outputs for them.
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <vector>

#include "ReferenceScripts.h"

namespace parlwise::test {

// `extra` are generator options ("--bits", "4", ...).
inline QString makeTinyCheckpoint(const QTemporaryDir& dir, const QString& name, const QStringList& extra) {
  const QString out = dir.filePath(name);
  runReference("make_qwen3_asr_checkpoint.py", QStringList{"--out", out, "--seed", "7", "--n-window-infer", "200"} + extra);
  return out;
}

// A voiced-like signal: a few harmonics with a slow pitch glide, amplitude modulation and noise.
inline std::vector<float> testSignal(double seconds, unsigned seed = 1) {
  std::vector<float> s(size_t(seconds * 16000));
  uint32_t state = seed * 2654435761u + 1;
  double phase = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / 16000;
    phase += 2 * M_PI * (140 + 60 * std::sin(2 * M_PI * 0.7 * t)) / 16000;
    double v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(h * phase) / h;
    state = state * 1664525u + 1013904223u;
    const double noise = (double(state >> 8) / double(1 << 24) - 0.5) * 0.05;
    s[i] = float(0.25 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) + noise);
  }
  return s;
}

struct ReferenceRun {
  NpyArray mel, encoder, prefillLogits, stepLogits;
  QJsonObject result;
};

inline ReferenceRun runReferenceForward(const QString& model, const std::vector<float>& samples, const QString& work,
                                        int maxTokens, const QString& language = "English") {
  const QString audio = work + "/audio.npy";
  writeNpy(audio, samples, {int64_t(samples.size())});
  const QString out = work + "/reference";
  runReference("qwen3_asr_reference.py",
               {"--model", model, "--audio", audio, "--out", out, "--language", language, "--max-tokens",
                QString::number(maxTokens)});
  return {readNpy(out + "/mel.npy"), readNpy(out + "/encoder.npy"), readNpy(out + "/prefill_logits.npy"),
          readNpy(out + "/step_logits.npy"), readJson(out + "/result.json")};
}

}  // namespace parlwise::test
