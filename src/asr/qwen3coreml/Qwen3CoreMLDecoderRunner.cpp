/*
 * Runs greedy text generation on a single-step Core ML decoder. generate validates the lengths and
 * the audio placeholder range, embeds the prompt and overwrites its placeholder rows with encoder
 * output, then feeds one position per prediction: first every prompt position (prefill), then each
 * newly chosen token until a stop token or the token limit. The key/value caches live in caches_,
 * which every call shares; freshCaches zeroes them at the start of each generation, and they are
 * passed to the model both as inputs and as output backings, so each step updates them in place.
 * generating_ serializes generations over that shared state.
 */
#include "asr/qwen3coreml/Qwen3CoreMLDecoderRunner.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/Log.h"

PARLWISE_DEFINE_LOG(lcQwen3CoreMLDecoder, "Qwen3CoreMLDecoder")

namespace parlwise {

namespace {

using coreml::MultiArray;
using coreml::MultiArrayDataType;

// Used both when a step's outputs lack an expected array and when an empty prompt leaves no logits
// to pick from.
[[noreturn]] void outputMissing() {
  throw DecoderRunnerError(DecoderRunnerErrorCode::decoderOutputMissing, QStringLiteral("Decoder mlpackage の出力が見つかりません"));
}

QString seconds(qint64 nanoseconds) { return QString::asprintf("%.3f", double(nanoseconds) / 1e9); }

}  // namespace

// Only the width depends on the size; every other field keeps the Dimensions defaults.
Qwen3CoreMLDecoderRunner::Dimensions Qwen3CoreMLDecoderRunner::dimensionsFor(Qwen3CoreMLModelSize size) {
  Dimensions d;
  d.hidden = qwen3CoreMLHiddenSize(size);
  return d;
}

// The first call allocates both caches and later calls reuse and zero them. With the defaults the
// shape is 28 x 1 x 8 x 512 x 128, which is 14,680,064 floats (about 59 MB) per cache. The caller
// holds generating_.
Qwen3CoreMLDecoderRunner::Caches& Qwen3CoreMLDecoderRunner::freshCaches() const {
  const std::vector<int64_t> shape = {dims_.layers, 1, dims_.kvHeads, dims_.maxSequence, dims_.headWidth};
  if (!caches_) {
    caches_.emplace(Caches{MultiArray(shape, MultiArrayDataType::Float32), MultiArray(shape, MultiArrayDataType::Float32)});
    return *caches_;
  }
  // The program returns whole caches, so any value may have changed.
  for (MultiArray* cache : {&caches_->keys, &caches_->values}) std::memset(cache->dataPointer(), 0, size_t(cache->count()) * sizeof(float));
  return *caches_;
}

std::vector<int32_t> Qwen3CoreMLDecoderRunner::generate(const std::vector<int32_t>& promptTokens, const MultiArray& audioEmbeds,
                                                        int64_t audioPadStart, int64_t audioTokenCount, int64_t maxNewTokens) const {
  const int64_t hidden = dims_.hidden, length = int64_t(promptTokens.size());
  // The prompt and every new token each take one cache position. For example, a 500-token prompt
  // with maxNewTokens 20 needs 520 positions, more than 512, so it is refused.
  if (length + maxNewTokens > dims_.maxSequence)
    throw DecoderRunnerError(DecoderRunnerErrorCode::promptExceedsMaxSeq, QStringLiteral("Prompt + maxNewTokens が max_seq=%1 を超過: prompt=%2")
                                                                              .arg(dims_.maxSequence)
                                                                              .arg(length));
  // More placeholders than encoder rows cannot be filled; they count as a bad range.
  if (audioPadStart < 0 || audioTokenCount < 0 || audioPadStart + audioTokenCount > length || audioTokenCount > dims_.audioRows)
    throw DecoderRunnerError(DecoderRunnerErrorCode::invalidAudioPadRange, QStringLiteral("audio_pad 範囲が不正: start=%1 count=%2 promptLen=%3")
                                                                               .arg(audioPadStart)
                                                                               .arg(audioTokenCount)
                                                                               .arg(length));
  std::vector<float> rows = embedTokens_.embed(promptTokens);
  if (int64_t(rows.size()) != length * hidden)
    throw DecoderRunnerError(DecoderRunnerErrorCode::embedShapeMismatch,
                             QStringLiteral("embed shape mismatch: actual=%1, expected=%2").arg(rows.size()).arg(length * hidden));
  const int64_t audioValues = dims_.audioRows * hidden;
  if (audioEmbeds.count() != audioValues)
    throw DecoderRunnerError(DecoderRunnerErrorCode::audioEmbedsShapeMismatch,
                             QStringLiteral("audio_embeds shape mismatch: actual=%1, expected=%2").arg(audioEmbeds.count()).arg(audioValues));
  // Example: start 3, count 2 and hidden 1024 copy audio rows 0 and 1 over prompt rows 3 and 4,
  // which are floats 3072 to 5119. Audio rows past the count are ignored.
  for (int64_t i = 0; i < audioTokenCount * hidden; ++i) rows[size_t(audioPadStart * hidden + i)] = audioEmbeds.floatAt(i);

  // Held for the rest of the call, because the caches and their output backings are shared by
  // every generation.
  const std::lock_guard lock(generating_);
  Caches& caches = freshCaches();
  const MultiArray& keys = caches.keys;
  const MultiArray& values = caches.values;
  MultiArray embedding({1, 1, hidden}, MultiArrayDataType::Float32);
  MultiArray mask({1, 1, 1, dims_.maxSequence}, MultiArrayDataType::Float32);
  MultiArray position({1, 1}, MultiArrayDataType::Int32);
  // Every position starts masked, and step unmasks position p before predicting it, so each step
  // attends to positions 0..p only.
  std::fill_n(static_cast<float*>(mask.dataPointer()), dims_.maxSequence, -std::numeric_limits<float>::infinity());
  // The caches go back in as their own outputs: the model writes the new position in place.
  coreml::PredictionOptions options;
  options.outputBackings = {{"new_k_all", keys}, {"new_v_all", values}};
  // The logits, too, land in one array for the whole generation rather than a new one per step.
  for (const auto& d : decoderStep_.outputDescriptions())
    if (d.name == "logits" && std::none_of(d.shape.begin(), d.shape.end(), [](int64_t n) { return n < 1; }))
      options.outputBackings.emplace("logits", MultiArray(d.shape, d.dataType));
  // The provider holds the same arrays that step rewrites, so it is built once and reused for
  // every prediction.
  const coreml::FeatureProvider inputs = {{"inputs_embeds", embedding}, {"position_id", position}, {"past_k_all", keys},
                                          {"past_v_all", values},       {"attn_mask", mask}};
  std::vector<float> logits;
  coreml::FeatureProvider out;    // the last step's outputs
  const float* scores = nullptr;  // its logits
  auto step = [&](int64_t p, const float* row) {
    std::memcpy(embedding.dataPointer(), row, size_t(hidden) * sizeof(float));
    static_cast<float*>(mask.dataPointer())[p] = 0.0f;
    static_cast<int32_t*>(position.dataPointer())[0] = int32_t(p);
    out = decoderStep_.prediction(inputs, options);
    const MultiArray* l = out.multiArray("logits");
    if (!l || !out.multiArray("new_k_all") || !out.multiArray("new_v_all") || l->count() < dims_.vocabulary) outputMissing();
    // The fast path reads the model's own float buffer, and any other type or layout is copied
    // into logits. Either way, scores stays valid until the next step replaces out or logits.
    if (l->dataType() == MultiArrayDataType::Float32 && l->isContiguous()) {
      scores = static_cast<const float*>(l->dataPointer());
    } else {
      logits = l->toFloats();
      scores = logits.data();
    }
  };
  auto best = [&] {
    return int32_t(std::max_element(scores, scores + dims_.vocabulary) - scores);  // ties: the lowest id
  };

  QElapsedTimer clock;
  clock.start();
  // Prefill runs every prompt position through the decoder to fill the caches; only the last
  // step's logits are used.
  for (int64_t p = 0; p < length; ++p) step(p, rows.data() + p * hidden);
  qCInfo(lcQwen3CoreMLDecoder, "Prefill: %lld steps in %ss", static_cast<long long>(length), qPrintable(seconds(clock.nsecsElapsed())));
  if (length == 0) outputMissing();

  // The first new token comes from the prefill's last logits, so the loop below runs at most
  // maxNewTokens - 1 more steps.
  std::vector<int32_t> tokens = {best()};
  clock.restart();
  auto stops = [&](int32_t t) { return std::find(dims_.stopTokens.begin(), dims_.stopTokens.end(), t) != dims_.stopTokens.end(); };
  // Each iteration feeds the last chosen token at the next position p, and the loop ends after a
  // stop token, which stays in the result. Example: prompt length 10 and maxNewTokens 3 run steps
  // at p=10 and p=11, giving at most 3 tokens.
  for (int64_t remaining = maxNewTokens - 1, p = length; remaining > 0 && !stops(tokens.back()); --remaining, ++p) {
    const std::vector<float> row = embedTokens_.embedding(tokens.back());
    if (int64_t(row.size()) != hidden)
      throw DecoderRunnerError(DecoderRunnerErrorCode::embedShapeMismatch,
                               QStringLiteral("embed shape mismatch: actual=%1, expected=%2").arg(row.size()).arg(hidden));
    step(p, row.data());
    tokens.push_back(best());
  }
  const double elapsed = double(clock.nsecsElapsed()) / 1e9;
  qCInfo(lcQwen3CoreMLDecoder, "Generate: %lld tokens in %ss (%s tok/s)", static_cast<long long>(tokens.size()),
         qPrintable(seconds(clock.nsecsElapsed())), qPrintable(QString::asprintf("%.1f", double(tokens.size()) / std::max(elapsed, 0.001))));
  return tokens;
}

}  // namespace parlwise
