#pragma once
// The local synthesis of one model size: text tokenizer, talker and codec, loaded together.
// A synthesis wraps the text in the chat template, chooses speaker, language and instruction
// for the model's variant, generates the codes on a worker (optionally decoding chunks early)
// and decodes them. Main thread; the blocking parts run on workers.
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ml/qwen3/Qwen3NativeTokenizer.h"
#include "foundation/async/Cancellation.h"
#include "tts/records/TTSRecords.h"
#include "tts/qwen3/Qwen3TTSAudioTokenizer.h"
#include "tts/qwen3/Qwen3TTSConfig.h"
#include "tts/qwen3/Qwen3TTSLM.h"
#include "tts/qwen3/Qwen3TTSTokens.h"

namespace parlwise {

enum class Qwen3TTSVariant { customVoice, base, voiceDesign };
Qwen3TTSVariant qwen3TTSVariant(Qwen3TTSModelSize size);
QString variantLabel(Qwen3TTSVariant variant);

class Qwen3TTSPipeline {
 public:
  using Progress = std::function<void(const QString& message, double fraction)>;  // any thread
  using ChunkCallback = std::function<void(const std::vector<float>& samples, int sampleRate)>;  // worker thread

  struct Output {
    std::vector<float> samples;
    int sampleRate = 24000;
    std::map<QString, QString> notes;
  };

  struct StepLimit {
    int64_t limit, estimate;
    QString reason;
  };
  // min(chars × 4 + 128, 7500), lowered by the override (but at least 1).
  static StepLimit stepLimit(qsizetype characters, std::optional<int> maxFramesOverride);

  Qwen3TTSPipeline(Qwen3TTSModelSize modelSize, Qwen3TTSLMConfig lmConfig, Qwen3TTSTokenizerConfig tokenizerConfig,
                   std::shared_ptr<const Qwen3NativeTokenizer> textTokenizer, std::shared_ptr<Qwen3TTSLM> lm,
                   std::shared_ptr<Qwen3TTSAudioTokenizer> audioTokenizer, QString lmCacheDir, QString tokenizerCacheDir);

  // Makes sure the files are present (downloading what is missing), then loads the configuration,
  // tokenizer, talker and codec. Throws Qwen3TTSDownloadError and the components' errors.
  static QCoro::Task<std::shared_ptr<Qwen3TTSPipeline>> load(Qwen3TTSModelSize modelSize, Progress progress = {});
  // The same from folders already on disk (the loading half of `load`).
  static QCoro::Task<std::shared_ptr<Qwen3TTSPipeline>> loadFrom(Qwen3TTSModelSize modelSize, QString lmFolder,
                                                                 QString codecFolder, Progress progress = {});

  static Qwen3TTSLMConfig readLMConfig(const QString& folder, const Qwen3TTSLMConfig& fallback) {
    return readQwen3TTSLMConfig(folder, fallback);
  }
  static Qwen3TTSTokenizerConfig readTokenizerConfig(const QString& folder, const Qwen3TTSTokenizerConfig& fallback) {
    return readQwen3TTSTokenizerConfig(folder, fallback);
  }

  // Throws TTSError, CancellationError (when `cancel` is set during generation) and the
  // codec's and talker's errors.
  QCoro::Task<Output> synthesize(QString text, QString language, std::optional<QString> voice,
                                 std::optional<TTSRequest::ReferenceAudio> referenceAudio,
                                 std::optional<QString> extraInstruction, std::optional<int> maxFramesOverride = {},
                                 std::optional<int> streamChunkFrames = {}, ChunkCallback onChunk = {},
                                 CancellationToken cancel = {});

  std::vector<int32_t> chatPromptTokens(const QString& text) const;
  std::vector<int32_t> instructPromptTokens(const QString& instruction) const;

  Qwen3TTSModelSize modelSize() const { return modelSize_; }
  const Qwen3TTSLMConfig& lmConfig() const { return lmConfig_; }
  const Qwen3TTSTokenizerConfig& tokenizerConfig() const { return tokenizerConfig_; }
  const QString& lmCacheDir() const { return lmCacheDir_; }
  const QString& tokenizerCacheDir() const { return tokenizerCacheDir_; }
  Qwen3TTSLM& lm() const { return *lm_; }

 private:
  std::vector<int32_t> encode(const QString& text) const;

  Qwen3TTSModelSize modelSize_;
  Qwen3TTSLMConfig lmConfig_;
  Qwen3TTSTokenizerConfig tokenizerConfig_;
  std::shared_ptr<const Qwen3NativeTokenizer> textTokenizer_;
  std::shared_ptr<Qwen3TTSLM> lm_;
  std::shared_ptr<Qwen3TTSAudioTokenizer> audioTokenizer_;
  QString lmCacheDir_, tokenizerCacheDir_;
};

}  // namespace parlwise
