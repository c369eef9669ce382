/*
 * Runs speech recognition through two compiled Core ML models. Audio is cut into chunks of at most
 * 7 s, and each chunk is peak-normalised, padded with silence when short, turned into log-mel
 * features and encoded once. The stateful decoder is then stepped one token at a time, starting
 * from a language prompt. Ids become text through the vocab read from JSON: byte-fallback pieces
 * are decoded, word-start marks become spaces, and a per-chunk clean-up trims brackets and a
 * dangling tail. After load the pipeline only reads its members.
 */
#include "asr/cohere/coreml/CoreMLCoherePipeline.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "asr/cohere/CohereTranscribePipeline.h"
#include "asr/coreml/CoreMLCompileCache.h"
#include "foundation/Log.h"
#include "platform/coreml/mil/Types.h"

PARLWISE_DEFINE_LOG(lcCoreMLCohere, "CoreMLCohere")

namespace parlwise {

using coreml::MultiArray;
using coreml::MultiArrayDataType;

namespace {

constexpr float kSampleRate = 16000.0f;
// 48000 samples is 3 s at the 16 kHz rate; a shorter chunk gets 16000 samples (1 s) of silence
// appended before encoding.
constexpr size_t kShortAudioSamples = 48000;
constexpr size_t kAppendedSilence = 16000;
// The most negative finite half-precision value, used as the argmax's starting floor and as the
// end logit when the end token lies outside the searched range.
constexpr float kLowestHalf = -65504.0f;

// Compiles beside the package and loads with every compute unit allowed; compile and load errors
// propagate to load's caller.
std::unique_ptr<coreml::Model> loadPackage(const QString& package, const char* what) {
  qCInfo(lcCoreMLCohere, "Compiling CoreML %s...", what);
  const QString compiled = compiledModelBeside(package, lcCoreMLCohere(), "(this may take ~30s)");
  coreml::ModelConfiguration configuration;
  configuration.computeUnits = coreml::ComputeUnits::all;
  auto model = coreml::Model::load(compiled.toStdString(), configuration);
  qCInfo(lcCoreMLCohere, "CoreML %s loaded", what);
  return model;
}

// Keys are decimal ids and values are their text pieces. A non-string value rejects the whole
// file, but a key that does not parse as an integer is skipped. A file that cannot be opened
// throws std::runtime_error.
std::map<int32_t, std::string> readVocab(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(("cannot read " + path + ": " + file.errorString()).toStdString());
  const QByteArray bytes = file.readAll();
  const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end());  // throws the parser's error
  if (!json.is_object()) throw CoreMLCohereError::invalidVocab();
  std::map<int32_t, std::string> vocab;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) throw CoreMLCohereError::invalidVocab();
    bool ok = false;
    const int id = QString::fromStdString(key).toInt(&ok);
    if (ok) vocab[id] = value.get<std::string>();
  }
  return vocab;
}

}  // namespace

CoreMLCohereError CoreMLCohereError::modelNotFound(const QString& path) {
  return {Code::modelNotFound, QStringLiteral("CoreML model not found: ") + path};
}
CoreMLCohereError CoreMLCohereError::invalidVocab() { return {Code::invalidVocab, QStringLiteral("Failed to load vocab.json")}; }
CoreMLCohereError CoreMLCohereError::encoderFailed() {
  return {Code::encoderFailed, QStringLiteral("CoreML encoder prediction failed")};
}
CoreMLCohereError CoreMLCohereError::decoderFailed() {
  return {Code::decoderFailed, QStringLiteral("CoreML decoder prediction failed")};
}

// Every language row is the same ten-id prompt with that language's id at positions 4 and 5; the
// map is rebuilt from the static list on each call.
std::map<std::string, std::vector<int32_t>> CoreMLCohereDimensions::shippedPrompts() {
  static const std::vector<std::pair<std::string, int32_t>> languages = {
      {"en", 62}, {"es", 169}, {"fr", 69}, {"de", 76}, {"it", 97}, {"pt", 149}, {"pl", 148},
      {"nl", 60}, {"el", 77},  {"ar", 28}, {"zh", 50}, {"ja", 98}, {"ko", 110}, {"vi", 194}};
  std::map<std::string, std::vector<int32_t>> table;
  for (const auto& [code, id] : languages) table[code] = {13764, 7, 4, 16, id, id, 5, 9, 11, 13};
  return table;
}

