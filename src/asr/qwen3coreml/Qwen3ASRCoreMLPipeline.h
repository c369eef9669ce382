#pragma once
// The Core ML back end of Qwen3-ASR: log-mel features, the encoder package on a fixed 30 s
// input, the recognition prompt with one placeholder per audio token, and greedy decoding
// through the single-step decoder. The tokenizer and the token embedding come from the
// official checkpoint of the same size. Immutable once loaded.
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "asr/qwen3/Qwen3AudioPreprocessor.h"
#include "ml/qwen3/Qwen3NativeTokenizer.h"
#include "asr/qwen3/Qwen3Prompt.h"
#include "asr/qwen3coreml/Qwen3CoreMLDecoderRunner.h"
#include "asr/qwen3coreml/Qwen3CoreMLEmbedTokens.h"
#include "asr/qwen3coreml/Qwen3CoreMLLocalLoader.h"

namespace parlwise {

enum class CoreMLPipelineErrorCode { unexpectedMelShape, encoderOutputMissing, decoderOutputMissing };

class CoreMLPipelineError : public CodedError<CoreMLPipelineErrorCode> {
 public:
  CoreMLPipelineError(Code code, QString description) : CodedError(code, std::move(description)) {}
  static CoreMLPipelineError unexpectedMelShape(const std::vector<int64_t>& shape);
};

// Audio tokens the encoder gives for `frames` feature frames (at most 3000 are encoded).
int64_t qwen3CoreMLAudioTokenCount(int64_t frames);

class Qwen3ASRCoreMLPipeline {
 public:
  using Progress = std::function<void(const QString& message, double fraction)>;

  static constexpr int64_t kEncoderFrames = 3000;
  // Audio shorter than the dictation's length gate (0.3 s) holds no words: it is not transcribed.
  static constexpr size_t kShortestPieceSamples = 4800;

  // The sample counts of the pieces a recording is transcribed in, in order: as few equal
  // pieces as keep each one's transcript within `maxNewTokens` in the densest language (so no
  // short remainder is transcribed on its own), and none when the recording is shorter than
  // kShortestPieceSamples.
  static std::vector<size_t> pieceLengths(size_t samples, int64_t maxNewTokens);

  // "Qwen/Qwen3-ASR-0.6B" / "Qwen/Qwen3-ASR-1.7B".
  static QString officialRepository(Qwen3CoreMLModelSize size);

  // Fetches the official weights when incomplete, then reads the tokenizer, the embedding
  // table and both Core ML models on a worker. Await on the main thread.
  static QCoro::Task<std::shared_ptr<Qwen3ASRCoreMLPipeline>> loadFromLocalCache(Qwen3CoreMLModelSize size, Progress progress = {});

  // From parts already read (tests build tiny ones); the runner is built over them here.
  Qwen3ASRCoreMLPipeline(Qwen3CoreMLModelSize size, Qwen3NativeTokenizer tokenizer, std::unique_ptr<Qwen3CoreMLEmbedTokens> embedTokens,
                         Qwen3CoreMLLocalLoader::Models models, Qwen3CoreMLDecoderRunner::Dimensions dimensions);

  // Blocking; run off the main thread. Throws CoreMLPipelineError, DecoderRunnerError or the
  // runtime's coreml::CoreMLError.
  QString transcribe(std::span<const float> samples, const QString& language, const std::optional<QString>& context,
                     int64_t maxNewTokens) const;

  // One segment's prompt: the context piece only when given and not empty, the language
  // piece only when the language is not empty.
  qwen3::Prompt buildPrompt(int64_t audioTokens, const QString& language, const std::optional<QString>& context) const;

  Qwen3CoreMLModelSize modelSize() const { return size_; }

 private:
  QString transcribeSegment(std::span<const float> samples, const QString& language, const std::optional<QString>& context,
                            int64_t maxNewTokens) const;
  coreml::MultiArray encode(const ml::MelFeatures& features) const;

  Qwen3CoreMLModelSize size_;
  Qwen3AudioPreprocessor featureExtractor_{128};
  Qwen3NativeTokenizer tokenizer_;
  std::unique_ptr<Qwen3CoreMLEmbedTokens> embedTokens_;
  Qwen3CoreMLLocalLoader::Models models_;
  std::unique_ptr<Qwen3CoreMLDecoderRunner> runner_;
};

}  // namespace parlwise
