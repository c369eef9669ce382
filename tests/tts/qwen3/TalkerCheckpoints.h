#pragma once
// Seeded tiny talker checkpoints from the PyTorch reference generator, and the model built
// from one.
#include <QTemporaryDir>

#include <atomic>
#include <memory>

#include "ReferenceScripts.h"
#include "ml/Safetensors.h"
#include "tts/qwen3/Qwen3TTSLM.h"

namespace parlwise::test {

inline QString makeTalkerCheckpoint(const QTemporaryDir& dir, const QString& name, const QStringList& extra = {}) {
  const QString out = dir.filePath(name);
  runReference("qwen3_tts_talker.py", QStringList{"make", "--out", out, "--seed", "3"} + extra);
  return out;
}

inline std::unique_ptr<Qwen3TTSLM> loadTalker(const QString& folder, Qwen3TTSWeights weights = Qwen3TTSWeights::stored) {
  const Qwen3TTSLMConfig config = readQwen3TTSLMConfig(folder, Qwen3TTSLMConfig::fallback(Qwen3TTSModelSize::small));
  return std::make_unique<Qwen3TTSLM>(config, ml::readSafetensorsFolder(folder.toStdString()), weights);
}

// The prompt of a text of `bodyTokens` ids: role header, body, closing tail.
inline std::vector<int32_t> promptTokens(std::vector<int32_t> body) {
  std::vector<int32_t> ids{151644, 77091, 198};
  ids.insert(ids.end(), body.begin(), body.end());
  ids.insert(ids.end(), {151645, 198, 151644, 77091, 198});
  return ids;
}

// Scripted draws for a talker whose codec head is zero (every code-0 logit equal): each frame
// takes one code-0 draw, then 15 predictor draws, and frame `endAt` draws the end of speech.
inline UniformSource endingAt(int64_t endAt, std::shared_ptr<std::atomic<int64_t>> draws = std::make_shared<std::atomic<int64_t>>(0)) {
  return [endAt, draws] {
    const int64_t n = (*draws)++;
    return n % 16 == 0 && n / 16 == endAt ? 0.99999 : 0.37 + 0.01 * double(n % 16);
  };
}

}  // namespace parlwise::test