std::unique_ptr<CoreMLCoherePipeline> CoreMLCoherePipeline::load(const QString& encoderPackage, const QString& decoderPackage,
                                                                 const QString& vocabPath, CohereFeatureExtractor featureExtractor,
                                                                 CoreMLCohereDimensions dimensions) {
  // The constructor is private, so load is the only way to build a pipeline; it fills encoder_,
  // decoder_ and vocab_ before returning, and an exception at any step discards the partial
  // object.
  std::unique_ptr<CoreMLCoherePipeline> p(new CoreMLCoherePipeline(std::move(featureExtractor), std::move(dimensions)));
  p->encoder_ = loadPackage(encoderPackage, "encoder");
  p->decoder_ = loadPackage(decoderPackage, "decoder");
  p->vocab_ = readVocab(vocabPath);
  qCInfo(lcCoreMLCohere, "Loaded vocab: %ld tokens", long(p->vocab_.size()));
  return p;
}

const std::vector<int32_t>& CoreMLCoherePipeline::promptFor(const QString& language) const {
  // Lower-cases the code and keeps its first two characters, so "en-US" and "EN" both select "en";
  // with no "en" row, an unknown code makes at() throw std::out_of_range.
  const std::string key = language.toLower().left(2).toStdString();
  if (auto it = dims_.prompts.find(key); it != dims_.prompts.end()) return it->second;
  return dims_.prompts.at("en");
}

int64_t CoreMLCoherePipeline::tokenBudget(size_t sampleCount, int64_t maxPositions) {
  // Example: 112,000 samples is 7.0 s, giving floor(31.5) + 10 = 41, which is below the default
  // 108 positions, so the budget is 41 tokens.
  const float duration = float(sampleCount) / kSampleRate;
  return std::min<int64_t>(int64_t(std::floor(duration * 4.5f)) + 10, maxPositions);
}

MultiArray CoreMLCoherePipeline::encode(std::span<const float> samples) const {
  const CohereFeatures mel = featureExtractor_.extractFeatures(samples);
  qCInfo(lcCoreMLCohere, "Mel features: %ld frames x %ld bins", long(mel.frames), long(mel.nMels));
  // mel.data is frame-major (t * nMels + b) and the model takes bin-major [1, melBins, T], so the
  // loop transposes; frames past T are dropped and mel bins beyond melBins are ignored.
  const int64_t T = dims_.melFrames, bins = std::min<int64_t>(dims_.melBins, mel.nMels);
  const int64_t frames = std::min<int64_t>(mel.frames, T);
  MultiArray features({1, dims_.melBins, T}, MultiArrayDataType::Float32);
  auto* in = static_cast<float*>(features.dataPointer());
  for (int64_t b = 0; b < bins; ++b)
    for (int64_t t = 0; t < frames; ++t) in[b * T + t] = mel.data[size_t(t * mel.nMels + b)];
  MultiArray length({1}, MultiArrayDataType::Int32);
  static_cast<int32_t*>(length.dataPointer())[0] = int32_t(frames);
  // feature_length passes the number of real frames alongside the padded input.
  const coreml::FeatureProvider out = encoder_->prediction({{"input_features", features}, {"feature_length", length}});
  const MultiArray* hidden = out.multiArray("hidden_states");
  if (!hidden) throw CoreMLCohereError::encoderFailed();
  // (frames + 7) / 8 rounds up, e.g. 700 frames give 88; the figure is only logged.
  qCInfo(lcCoreMLCohere, "Encoder: %ld mel frames → %ld/%ld valid encoder frames", long(frames), long((frames + 7) / 8),
         long(dims_.encoderFrames));
  // The decoder's input array, filled once per chunk; a short output leaves zeros behind.
  MultiArray states({1, dims_.encoderFrames, dims_.hidden}, MultiArrayDataType::Float16);
  // Copies element by element into fp16 through setFloat, taking the smaller count so a mismatched
  // output size does not overrun either array.
  const int64_t n = std::min(hidden->count(), states.count());
  for (int64_t i = 0; i < n; ++i) states.setFloat(i, hidden->floatAt(i));
  return states;
}

// Compares the last window ids with every earlier window that ends at or before the tail starts,
// so a match overlapping the tail itself does not count. Example with window 2: [1,2,3,1,2] finds
// [1,2] at 0 and returns 2, while [1,1,1] has fewer than 4 ids and returns 0.
int detectRepetition(const std::vector<int32_t>& ids, int window) {
  const size_t w = size_t(window);
  if (w == 0 || ids.size() < 2 * w) return 0;
  const auto tail = ids.end() - std::ptrdiff_t(w);
  const size_t head = ids.size() - w;
  for (size_t s = 0; s + w <= head; ++s)
    if (std::equal(tail, ids.end(), ids.begin() + std::ptrdiff_t(s))) {
      qCInfo(lcCoreMLCohere, "Repetition detected at token %ld, truncating", long(ids.size()));
      return window;
    }
  return 0;
}

