/*
 * Loads a Qwen3 speech checkpoint and runs it. load fetches the files when the cache lacks
 * complete weights, then reads config, tokenizer, encoder and decoder into an Impl one step at a
 * time on a worker; loadFromFolder does the same reads on the calling thread. transcribe goes from
 * samples to log-mel frames, audio embeddings, a prompt, a prefill and a loop of decoder steps,
 * then decodes the tokens. The graphs and decoder state inside Impl are reused by every call, so a
 * mutex allows one transcription at a time and also guards lastTokens.
 */
#include "asr/qwen3/Qwen3ASRPipeline.h"

#include <QDir>
#include <QThread>

#include <chrono>
#include <mutex>

#include "asr/Qwen3ModelFiles.h"
#include "asr/qwen3/Qwen3AudioEncoder.h"
#include "asr/qwen3/Qwen3AudioPreprocessor.h"
#include "ml/qwen3/Qwen3ModelConfig.h"
#include "ml/qwen3/Qwen3NativeTokenizer.h"
#include "asr/qwen3/Qwen3Prompt.h"
#include "asr/qwen3/Qwen3TextDecoder.h"
#include "foundation/Log.h"
#include "foundation/async/Worker.h"
#include "ml/ComputeGraph.h"
#include "models/ParallelHubDownloader.h"

PARLWISE_DEFINE_LOG(lcQwen3Pipeline, "Qwen3Pipeline")

namespace parlwise {

namespace {

using SteadyClock = std::chrono::steady_clock;
double msSince(SteadyClock::time_point t) { return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count(); }

std::filesystem::path fsPath(const QString& folder) { return std::filesystem::path(folder.toStdString()); }

}  // namespace

// The read methods must run in order: readEncoder uses the config from readConfig, and readDecoder
// uses the text weights and converted-tensor cache that readEncoder creates.
struct Qwen3ASRPipeline::Impl {
  QString repoID;
  Qwen3ModelConfig config;
  Qwen3AudioPreprocessor features{128};
  std::optional<Qwen3NativeTokenizer> tokenizer;
  ml::CpuBackend backend;
  std::shared_ptr<ml::ConvertedTensorCache> converted;
  std::unique_ptr<ml::WeightStore> audioWeights, textWeights;
  std::unique_ptr<Qwen3AudioEncoder> encoder;
  std::unique_ptr<Qwen3TextDecoder> decoder;
  mutable std::mutex running;  // one transcription at a time: graphs and cache are reused
  // Written by transcribe and read by lastTokens, both under running; it is mutable because both
  // are const.
  mutable std::vector<int32_t> lastTokens;

