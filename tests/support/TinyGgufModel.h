#pragma once
// Writes tiny qwen2-architecture GGUF models for tests that need llama.cpp to really run: a
// few layers of deterministic random weights under a real vocabulary (copied from one of
// llama.cpp's vocab files), so prompts tokenise like a real model's and ChatML markers are
// control tokens. About 5 MB with the qwen2 vocabulary; loads in well under a second.
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

namespace parlwise::test {

struct TinyGgufModel {
  uint32_t seed = 1;  // same seed, same weights, same greedy output
  int layers = 2;
  int embedding = 16;
  int heads = 2;
  int kvHeads = 1;
  int feedForward = 48;
  int contextLength = 4096;
  QString vocabFile = QStringLiteral("ggml-vocab-qwen2.gguf");  // in llamaModelsDir()
  // "qwen35" makes a hybrid model like Qwen3.5's: every other layer a recurrent (gated delta
  // net) one, whose state cannot simply be cut back by position.
  QString architecture = QStringLiteral("qwen2");

  // A scripted model: after token `first` it always predicts `second`, whatever came before
  // (its attention and feed-forward branches add nothing). At most `embedding` distinct
  // `first` tokens; any other token predicts token 0. Empty: a random model.
  std::vector<std::pair<int32_t, int32_t>> nextToken;
};

// Writes the model to `path`. Returns an empty string on success, else what went wrong.
QString writeTinyGguf(const QString& path, const TinyGgufModel& model = {});

}  // namespace parlwise::test