std::vector<int32_t> CoreMLCoherePipeline::greedyDecode(const MultiArray& encoderHiddenStates, const std::vector<int32_t>& prompt,
                                                        int64_t maxTokens, std::vector<std::vector<float>>* collected) const {
  MultiArray crossMask({1, 1, 1, dims_.encoderFrames}, MultiArrayDataType::Float16);
  for (int64_t i = 0; i < crossMask.count(); ++i) crossMask.setFloat(i, 1.0f);
  // A fresh state per call, so each chunk starts with an empty self-attention cache; the same
  // state is passed to every prediction below.
  const std::unique_ptr<coreml::ModelState> state = decoder_->makeState();
  const int64_t P = int64_t(prompt.size());
  // Steps cover the prompt plus the budget, capped by the decoder's position limit: a 10-id prompt
  // with a budget of 41 runs at most 51 steps.
  const int64_t n = std::min(P + maxTokens, dims_.maxPositions);
  std::vector<int32_t> output;
  int32_t previous = 0;
  for (int64_t i = 0; i < n; ++i) {
    MultiArray inputID({1, 1}, MultiArrayDataType::Int32), position({1, 1}, MultiArrayDataType::Int32);
    // While inside the prompt each step feeds the next prompt id; afterwards it feeds the previous
    // step's choice.
    static_cast<int32_t*>(inputID.dataPointer())[0] = i < P ? prompt[size_t(i)] : previous;
    static_cast<int32_t*>(position.dataPointer())[0] = int32_t(i);
    MultiArray attentionMask({1, 1, 1, std::min(i + 1, dims_.maxPositions)}, MultiArrayDataType::Float16);
    const coreml::FeatureProvider out = decoder_->prediction({{"input_id", inputID},
                                                              {"encoder_hidden_states", encoderHiddenStates},
                                                              {"cross_attention_mask", crossMask},
                                                              {"attention_mask", attentionMask},
                                                              {"position_ids", position}},
                                                             *state);
    const MultiArray* logits = out.multiArray("logits");
    if (!logits) throw CoreMLCohereError::decoderFailed();
    // Strictly greater only: the first of equal maxima wins and a NaN never does.
    float best = kLowestHalf;
    int32_t bestID = 0;
    // Only the first vocabulary logits are searched, or fewer if the model returns fewer.
    const int64_t searched = std::min(dims_.vocabulary, logits->count());
    for (int64_t v = 0; v < searched; ++v)
      if (const float l = logits->floatAt(v); l > best) best = l, bestID = int32_t(v);
    previous = bestID;
    // Predictions made while the prompt is still being fed are discarded; the one at the prompt's
    // last position is the first collected id.
    if (i < P - 1) continue;
    output.push_back(bestID);
    if (collected) {
      // One row is pushed per collected id, so rows line up with the returned ids, the end token
      // included.
      std::vector<float> row(static_cast<size_t>(searched));
      for (int64_t v = 0; v < searched; ++v) row[size_t(v)] = logits->floatAt(v);
      collected->push_back(std::move(row));
    }
    // The end token stays as the last id; with the default dimensions it lies below
    // firstTextToken, so decodeTokens drops it.
    if (bestID == dims_.endToken) break;
    const float endLogit = dims_.endToken < searched ? logits->floatAt(dims_.endToken) : kLowestHalf;
    // Stops early once half the budget is collected and the end token's logit is within 2.5 of the
    // winner's; with a budget of 41 this applies from the 20th collected id on.
    if (int64_t(output.size()) >= maxTokens / 2 && endLogit > best - 2.5f) break;
    // A six-id loop at the end is cut off and decoding stops.
    if (const int w = detectRepetition(output, 6)) {
      output.resize(output.size() - size_t(w));
      break;
    }
  }
  return output;
}

std::string decodeByteFallback(const std::string& text) {
  static const QRegularExpression run(QStringLiteral("(<0x[0-9A-Fa-f]{2}>)+"));
  static const QRegularExpression one(QStringLiteral("<0x([0-9A-Fa-f]{2})>"));
  QString s = QString::fromStdString(text);
  std::vector<QRegularExpressionMatch> matches;
  for (auto it = run.globalMatch(s); it.hasNext();) matches.push_back(it.next());
  // Matches are replaced from last to first, so the offsets of earlier matches stay valid as
  // replacements change the string's length.
  for (auto m = matches.rbegin(); m != matches.rend(); ++m) {
    QByteArray bytes;
    for (auto it = one.globalMatch(m->captured(0)); it.hasNext();) bytes.append(char(it.next().captured(1).toInt(nullptr, 16)));
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes);
    if (!decoder.hasError()) s.replace(m->capturedStart(0), m->capturedLength(0), decoded);
  }
  return s.toStdString();
}

