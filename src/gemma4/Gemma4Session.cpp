/*
 * Drives generation. For each position, the session puts an embedding and a per-layer row into its
 * own three buffers, projects the per-layer inputs and runs one engine step, which yields the next
 * token. A text prompt is rendered through the chat template, the cache is reset, and every prompt
 * token is fed from position zero. decodeFrom then feeds each prediction back until EOS, the token
 * budget or the end of the context. For audio, the placeholder in the rendered prompt is replaced
 * by start, soft and end tokens, and at soft-token positions the encoder's rows stand in for the
 * token embedding.
 */
#include "gemma4/Gemma4Session.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "gemma4/Gemma4AudioEncoder.h"
#include "gemma4/Gemma4CoreMLEngine.h"
#include "gemma4/Gemma4EmbeddingStore.h"
#include "gemma4/Gemma4KVCache.h"
#include "gemma4/Gemma4MelExtractor.h"
#include "gemma4/Gemma4PerLayerProjection.h"
#include "gemma4/Gemma4Tokenizer.h"

namespace parlwise::gemma4 {
namespace {

// A steady clock, so timings do not jump when the wall clock is changed.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Start of the first contiguous occurrence of `marker` in `tokens`; an empty marker never matches.
std::optional<size_t> findRun(const std::vector<int32_t>& tokens, const std::vector<int32_t>& marker) {
  // Also skips the search when the marker is longer than the prompt.
  if (marker.empty() || marker.size() > tokens.size()) return std::nullopt;
  const auto it = std::search(tokens.begin(), tokens.end(), marker.begin(), marker.end());
  if (it == tokens.end()) return std::nullopt;
  return size_t(it - tokens.begin());
}

}  // namespace

Gemma4SessionError Gemma4SessionError::contextOverflow(int64_t prompt, int64_t maxNew, int64_t contextLength) {
  return {Gemma4SessionErrorCode::contextOverflow,
          QStringLiteral("Gemma4Session: prompt(%1) + maxNew(%2) exceeds contextLength(%3)").arg(prompt).arg(maxNew).arg(contextLength)};
}
Gemma4SessionError Gemma4SessionError::audioTokenCountMismatch(int64_t computed, int64_t frames) {
  return {Gemma4SessionErrorCode::audioTokenCountMismatch,
          QStringLiteral("Gemma4Session: computed audio tokens (%1) exceeds encoder frames (%2)").arg(computed).arg(frames)};
}
Gemma4SessionError Gemma4SessionError::emptyPrompt() {
  return {Gemma4SessionErrorCode::emptyPrompt, QStringLiteral("Gemma4Session: empty prompt after tokenization")};
}
Gemma4SessionError Gemma4SessionError::audioPipelineUnavailable() {
  return {Gemma4SessionErrorCode::audioPipelineUnavailable, QStringLiteral("Gemma4Session: audio pipeline (melExtractor + audioEncoder) not loaded")};
}
Gemma4SessionError Gemma4SessionError::audioTooShort() {
  return {Gemma4SessionErrorCode::audioTooShort, QStringLiteral("Gemma4Session: audio too short to produce any soft tokens")};
}
Gemma4SessionError Gemma4SessionError::audioMarkerNotFound() {
  return {Gemma4SessionErrorCode::audioMarkerNotFound,
          QStringLiteral("Gemma4Session: audio placeholder marker not found after chat template render")};
}

const QString& Gemma4Session::audioPlaceholder() {
  static const QString text = QStringLiteral("__GEMMA4_AUDIO_PLACEHOLDER__");
  return text;
}

Gemma4Session::Gemma4Session(const Gemma4Config& config, std::shared_ptr<const Gemma4Tokenizer> tokenizer,
                             std::shared_ptr<const Gemma4EmbeddingStore> embeddingStore,
                             std::shared_ptr<const Gemma4PerLayerProjection> perLayerProjection, std::shared_ptr<Gemma4CoreMLEngine> engine,
                             std::shared_ptr<Gemma4KVCache> kvCache, std::shared_ptr<const Gemma4MelExtractor> melExtractor,
                             std::shared_ptr<Gemma4AudioEncoder> audioEncoder)
    : config_(config),
      tokenizer_(std::move(tokenizer)),
      embeddingStore_(std::move(embeddingStore)),
      perLayerProjection_(std::move(perLayerProjection)),
      engine_(std::move(engine)),
      kvCache_(std::move(kvCache)),
      melExtractor_(std::move(melExtractor)),
      audioEncoder_(std::move(audioEncoder)),
      inputsEmbedsBuf_(size_t(config.hiddenSize), 0),
      perLayerRawBuf_(size_t(config.perLayerWidth()), 0),
      perLayerProjectedBuf_(size_t(config.perLayerWidth()), 0) {}

Gemma4Session::~Gemma4Session() = default;

// Uses whatever stepToken or stepAudioFrame just left in the buffers. The projection must run
// first because the engine takes the projected rows.
int32_t Gemma4Session::step(int64_t position) {
  perLayerProjection_->project(inputsEmbedsBuf_.data(), perLayerRawBuf_.data(), perLayerProjectedBuf_.data());
  return engine_->predict(inputsEmbedsBuf_.data(), perLayerProjectedBuf_.data(), position, *kvCache_).tokenID;
}

int32_t Gemma4Session::stepToken(int32_t token, int64_t position) {
  embeddingStore_->lookupEmbedding(token, inputsEmbedsBuf_.data());
  embeddingStore_->lookupPerLayerEmbedding(token, perLayerRawBuf_.data());
  return step(position);
}

int32_t Gemma4Session::stepAudioFrame(int64_t row, const Gemma4AudioEmbeddings& embeddings, int64_t position) {
  // Encoder row `row` replaces the token embedding, while the per-layer row still comes from the
  // audio token's own entry. Each encoder row must be hiddenSize Halves wide.
  std::memcpy(inputsEmbedsBuf_.data(), embeddings.values.data() + row * config_.hiddenSize, size_t(config_.hiddenSize) * 2);
  embeddingStore_->lookupPerLayerEmbedding(config_.audioTokenID, perLayerRawBuf_.data());
  return step(position);
}

Gemma4GenerationResult Gemma4Session::decodeFrom(int32_t next, int64_t promptTokens, int64_t maxNewTokens, double prefillSeconds,
                                                 const std::function<void(const QString&)>& onToken) {
  const double t2 = now();
  std::vector<int32_t> generated;
  int64_t position = promptTokens;
  while (int64_t(generated.size()) < maxNewTokens) {
    // The first predicted token is checked before anything is kept, so an EOS straight after the
    // prompt gives empty output.
    if (next == config_.eosTokenID) break;
    generated.push_back(next);
    // The callback gets each token decoded alone, while the final text is decoded from the whole
    // list.
    if (onToken) onToken(tokenizer_->decode({next}, true));
    // Stops once every cache slot is used. The token just kept came from the step at contextLength
    // − 1 and is not fed back.
    if (position == config_.contextLength) break;
    // The kept token is fed at the next free position to predict the one after it. For example,
    // with a 10-token prompt the first generated token is fed at position 10.
    next = stepToken(next, position++);
  }
  const double t3 = now();
  Gemma4GenerationResult result;
  result.text = tokenizer_->decode(generated, true);
  result.tokens = std::move(generated);
  result.promptTokens = promptTokens;
  result.prefillSeconds = prefillSeconds;
  result.generateSeconds = t3 - t2;
  // A zero duration gives a rate of 0 rather than a division by zero.
  result.tokensPerSecond = result.generateSeconds > 0 ? double(result.tokens.size()) / result.generateSeconds : 0;
  return result;
}

Gemma4GenerationResult Gemma4Session::generate(const std::optional<QString>& system, const QString& user, int64_t maxNewTokens,
                                               const std::function<void(const QString&)>& onToken) {
  const std::vector<int32_t> tokens = tokenizer_->encodeChat(system, user);
  const int64_t p = int64_t(tokens.size());
  if (p == 0) throw Gemma4SessionError::emptyPrompt();
  // Checked before any step, so an oversized request leaves the cache untouched. Passing it also
  // keeps every decode position below contextLength.
  if (config_.contextLength < p + maxNewTokens) throw Gemma4SessionError::contextOverflow(p, maxNewTokens, config_.contextLength);
  // Every generation starts from an empty cache, so nothing from an earlier prompt is reused.
  kvCache_->reset();
  const double t0 = now();
  int32_t next = 0;
  // All prompt tokens are run to fill the cache. Only the prediction after the last one is kept,
  // as the first generated token.
  for (int64_t i = 0; i < p; ++i) next = stepToken(tokens[size_t(i)], i);
  return decodeFrom(next, p, maxNewTokens, now() - t0, onToken);
}

std::vector<int32_t> Gemma4Session::buildAudioPromptTokens(const QString& instruction, int64_t audioTokens) const {
  // The placeholder is put in front of the instruction, rendered through the template, and then
  // found by its own token run. If encoding it alone gives a run that does not appear in the
  // render, audioMarkerNotFound is thrown.
  const std::vector<int32_t> tokens = tokenizer_->encodeChat(std::nullopt, audioPlaceholder() + instruction);
  const std::vector<int32_t> marker = tokenizer_->encode(audioPlaceholder(), false);
  const auto at = findRun(tokens, marker);
  if (!at) throw Gemma4SessionError::audioMarkerNotFound();
  // The result is the tokens before the marker, the start token, audioTokens copies of
  // audioTokenID, the end token, and the tokens after the marker. For example, a 3-token marker at
  // index 5 in 20 tokens with 4 audio tokens gives 5 + 1 + 4 + 1 + 12 = 23.
  std::vector<int32_t> out(tokens.begin(), tokens.begin() + std::ptrdiff_t(*at));
  out.push_back(kAudioStartToken);
  out.insert(out.end(), size_t(audioTokens), config_.audioTokenID);
  out.push_back(kAudioEndToken);
  out.insert(out.end(), tokens.begin() + std::ptrdiff_t(*at + marker.size()), tokens.end());
  return out;
}

Gemma4Session::AudioTokenBudget Gemma4Session::audioTokenBudget(int64_t sampleCount, const QString& instruction, int64_t maxNewTokens) const {
  AudioTokenBudget budget;
  budget.clip = Gemma4MelExtractor::audioTokenCount(sampleCount, kMaxAudioTokens);
  // The prompt without soft tokens; whatever the context has left beside it and the budget
  // is what the clip may use.
  const int64_t withoutAudio = int64_t(buildAudioPromptTokens(instruction, 0).size());
  // For example, context 1024, maxNew 256 and a 40-token prompt leave 728, which is then held
  // between 0 and clip.
  budget.usable = std::clamp<int64_t>(config_.contextLength - maxNewTokens - withoutAudio, 0, budget.clip);
  return budget;
}

Gemma4GenerationResult Gemma4Session::generate(std::span<const float> audioSamples, const QString& instruction, int64_t maxNewTokens) {
  if (!hasAudioPipeline()) throw Gemma4SessionError::audioPipelineUnavailable();
  const Gemma4MelFeatures features = melExtractor_->extract(audioSamples);
  // Counted from the raw sample count, so a clip of 160 samples or fewer has no soft tokens.
  if (Gemma4MelExtractor::audioTokenCount(int64_t(audioSamples.size()), kMaxAudioTokens) < 1) throw Gemma4SessionError::audioTooShort();
  const AudioTokenBudget budget = audioTokenBudget(int64_t(audioSamples.size()), instruction, maxNewTokens);
  // A clip longer than the context allows is cut to the soft tokens that fit rather than
  // refused; only when not even one fits does the prompt overflow.
  const int64_t n = std::max<int64_t>(budget.usable, 1);
  const Gemma4AudioEmbeddings embeddings = audioEncoder_->encode(features.values);
  // Rows 0 to n − 1 are read at the soft-token positions, so the encoder must have produced at
  // least n of them.
  if (embeddings.rows < n) throw Gemma4SessionError::audioTokenCountMismatch(n, embeddings.rows);
  const std::vector<int32_t> tokens = buildAudioPromptTokens(instruction, n);
  const int64_t p = int64_t(tokens.size());
  // Rechecked on the final prompt, because forcing n up to 1 can push it past the context.
  if (config_.contextLength < p + maxNewTokens) throw Gemma4SessionError::contextOverflow(p, maxNewTokens, config_.contextLength);
  // k is the first audio token. If there is none, k equals p and the bound test below throws.
  // Otherwise the test confirms that the n soft tokens form one unbroken run starting there.
  const auto k = std::find(tokens.begin(), tokens.end(), config_.audioTokenID) - tokens.begin();
  if (k + n > p || !std::all_of(tokens.begin() + k, tokens.begin() + k + n, [&](int32_t t) { return t == config_.audioTokenID; }))
    throw Gemma4SessionError::audioMarkerNotFound();
  kvCache_->reset();
  const double t0 = now();
  int32_t next = 0;
  // Position j inside the run reads encoder row j − k. For example, k = 6 and n = 3 feed rows 0, 1
  // and 2 at positions 6, 7 and 8.
  for (int64_t j = 0; j < p; ++j) next = (j >= k && j < k + n) ? stepAudioFrame(j - k, embeddings, j) : stepToken(tokens[size_t(j)], j);
  // No streaming callback is passed for audio prompts.
  return decodeFrom(next, p, maxNewTokens, now() - t0, {});
}

}  // namespace parlwise::gemma4
