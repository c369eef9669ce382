/*
 * Turns audio into text with Qwen3-ASR on Core ML. transcribe() cuts a recording into equal pieces
 * sized by the token budget. Each piece goes through mel features, the encoder on a zero-padded
 * 3000-frame input, a prompt with one placeholder per valid audio token and decoding by the
 * runner. The pieces' transcripts are then joined with or without spaces, depending on the
 * language. loadFromLocalCache downloads the official checkpoint when its weights are incomplete,
 * then reads the tokenizer, the embedding table and the Core ML models on workers before
 * assembling the pipeline.
 */
#include "asr/qwen3coreml/Qwen3ASRCoreMLPipeline.h"

#include <algorithm>
#include <cstring>

#include "asr/Qwen3ModelFiles.h"
#include "asr/TranscriptPieces.h"
#include "foundation/Log.h"
#include "foundation/async/Worker.h"
#include "models/ParallelHubDownloader.h"

PARLWISE_DEFINE_LOG(lcQwen3CoreMLPipeline, "Qwen3CoreMLPipeline")

namespace parlwise {

namespace {

// Mel bands the encoder input expects; features with any other count are rejected in
// transcribeSegment.
constexpr int kMelBands = 128;
const std::string kReplacement = "\xEF\xBF\xBD";  // what the tokenizer decodes an incomplete character to

// A budget that ran out can end inside a multi-byte character: those last bytes go, the text stays.
std::string dropCutCharacter(std::string text) {
  // Strips every trailing replacement sequence, so a cut that left two incomplete characters loses
  // both, and a text made only of such sequences becomes empty.
  while (text.size() >= kReplacement.size() && text.compare(text.size() - kReplacement.size(), kReplacement.size(), kReplacement) == 0)
    text.resize(text.size() - kReplacement.size());
  return text;
}

}  // namespace

CoreMLPipelineError CoreMLPipelineError::unexpectedMelShape(const std::vector<int64_t>& shape) {
  return {Code::unexpectedMelShape, QStringLiteral("Unexpected mel shape: ") + integerListText(shape) + QStringLiteral(" (期待: [128, T_mel])")};
}

int64_t qwen3CoreMLAudioTokenCount(int64_t frames) {
  // Frames beyond what the encoder sees add no tokens, and a negative count becomes zero.
  const int64_t clamped = std::clamp<int64_t>(frames, 0, Qwen3ASRCoreMLPipeline::kEncoderFrames);
  // Each full 100 frames gives 13 tokens, and the remainder gives one per 8 frames, rounded up by
  // adding 7. So 250 frames give 13*2 + (50+7)/8 = 26 + 7 = 33, 5 frames give 1, 0 frames give 0,
  // and 3000 frames give the maximum of 390.
  return 13 * (clamped / 100) + (clamped % 100 + 7) / 8;
}

QString Qwen3ASRCoreMLPipeline::officialRepository(Qwen3CoreMLModelSize size) {
  // Any size other than small06b maps to the 1.7B repository.
  return size == Qwen3CoreMLModelSize::small06b ? QStringLiteral("Qwen/Qwen3-ASR-0.6B") : QStringLiteral("Qwen/Qwen3-ASR-1.7B");
}

Qwen3ASRCoreMLPipeline::Qwen3ASRCoreMLPipeline(Qwen3CoreMLModelSize size, Qwen3NativeTokenizer tokenizer,
                                               std::unique_ptr<Qwen3CoreMLEmbedTokens> embedTokens, Qwen3CoreMLLocalLoader::Models models,
                                               Qwen3CoreMLDecoderRunner::Dimensions dimensions)
    : size_(size), tokenizer_(std::move(tokenizer)), embedTokens_(std::move(embedTokens)), models_(std::move(models)) {
  // Built in the body from the members, because the model and table arguments have already been
  // moved out by then; runner_ is declared last, so it is destroyed before the parts it was given.
  runner_ = std::make_unique<Qwen3CoreMLDecoderRunner>(std::move(dimensions), *models_.decoderStep, *embedTokens_);
}

QCoro::Task<std::shared_ptr<Qwen3ASRCoreMLPipeline>> Qwen3ASRCoreMLPipeline::loadFromLocalCache(Qwen3CoreMLModelSize size, Progress progress) {
  auto report = [progress](const QString& message, double fraction) {
    // An empty callback makes every report a no-op.
    if (progress) progress(message, fraction);
  };
  const QString repoID = officialRepository(size);
  const QString folder = qwen3ModelDirectory(repoID);
  // Complete weights skip the download entirely; the same folder is read below either way.
  if (safetensorsWeightsComplete(folder)) {
    report(QStringLiteral("Using cached official model"), 0.05);
  } else {
    report(QStringLiteral("Downloading official model (~4.7GB)..."), 0.05);
    // A download fraction f maps to 0.05 + 0.8f overall, so half way reports 50% at 0.45, and
    // completion reaches 0.85, where the next step begins.
    ParallelHubDownloader::ProgressHandler onFraction = [report](double f, std::optional<double>) {
      report(QStringLiteral("Downloading official model: %1%").arg(int(100 * f)), 0.05 + 0.8 * f);
    };
    std::optional<QString> failure;
    try {
      auto downloading = ParallelHubDownloader::download(repoID, QStringLiteral("main"), qwen3CheckpointFilePatterns(), std::nullopt,
                                                         folder, std::move(onFraction));
      co_await std::move(downloading);
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    // The downloader's error text is rewrapped as a Qwen3DownloadError naming the repository.
    if (failure) throw Qwen3DownloadError::failedToDownload(repoID, *failure);
  }

  // The reading and compiling block: a worker does them, reports hop back by the callback.
  report(QStringLiteral("Loading tokenizer..."), 0.85);
  // The three reads run one after another, each awaited before the next starts.
  auto readTokenizer = runOnWorker([folder] { return Qwen3NativeTokenizer::fromDirectory(folder.toStdString()); });
  Qwen3NativeTokenizer tokenizer = co_await std::move(readTokenizer);
  report(QStringLiteral("Reading embed_tokens.weight..."), 0.87);
  auto readTable = runOnWorker([size, folder] { return std::make_shared<Qwen3CoreMLEmbedTokens>(size, folder); });
  std::shared_ptr<Qwen3CoreMLEmbedTokens> table = co_await std::move(readTable);
  report(QStringLiteral("Loading CoreML models..."), 0.9);
  auto loading = runOnWorker([size, report] {
    return std::make_shared<Qwen3CoreMLLocalLoader::Models>(
        Qwen3CoreMLLocalLoader::loadModels(size, [report](const QString& m, double g) { report(m, 0.9 + 0.07 * g); }));
  });
  std::shared_ptr<Qwen3CoreMLLocalLoader::Models> models = co_await std::move(loading);
  report(QStringLiteral("Initializing decoder runner..."), 0.97);
  // The table read on the worker is moved out of its shared holder into the unique pointer the
  // pipeline owns.
  auto pipeline = std::make_shared<Qwen3ASRCoreMLPipeline>(size, std::move(tokenizer), std::make_unique<Qwen3CoreMLEmbedTokens>(std::move(*table)),
                                                           std::move(*models), Qwen3CoreMLDecoderRunner::dimensionsFor(size));
  report(QStringLiteral("Ready"), 1.0);
  co_return pipeline;
}

qwen3::Prompt Qwen3ASRCoreMLPipeline::buildPrompt(int64_t audioTokens, const QString& language, const std::optional<QString>& context) const {
  // A missing or empty context adds no tokens; the language piece is the tokenized text "language
  // " followed by the name as given.
  const std::vector<int32_t> contextIds = context && !context->isEmpty() ? tokenizer_.encode(context->toStdString()) : std::vector<int32_t>{};
  const std::vector<int32_t> languageIds = language.isEmpty() ? std::vector<int32_t>{} : tokenizer_.encode("language " + language.toStdString());
  return qwen3::buildPrompt(audioTokens, contextIds, languageIds);
}

coreml::MultiArray Qwen3ASRCoreMLPipeline::encode(const ml::MelFeatures& features) const {
  coreml::MultiArray input({1, kMelBands, kEncoderFrames}, coreml::MultiArrayDataType::Float32);
  float* rows = static_cast<float*>(input.dataPointer());
  // The whole buffer is zeroed first, so a short recording is padded up to 3000 frames: with 1200
  // frames, frames 1200 to 2999 of every band stay zero.
  std::fill_n(rows, kMelBands * kEncoderFrames, 0.0f);
  const int64_t kept = std::min<int64_t>(features.frames, kEncoderFrames);
  for (int64_t b = 0; b < kMelBands; ++b)
    std::copy_n(features.data.data() + b * features.frames, kept, rows + b * kEncoderFrames);
  const coreml::FeatureProvider out = models_.encoder->prediction({{"input_features", input}});
  const coreml::MultiArray* embeds = out.multiArray("audio_embeds");
  if (!embeds) throw CoreMLPipelineError(CoreMLPipelineErrorCode::encoderOutputMissing, QStringLiteral("Encoder mlpackage の出力 'audio_embeds' が見つかりません"));
  return *embeds;
}

QString Qwen3ASRCoreMLPipeline::transcribeSegment(std::span<const float> samples, const QString& language, const std::optional<QString>& context,
                                                  int64_t maxNewTokens) const {
  const ml::MelFeatures features = featureExtractor_.features(samples);
  // Checked before encoding, because encode reads 128 bands of the feature data.
  if (features.nMels != kMelBands) throw CoreMLPipelineError::unexpectedMelShape({features.nMels, features.frames});
  const int64_t frames = features.frames, clamped = std::min<int64_t>(frames, kEncoderFrames);
  // Given the unclamped count, since the token function clamps it itself.
  const int64_t audioTokens = qwen3CoreMLAudioTokenCount(frames);
  qCInfo(lcQwen3CoreMLPipeline, "mel: bins=%ld actual=%ld → clamped=%ld → valid_audio_tokens=%ld", long(kMelBands), long(frames), long(clamped),
         long(audioTokens));
  const coreml::MultiArray audio = encode(features);
  const qwen3::Prompt prompt = buildPrompt(audioTokens, language, context);
  qCInfo(lcQwen3CoreMLPipeline, "prompt: %ld tokens, audio_pad=[%ld..<%ld]", long(prompt.ids.size()), long(prompt.audioStart),
         long(prompt.audioEnd));
  const std::vector<int32_t> tokens = runner_->generate(prompt.ids, audio, prompt.audioStart, audioTokens, maxNewTokens);
  std::string text = tokenizer_.decode(tokens);
  // Only output that used the whole budget without ending on a stop token can stop inside a
  // character, so only then is the tail stripped.
  if (int64_t(tokens.size()) == maxNewTokens && !qwen3::isStopToken(tokens.back())) text = dropCutCharacter(std::move(text));
  return QString::fromStdString(qwen3::transcriptOf(text)).trimmed();
}

std::vector<size_t> Qwen3ASRCoreMLPipeline::pieceLengths(size_t samples, int64_t maxNewTokens) {
  // Below 4800 samples there are no pieces at all, so nothing is transcribed.
  if (samples < kShortestPieceSamples) return {};
  // The longest piece whose allowance of generated tokens fits the budget: at least a second,
  // at most what the encoder sees.
  constexpr size_t kSamplesPerFrame = 160, kSecond = 16000;
  size_t longest = kSecond;
  // Each pass checks the current length and, if its allowance (for its frame count plus one) fits
  // the budget, moves on by one 160-sample frame. The loop ends at the first length whose
  // allowance exceeds the budget, or at 480000 samples (3000 frames); the one-second start is kept
  // even when it does not fit.
  while (longest < size_t(kEncoderFrames) * kSamplesPerFrame &&
         qwen3::maxGeneratedTokens(int64_t(longest / kSamplesPerFrame) + 1) <= maxNewTokens)
    longest += kSamplesPerFrame;
  // Ceiling division gives the fewest pieces: 100000 samples with a longest piece of 48000 need 3.
  const size_t count = (samples + longest - 1) / longest;
  std::vector<size_t> lengths(count, samples / count);
  // The remainder goes one sample each to the first pieces, so 100000 over 3 gives 33334, 33333
  // and 33333, which add back up to the input.
  for (size_t i = 0; i < samples % count; ++i) ++lengths[i];
  return lengths;
}

QString Qwen3ASRCoreMLPipeline::transcribe(std::span<const float> samples, const QString& language, const std::optional<QString>& context,
                                           int64_t maxNewTokens) const {
  // The decoder's 512 positions hold one budget and the prompt of a few seconds of audio: a
  // longer recording goes in pieces, joined as the language is written.
  std::vector<std::string> texts;
  size_t begin = 0;
  // Pieces are transcribed in order, each with the same context and budget, and begin tracks where
  // the next one starts.
  for (const size_t length : pieceLengths(samples.size(), maxNewTokens)) {
    texts.push_back(transcribeSegment(samples.subspan(begin, length), language, context, maxNewTokens).toStdString());
    begin += length;
  }
  // The transcripts are joined with a separator unless the language writes without spaces; a
  // recording under 4800 samples leaves an empty list to join.
  return QString::fromStdString(joinTranscriptPieces(texts, !languageWritesWithoutSpaces(language.toStdString())));
}

}  // namespace parlwise
