/*
 * Builds the ggml back end from a model folder and runs transcriptions on it. Building reads the
 * configuration and tokenizer, then loads every weight tensor. The featurizer tensors go to the
 * feature extractor, and the rest are renamed, checked and wired into an encoder and a decoder
 * that share one CPU backend and one weight store. A transcription holds a mutex for the whole
 * call and normalises the language once. It then encodes each chunk, decodes it greedily from the
 * language prompt, keeps the non-empty trimmed texts and joins them.
 */
#include "asr/cohere/CohereTranscribePipeline.h"

#include <algorithm>
#include <cctype>

#include "asr/TranscriptPieces.h"
#include "asr/cohere/CohereWeights.h"
#include "foundation/Log.h"
#include "ml/CheckpointChecks.h"
#include "ml/WeightStore.h"

namespace parlwise {

namespace {

PARLWISE_DEFINE_LOG(lcPipeline, "CoherePipeline")

const std::vector<std::string> kSupportedLanguages{"en", "fr", "de", "es", "it", "pt", "nl",
                                                   "pl", "el", "ar", "ja", "zh", "vi", "ko"};
// joinChunkTexts tests these in order as byte-string suffixes, so a multi-byte mark is only
// removed whole, never one byte at a time.
const std::vector<std::string> kSentenceFinal{"\xE3\x80\x82", ".", "\xEF\xBC\x81", "!", "\xEF\xBC\x9F", "?"};

// When every byte is whitespace, the forward search stops at end and the backward one at begin, so
// b is not before e and the result is empty. For example, "  hi " gives "hi".
std::string trimmed(const std::string& s) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(s.begin(), s.end(), space);
  auto e = std::find_if_not(s.rbegin(), s.rend(), space).base();
  return b < e ? std::string(b, e) : std::string();
}

// An empty Progress function is allowed, so build can be called without a progress callback.
void report(const CohereTranscribePipeline::Progress& progress, const char* message, double fraction) {
  if (progress) progress(QString::fromUtf8(message), fraction);
}

}  // namespace

CohereTranscribePipeline::~CohereTranscribePipeline() = default;

std::unique_ptr<CohereTranscribePipeline> CohereTranscribePipeline::build(const std::filesystem::path& dir,
                                                                          const Progress& progress) {
  // The default constructor is private, so make_unique cannot reach it and plain new is used
  // instead.
  std::unique_ptr<CohereTranscribePipeline> p(new CohereTranscribePipeline);
  ml::readCheckpointJson(dir / "config.json");  // missing or garbage: say so rather than guess
  p->config_ = CohereModelConfig::load(dir);
  const auto& c = p->config_;
  qCInfo(lcPipeline, "Config: encoder %ld layers (d_model=%ld), decoder %ld layers (hidden=%ld)", long(c.encoder.nLayers),
         long(c.encoder.dModel), long(c.decoder.numLayers), long(c.decoder.hiddenSize));
  // Progress fractions rise from 0.82 to 1.0 during build. The 0.85 and 0.88 reports are sent back
  // to back, with nothing done between them.
  report(progress, "Loading tokenizer...", 0.82);
  p->tokenizer_ = std::make_unique<CohereTokenizer>(dir);
  report(progress, "Building model...", 0.85);
  report(progress, "Loading weights...", 0.88);
  CohereWeightTable raw = loadCohereWeights(dir);
  qCInfo(lcPipeline, "Loaded %ld raw weight tensors", long(raw.size()));
  // This must run before sanitizeWeights, which drops every "preprocessor." name, including the
  // filterbank and window.
  PretrainedFeaturizer featurizer = extractPretrainedFeaturizer(raw);
  p->featureExtractor_ =
      std::make_unique<CohereFeatureExtractor>(c.preprocessor, std::move(featurizer.filterbank), std::move(featurizer.window));
  CohereWeightTable sanitized = sanitizeWeights(raw);
  raw.clear();
  qCInfo(lcPipeline, "Sanitized to %ld weight tensors", long(sanitized.size()));
  report(progress, "Applying weights...", 0.93);
  // Only failures from verification onward are logged here before being rethrown. Tokenizer and
  // weight-reading errors thrown above pass through without this log line.
  try {
    verifyCohereWeights(sanitized, c);
    p->backend_ = std::make_unique<ml::CpuBackend>();
    auto layerWeights = cohereTensorLayerWeights(std::move(sanitized));
    // The cache may be absent. It is saved only after both the encoder and the decoder are built,
    // so a construction failure saves nothing.
    const auto converted = ml::ConvertedTensorCache::besideCheckpoint(layerWeights);
    p->weights_ = std::make_unique<ml::WeightStore>(std::move(layerWeights), ml::QuantizationConfig{}, std::string{}, converted);
    // The encoder and decoder keep references to *weights_ and *backend_. Those members are
    // declared before encoder_ and decoder_, so they are destroyed after them.
    p->encoder_ = std::make_unique<CohereConformerEncoder>(c, *p->weights_, *p->backend_);
    p->decoder_ = std::make_unique<CohereTransformerDecoder>(c, *p->weights_, *p->backend_);
    if (converted) converted->save();
  } catch (const std::exception& e) {
    qCCritical(lcPipeline, "Model update failed: %s", e.what());
    throw;
  }
  report(progress, "Model ready", 1.0);
  qCInfo(lcPipeline, "Cohere Transcribe pipeline ready");
  return p;
}

