#pragma once
// The talker's sampler: suppression, repetition penalty, temperature, top-k (ties stay),
// softmax with an arg-max fallback, top-p, and one uniform draw.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

namespace parlwise {

struct SamplingParams {
  float temperature = 0.9f;
  int topK = 50;
  float topP = 1.0f;
  float repetitionPenalty = 1.0f;
  int repetitionWindow = 0;
  std::optional<std::pair<int, int>> suppressRange;  // half-open [first, second)
  int32_t suppressKeepID = -1;

  static SamplingParams code0();      // the talker's first code of a frame
  static SamplingParams predictor();  // codes 1 to 15
};

// Uniform in [0, 1). The default draws 24 bits from the system's random source.
using UniformSource = std::function<double()>;
UniformSource systemUniformSource();

int32_t sampleToken(std::span<const float> logits, const SamplingParams& params, std::span<const int32_t> recentTokens,
                    const UniformSource& uniform);

}  // namespace parlwise
