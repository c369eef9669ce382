/*
 * Picks one token id from a row of logits in a fixed order: range suppression, a repetition
 * penalty, temperature, top-k, softmax, top-p, then one uniform draw. It works on a private copy
 * of the logits. The two presets fill the parameter fields in their declaration order. The random
 * source is a callable, so any function returning values in [0, 1) can drive the draw.
 */
#include "tts/qwen3/Qwen3TTSSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace parlwise {

SamplingParams SamplingParams::code0() {
  // Temperature 0.9, top-k 50, no top-p, and a penalty of 1.05 over the last 64 ids. Ids 2048 to
  // 3071 are suppressed, except 2150.
  return {0.9f, 50, 1.0f, 1.05f, 64, std::pair{2048, 3072}, 2150};
}

SamplingParams SamplingParams::predictor() { return {0.9f, 50, 1.0f, 1.0f, 0, std::nullopt, -1}; }

UniformSource systemUniformSource() {
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  // Shifting the engine's 32-bit output right by 8 leaves 24 bits, so the largest draw is (2^24 −
  // 1) / 2^24, just under 1. Copies of the callable share one engine and continue one sequence.
  return [engine] { return double((*engine)() >> 8) / double(1u << 24); };
}

namespace {

constexpr float kLowest = -std::numeric_limits<float>::max();

size_t firstMax(const std::vector<float>& v) { return size_t(std::max_element(v.begin(), v.end()) - v.begin()); }

}  // namespace

int32_t sampleToken(std::span<const float> logitSpan, const SamplingParams& p, std::span<const int32_t> recent,
                    const UniformSource& uniform) {
  std::vector<float> logits(logitSpan.begin(), logitSpan.end());
  const int64_t vocab = int64_t(logits.size());
  if (vocab == 0) return 0;

  // The range is clamped to [0, vocab), so bounds outside the vocabulary are harmless.
  if (p.suppressRange && p.suppressRange->first < p.suppressRange->second)
    for (int64_t id = std::max<int64_t>(0, p.suppressRange->first); id < std::min<int64_t>(vocab, p.suppressRange->second); ++id)
      if (id != p.suppressKeepID) logits[size_t(id)] = kLowest;

  if (p.repetitionPenalty != 1.0f && !recent.empty()) {
    const size_t window = std::min(recent.size(), size_t(std::max(1, p.repetitionWindow)));
    // Each distinct id in the window is penalised once, however often it repeats. A window of 0
    // still covers the last id. With 1.05, a logit of 2.1 becomes 2.0 and −2.0 becomes −2.1.
    std::set<int32_t> seen(recent.end() - window, recent.end());
    for (int32_t id : seen) {
      if (id < 0 || id >= vocab) continue;
      float& l = logits[size_t(id)];
      l = l > 0 ? l / p.repetitionPenalty : l * p.repetitionPenalty;
    }
  }

  if (p.temperature > 0 && p.temperature != 1.0f)
    for (float& l : logits) l /= p.temperature;

  if (p.topK >= 1 && p.topK < vocab) {
    std::vector<float> sorted = logits;
    std::nth_element(sorted.begin(), sorted.begin() + (p.topK - 1), sorted.end(), std::greater<>());
    const float threshold = sorted[size_t(p.topK - 1)];
    for (float& l : logits)
      if (l < threshold) l = kLowest;
  }

  const float top = *std::max_element(logits.begin(), logits.end());
  std::vector<float> probs(logits.size());
  float sum = 0;
  // Subtracting the top logit keeps exp from overflowing. Suppressed ids come out as exp of about
  // −FLT_MAX, which is 0.
  for (size_t i = 0; i < logits.size(); ++i) sum += probs[i] = std::exp(logits[i] - top);
  if (!(sum > 0) || !std::isfinite(sum)) return int32_t(firstMax(logits));
  for (float& q : probs) q /= sum;

  if (p.topP < 1.0f) {
    // Keeps the smallest set of most likely ids whose mass reaches topP, and always at least one.
    // For probabilities 0.5, 0.3 and 0.2 with topP 0.7, the first two stay and become 0.625 and
    // 0.375. The stable sort breaks ties by the lower id.
    std::vector<int32_t> order(probs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return probs[size_t(a)] > probs[size_t(b)]; });
    std::vector<bool> keep(probs.size(), false);
    float running = 0;
    for (int32_t id : order) {
      keep[size_t(id)] = true;
      running += probs[size_t(id)];
      if (running >= p.topP) break;
    }
    float kept = 0;
    for (size_t i = 0; i < probs.size(); ++i) kept += keep[i] ? probs[i] : (probs[i] = 0);
    if (kept > 0)
      for (float& q : probs) q /= kept;
  }

  const double u = uniform();
  double running = 0;
  for (size_t i = 0; i < probs.size(); ++i) {
    running += probs[i];
    if (probs[i] > 0 && u <= running) return int32_t(i);  // a draw of 0 never picks an excluded id
  }
  // Reached only when rounding leaves the cumulative sum below the draw.
  return int32_t(firstMax(probs));
}

}  // namespace parlwise