  void readConfig(const std::filesystem::path& dir) {
    config = loadQwen3ModelConfig(dir, repoID);
    qCInfo(lcQwen3Pipeline, "Detected quantization: bits=%ld for %s", long(config.text.bits), qPrintable(repoID));
  }
  void readTokenizer(const std::filesystem::path& dir) { tokenizer.emplace(Qwen3NativeTokenizer::fromDirectory(dir)); }
  void readEncoder(const std::filesystem::path& dir) {
    auto tensors = loadAllSafetensors(QString::fromStdString(dir.string()));
    checkQwen3Weights(config, tensors);
    // One converted-tensor cache is shared by both weight stores, and readDecoder saves it only
    // after both stores pass their missing-weight checks.
    converted = ml::ConvertedTensorCache::besideCheckpoint(tensors);
    audioWeights = std::make_unique<ml::WeightStore>(tensors, ml::QuantizationConfig{}, "audio_tower.", converted);
    // The audio store is built from tensors before they are moved into the text store; the audio
    // side gets a default quantization config and the text side the checkpoint's.
    textWeights = std::make_unique<ml::WeightStore>(std::move(tensors), config.quantization, "model.", converted);
    encoder = std::make_unique<Qwen3AudioEncoder>(config.audio, *audioWeights, backend);
    audioWeights->throwIfMissing();
  }
  void readDecoder() {
    decoder = std::make_unique<Qwen3TextDecoder>(config.text, *textWeights, backend);
    textWeights->throwIfMissing();
    if (converted) converted->save();
  }
};

Qwen3ASRPipeline::Qwen3ASRPipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Qwen3ASRPipeline::~Qwen3ASRPipeline() = default;

bool Qwen3ASRPipeline::isFloat() const { return !impl_->decoder->quantized(); }
int64_t Qwen3ASRPipeline::bits() const { return impl_->config.text.bits; }
size_t Qwen3ASRPipeline::decodeWeightBytes() const { return impl_->textWeights->matrixBytes(); }

// Counts every chunk at full length, padding included, as the encoder pads its input. With c = 100
// and 250 frames, n = 3 and len = 100, and the three stride-2 convolutions take the time axis to
// 50, 25, then 13, rounding up. Attention is charged over at most 13 × (nWindowInfer / c) keys,
// and never more than the token count.
double Qwen3ASRPipeline::encoderFlops(int64_t frames) const {
  const auto& a = impl_->config.audio;
  const int64_t c = 2 * a.nWindow, n = (frames + c - 1) / c, len = n > 1 ? c : frames;
  double flops = 0;
  int64_t h = a.numMelBins, w = len, in = 1;
  for (int i = 0; i < 3; ++i) {
    h = (h + 1) / 2;
    w = (w + 1) / 2;
    flops += 2.0 * double(n * h * w) * double(a.downsampleHiddenSize) * 9.0 * double(in);
    in = a.downsampleHiddenSize;
  }
  const double tokens = double(audioEncoderOutputLength(frames, a.nWindow)), d = double(a.dModel);
  flops += 2.0 * double(n * w) * double(a.convOutInputDim) * d;
  const double window = std::min(tokens, double(13 * (a.nWindowInfer / c)));
  flops += double(a.encoderLayers) * 2.0 * tokens * (4 * d * d + 2 * d * double(a.encoderFFNDim) + 2 * window * d);
  flops += 2.0 * tokens * (d * d + d * double(a.outputDim));
  return flops;
}

// Per layer, each token pays for the Q, K, V and output projections and the three MLP matrices.
// Causal attention lets token i see i keys, so n = 3 sums 1 + 2 + 3 = 6. The vocabulary projection
// is charged for one token only.
double Qwen3ASRPipeline::prefillFlops(int64_t tokens) const {
  const auto& t = impl_->config.text;
  const double n = double(tokens), d = double(t.hiddenSize), q = double(t.numHeads * t.headDim);
  const double kv = double(t.numKVHeads * t.headDim);
  const double perToken = d * (q + 2 * kv) + q * d + 3 * d * double(t.intermediateSize);
  const double attention = 2.0 * q * n * (n + 1) / 2;  // scores and weighted values over the keys so far
  return double(t.numLayers) * (2.0 * n * perToken + 2.0 * attention) + 2.0 * d * double(t.vocabSize);
}

// Uses the same steps and fractions as load after its download phase, which takes 0 to 0.8 there.
// An exception from any read reaches the caller.
std::shared_ptr<Qwen3ASRPipeline> Qwen3ASRPipeline::loadFromFolder(const std::filesystem::path& folder,
                                                                   const QString& repoID, const Progress& progress) {
  auto report = [&](const char* text, double f) {
    if (progress) progress(QString::fromLatin1(text), f);
  };
  auto impl = std::make_unique<Impl>();
  impl->repoID = repoID;
  report("Reading config...", 0.8);
  impl->readConfig(folder);
  report("Loading tokenizer...", 0.82);
  impl->readTokenizer(folder);
  report("Loading audio encoder...", 0.85);
  impl->readEncoder(folder);
  report("Loading text decoder...", 0.92);
  impl->readDecoder();
  report("Ready", 1.0);
  return std::shared_ptr<Qwen3ASRPipeline>(new Qwen3ASRPipeline(std::move(impl)));
}

namespace {

// The checkpoint's files into its cache folder. Every awaited task is a named local:
// g++ 12 destroys temporaries inside co_await twice.
QCoro::Task<> fetchCheckpoint(QString repoID, QString folder, ParallelHubDownloader::ProgressHandler report,
                              CancellationToken cancel = {}) {
  // Any std::exception from starting or awaiting the download is rethrown after the handler as
  // failedToDownload, carrying its message; other exception types pass through unchanged.
  std::optional<QString> failure;
  try {
    auto downloading = ParallelHubDownloader::download(repoID, QStringLiteral("main"), qwen3CheckpointFilePatterns(),
                                                       std::nullopt, folder, std::move(report), std::move(cancel));
    co_await std::move(downloading);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (failure) throw Qwen3DownloadError::failedToDownload(repoID, *failure);
}

}  // namespace

QCoro::Task<std::shared_ptr<Qwen3ASRPipeline>> Qwen3ASRPipeline::load(QString repoID, Progress progress) {
  auto report = [&](const char* text, double f) {
    if (progress) progress(QString::fromLatin1(text), f);
  };
  report("Preparing...", 0.0);
  const QString folder = qwen3ModelDirectory(repoID);
  // Complete weights skip the network, and progress jumps straight to 0.8.
  if (safetensorsWeightsComplete(folder)) {
    qCInfo(lcQwen3Pipeline, "Using cached weights (offline): %s", qPrintable(repoID));
    report("Using cached model...", 0.8);
  } else {
    report("Downloading model...", 0.0);
    // Download progress is scaled into 0 to 0.8, leaving the rest for the reads.
    auto fetching = fetchCheckpoint(repoID, folder, [progress](double fraction, std::optional<double>) {
      if (progress) progress(QStringLiteral("Downloading weights..."), 0.8 * fraction);
    });
    co_await std::move(fetching);
  }

  // Each step reads on a worker; progress is reported here, on the caller's thread, between them.
  auto impl = std::make_shared<std::unique_ptr<Impl>>(std::make_unique<Impl>());
  (*impl)->repoID = repoID;
  const auto dir = fsPath(folder);
  const std::pair<const char*, double> stepTexts[] = {
      {"Reading config...", 0.8}, {"Loading tokenizer...", 0.82}, {"Loading audio encoder...", 0.85},
      {"Loading text decoder...", 0.92}};
  const std::function<void()> steps[] = {[impl, dir] { (*impl)->readConfig(dir); },
                                         [impl, dir] { (*impl)->readTokenizer(dir); },
                                         [impl, dir] { (*impl)->readEncoder(dir); },
                                         [impl] { (*impl)->readDecoder(); }};
  // Each fraction is reported on this thread before its step starts, then the step is awaited on
  // the worker.
  for (size_t i = 0; i < std::size(steps); ++i) {
    report(stepTexts[i].first, stepTexts[i].second);
    auto reading = runOnWorker(steps[i]);
    co_await std::move(reading);
  }
  report("Ready", 1.0);
  co_return std::shared_ptr<Qwen3ASRPipeline>(new Qwen3ASRPipeline(std::move(*impl)));
}

QCoro::Task<> Qwen3ASRPipeline::downloadModel(QString repoID, ParallelHubDownloader::ProgressHandler progress,
                                              CancellationToken cancel) {
  auto fetching = fetchCheckpoint(repoID, qwen3ModelDirectory(repoID), std::move(progress), std::move(cancel));
  co_await std::move(fetching);
  qCInfo(lcQwen3Pipeline, "Download completed (no load): %s", qPrintable(repoID));
}

// When the folder cannot be resolved there is nothing to delete, so this returns quietly.
// QDir::removeRecursively also succeeds for a folder that is already gone.
void Qwen3ASRPipeline::deleteCache(const QString& repoID) {
  QString folder;
  try {
    folder = qwen3ModelDirectory(repoID);
  } catch (const Qwen3DownloadError&) {
    return;
  }
  if (!QDir(folder).removeRecursively())
    throw Qwen3DownloadError(Qwen3DownloadError::Code::folderNotCreated,
                             QStringLiteral("Could not delete the model folder: ") + folder);
  qCInfo(lcQwen3Pipeline, "Deleted cache: %s", qPrintable(repoID));
}

// Runs the traced version with a default Trace, so there are no forced steps and no kept logits.
QString Qwen3ASRPipeline::transcribe(const std::vector<float>& samples, const QString& language,
                                     const QString& context) const {
  Trace trace;
  return transcribe(samples, language, context, trace);
}

QString Qwen3ASRPipeline::transcribe(const std::vector<float>& samples, const QString& language, const QString& context,
                                     Trace& trace) const {
  const Impl& d = *impl_;
  // Held for the whole call, so a concurrent transcribe or lastTokens waits until decoding ends.
  std::lock_guard lock(d.running);
  auto t = SteadyClock::now();
  const ml::MelFeatures mel = d.features.features(samples);
  trace.melMs = msSince(t);
  trace.melFrames = mel.frames;
  trace.mel = mel.data;
  // Cleared before the early return, so audio shorter than one hop leaves lastTokens empty.
  d.lastTokens.clear();
  if (mel.frames == 0) return {};  // under one hop of audio: nothing to recognise

  t = SteadyClock::now();
  const AudioEmbeddings audio = d.encoder->encode(mel.data.data(), mel.frames);
  trace.encoderMs = msSince(t);
  trace.audioTokens = audio.tokens;
  trace.audioEmbeddings = audio.data;

  const std::vector<int32_t> contextIds = context.isEmpty() ? std::vector<int32_t>{} : d.tokenizer->encode(context.toStdString());
  const std::vector<int32_t> languageIds = d.tokenizer->encode("language " + language.toStdString());
  const qwen3::Prompt prompt = qwen3::buildPrompt(audio.tokens, contextIds, languageIds);
  trace.promptIds = prompt.ids;

  // When forcedSteps is set it replaces the length-based limit, and the loop below then ignores
  // stop tokens.
  const int64_t limit = trace.forcedSteps ? int64_t(*trace.forcedSteps) : qwen3::maxGeneratedTokens(mel.frames);
  // Reserves decoder positions for the whole prompt plus every token that can be generated, plus
  // one: 120 prompt ids and a limit of 40 reserve 161.
  d.decoder->begin(int64_t(prompt.ids.size()) + limit + 1);
  std::vector<float> logits;
  // keep is null unless keepLogits is set; when it is set, the decoder overwrites this one buffer
  // on each call and a copy is appended per step.
  std::vector<float>* keep = trace.keepLogits ? &logits : nullptr;

  t = SteadyClock::now();
  // The prefill returns the first generated token, so generated starts with one element.
  int32_t token = d.decoder->prefill(prompt.ids, prompt.audioStart, audio, keep);
  trace.prefillMs = msSince(t);
  if (keep) trace.logits.push_back(logits);
  std::vector<int32_t> generated{token};
  t = SteadyClock::now();
  // A stop token is pushed before the loop test sees it, so it ends the list. With limit 3, the
  // prefill token plus at most two steps are produced.
  while (int64_t(generated.size()) < limit && (trace.forcedSteps || !qwen3::isStopToken(token))) {
    token = d.decoder->step(token, keep);
    if (keep) trace.logits.push_back(logits);
    generated.push_back(token);
  }
  trace.decodeMs = msSince(t);
  trace.decodeSteps = int(generated.size()) - 1;
  trace.generatedIds = generated;
  d.lastTokens = generated;

  trace.decoded = d.tokenizer->decode(generated);
  // The trace keeps the whole decoded text; only what transcriptOf extracts from it is returned.
  return QString::fromStdString(qwen3::transcriptOf(trace.decoded));
}

std::vector<int32_t> Qwen3ASRPipeline::lastTokens() const {
  // Takes the same lock as transcribe, so a caller never sees the list while it is being rebuilt.
  std::lock_guard lock(impl_->running);
  return impl_->lastTokens;
}

}  // namespace parlwise