// The result is always one of kSupportedLanguages. Examples: "zh-Hant" gives "zh", "PT_br" gives
// "pt", and "French" gives "fr" because only its first two letters count. Both "" and "x" fall
// through to "en".
std::string CohereTranscribePipeline::normalizeLanguage(const std::string& language) {
  std::string lower = language;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  if (lower.rfind("zh", 0) == 0) return "zh";
  if (lower.rfind("pt", 0) == 0) return "pt";
  const std::string two = lower.substr(0, 2);
  if (std::find(kSupportedLanguages.begin(), kSupportedLanguages.end(), two) != kSupportedLanguages.end()) return two;
  return "en";
}

// language is compared exactly against the unspaced list, so it must already be normalised. Only
// the last text keeps its final marks. Earlier texts lose repeated trailing marks, so "Hi!?"
// becomes "Hi". With {"Hello.", "World."} in "en", the pieces {"Hello", "World."} are joined
// spaced.
std::string CohereTranscribePipeline::joinChunkTexts(const std::vector<std::string>& texts, const std::string& language) {
  static const std::vector<std::string> unspaced{"ja", "zh", "ko", "vi"};
  const bool spaced = std::find(unspaced.begin(), unspaced.end(), language) == unspaced.end();
  std::vector<std::string> pieces = texts;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::string& t = pieces[i];
    // The scan restarts after each removal and ends when no mark matches or the text is empty.
    for (bool removed = true; removed && !t.empty();) {
      removed = false;
      for (const std::string& mark : kSentenceFinal)
        if (t.size() >= mark.size() && t.compare(t.size() - mark.size(), mark.size(), mark) == 0) {
          t.resize(t.size() - mark.size());
          removed = true;
          break;
        }
    }
  }
  return joinTranscriptPieces(pieces, spaced);
}

CohereEncoderStates CohereTranscribePipeline::encode(std::span<const float> chunk) {
  return encoder_->encode(featureExtractor_->extractFeatures(chunk));
}

std::vector<int32_t> CohereTranscribePipeline::greedyTokens(const CohereEncoderStates& encoder,
                                                            const std::string& language, int maxTokens) {
  const std::vector<int32_t> prompt = tokenizer_->buildPromptTokens(language, true);
  // A prompt token the vocabulary lacks would index outside the embedding: such a chunk has no text.
  if (std::any_of(prompt.begin(), prompt.end(), [&](int32_t id) { return id < 0 || id >= config_.head.numClasses; })) {
    qCWarning(lcPipeline, "Decoder prompt has tokens the vocabulary lacks; chunk skipped");
    return {};
  }
  // ends also treats any negative id as a stop, not only the end and padding ids.
  const int32_t eos = tokenizer_->idOf(tokenizer_->eosToken()), pad = tokenizer_->idOf(tokenizer_->padToken());
  const auto ends = [&](int32_t k) { return k < 0 || k == eos || k == pad; };
  // Positions stay inside the decoder's sinusoid table.
  maxTokens = std::min<int>(maxTokens, config_.decoder.maxSequenceLength - int(prompt.size()));
  std::vector<int32_t> tokens;
  if (maxTokens < 1) return tokens;
  // The capacity is the prompt length plus maxTokens. Prefill returns the first token and the loop
  // makes at most maxTokens - 1 steps, so the last step writes row prompt + maxTokens - 2, which
  // is below capacity.
  int32_t k = decoder_->prefill(prompt, encoder, int64_t(prompt.size()) + maxTokens);
  if (ends(k)) return tokens;
  tokens.push_back(k);
  for (int i = 0; i < maxTokens - 1; ++i) {
    k = decoder_->step(k);
    if (ends(k)) break;
    tokens.push_back(k);
  }
  return tokens;
}

std::string CohereTranscribePipeline::transcribe(std::span<const float> samples, const std::string& language) {
  // The decoder keeps one cache and position, so concurrent calls would interleave their steps.
  // The lock makes whole transcriptions run one after another.
  std::lock_guard lock(running_);
  const std::string lang = normalizeLanguage(language);
  std::vector<std::string> texts;
  for (const auto& chunk : featureExtractor_->splitIntoChunks(samples, kMaxChunkSeconds)) {
    const std::vector<int32_t> ids = greedyTokens(encode(chunk), lang, kMaxTokensPerChunk);
    std::string text = trimmed(tokenizer_->decode(ids, true));
    // Chunks that decode to nothing are dropped, so they add no separator when the texts are
    // joined.
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return joinChunkTexts(texts, lang);
}

}  // namespace parlwise