std::string CoreMLCoherePipeline::decodeTokens(const std::vector<int32_t>& ids) const {
  std::string joined;
  for (int32_t id : ids) {
    // Ids below firstTextToken, ids missing from the vocab, and pieces starting with "<|" are
    // skipped. The remaining pieces are concatenated before byte fallback is decoded, so a
    // multi-byte character spread over several tokens is rejoined.
    if (id < dims_.firstTextToken) continue;
    const auto it = vocab_.find(id);
    if (it == vocab_.end() || it->second.rfind("<|", 0) == 0) continue;
    joined += it->second;
  }
  // U+2581 marks a word start in the pieces; turning it into a space and trimming removes the
  // space before the first word.
  return QString::fromStdString(decodeByteFallback(joined)).replace(QStringLiteral("\u2581"), QStringLiteral(" ")).trimmed().toStdString();
}

QString cleanCoreMLCohereText(QString text) {
  static const QString brackets = QStringLiteral("\u300C\u300D\u300E\u300F\uFF08\uFF09");
  while (!text.isEmpty() && brackets.contains(text.front())) text.remove(0, 1);
  while (!text.isEmpty() && brackets.contains(text.back())) text.chop(1);
  text.replace(QStringLiteral("\u300D\u3002"), QStringLiteral("\u3002"));
  text.replace(QStringLiteral("\u300D\u3001"), QStringLiteral("\u3001"));
  static const QString terminators = QStringLiteral("\u3002\uFF01\uFF1F!?");
  const QList<uint> chars = text.toUcs4();  // lengths count characters
  qsizetype last = -1;
  // Searches backwards for the last terminator; only characters below U+10000 are compared, since
  // every terminator lies there.
  for (qsizetype i = chars.size() - 1; i >= 0 && last < 0; --i)
    if (chars[i] < 0x10000 && terminators.contains(QChar(char16_t(chars[i])))) last = i;
  // No terminator, or one as the very last character, leaves the text untouched.
  if (last < 0 || last == chars.size() - 1) return text;
  const qsizetype tail = chars.size() - last - 1;
  // The tail after the last terminator is kept only when it is longer than 14 characters and at
  // least 30% of the text. Example: 50 characters with the last terminator at index 39 leave a
  // tail of 10, so the text is cut to 40. With 20 characters and the terminator at index 4, the
  // tail is 15 (75%) and is kept.
  if (double(tail) / double(std::max<qsizetype>(chars.size(), 1)) >= 0.3 && tail > 14) return text;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), last + 1);
}

void peakNormalize(std::vector<float>& samples, float target) {
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  // Near-silent input is left unscaled rather than divided by a tiny peak.
  if (peak <= 1e-6f) return;
  const float scale = target / peak;
  for (float& s : samples) s *= scale;
}

QString CoreMLCoherePipeline::transcribeChunk(std::span<const float> chunk, const std::vector<int32_t>& prompt) const {
  std::vector<float> samples(chunk.begin(), chunk.end());
  peakNormalize(samples, 0.9f);
  // received counts the real samples before padding, so the token budget and the log reflect the
  // recording, not the appended silence.
  const size_t received = samples.size();
  if (samples.size() < kShortAudioSamples) samples.resize(samples.size() + kAppendedSilence, 0.0f);
  const MultiArray hidden = encode(samples);
  const int64_t maxTokens = tokenBudget(received, dims_.maxPositions);
  qCInfo(lcCoreMLCohere, "Audio %ss → maxTokens=%ld", qPrintable(QString::asprintf("%.1f", double(float(received) / kSampleRate))),
         long(maxTokens));
  const std::vector<int32_t> ids = greedyDecode(hidden, prompt, maxTokens);
  QStringList first;
  for (size_t i = 0; i < std::min<size_t>(ids.size(), 10); ++i) first << QString::number(ids[i]);
  qCInfo(lcCoreMLCohere, "Generated %ld tokens: %s...", long(ids.size()), qPrintable(first.join(',')));
  return cleanCoreMLCohereText(QString::fromStdString(decodeTokens(ids)));
}

QString CoreMLCoherePipeline::transcribe(std::span<const float> samples, const QString& language) const {
  // Whole recordings would lose everything past the encoder's 35 s and the decoder's position
  // limit; chunks of at most 7 s fit both.
  const std::vector<int32_t>& prompt = promptFor(language);
  std::vector<std::string> texts;
  // Chunks whose cleaned text is empty are dropped before joining.
  for (const auto& chunk : featureExtractor_.splitIntoChunks(samples, kMaxChunkSeconds)) {
    const QString text = transcribeChunk(chunk, prompt);
    if (!text.isEmpty()) texts.push_back(text.toStdString());
  }
  return QString::fromStdString(
      CohereTranscribePipeline::joinChunkTexts(texts, CohereTranscribePipeline::normalizeLanguage(language.toStdString())));
}

}  // namespace parlwise
