#pragma once
// The Qwen3-ASR recogniser on the ggml tensor layer: downloads a checkpoint when the cache
// lacks complete weights, reads it in place, and turns 16 kHz mono samples into text through
// the log-mel front end, the audio encoder, the text decoder and the tokenizer.
#include <QCoro/QCoroTask>
#include <QString>

#include "foundation/async/Cancellation.h"
#include "models/ParallelHubDownloader.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <vector>

namespace parlwise {

class Qwen3ASRPipeline {
 public:
  // A step text ("Preparing...", "Downloading weights...", ...) and the fraction done, 0 to 1.
  using Progress = std::function<void(QString message, double fraction)>;

  // Resolves the model folder, downloads the checkpoint when its weights are incomplete, and
  // reads config, tokenizer and weights on a worker thread. Must be awaited on the main
  // thread; progress is called there. Throws Qwen3DownloadError, Qwen3ModelError or the
  // tokenizer's error.
  static QCoro::Task<std::shared_ptr<Qwen3ASRPipeline>> load(QString repoID, Progress progress = {});

  // Downloads a repository's checkpoint files without loading them. Must be awaited on the
  // main thread. Throws Qwen3DownloadError (failedToDownload) on a download failure.
  static QCoro::Task<> downloadModel(QString repoID, ParallelHubDownloader::ProgressHandler progress,
                                     CancellationToken cancel = {});

  // Removes the repository's folder (the flat one when it holds complete weights, else the hub
  // one). Nothing happens when the folder cannot be resolved; a removal failure throws.
  static void deleteCache(const QString& repoID);

  // Reads a checkpoint folder synchronously, on the calling thread (workers, tools, tests).
  static std::shared_ptr<Qwen3ASRPipeline> loadFromFolder(const std::filesystem::path& folder, const QString& repoID,
                                                          const Progress& progress = {});

  // What one transcription computed, for measuring and for comparing with a reference.
  struct Trace {
    std::optional<int> forcedSteps;    // decode exactly this many tokens, stop tokens ignored
    bool keepLogits = false;           // every step's logits (vocabulary floats each)
    int64_t melFrames = 0;
    std::vector<float> mel;            // [nMels, frames]
    int64_t audioTokens = 0;
    std::vector<float> audioEmbeddings;  // [tokens, hidden]
    std::vector<int32_t> promptIds;
    std::vector<int32_t> generatedIds;
    std::vector<std::vector<float>> logits;
    std::string decoded;
    double melMs = 0, encoderMs = 0, prefillMs = 0, decodeMs = 0;
    int decodeSteps = 0;
  };
  QString transcribe(const std::vector<float>& samples, const QString& language, const QString& context,
                     Trace& trace) const;

  bool isFloat() const;
  int64_t bits() const;
  // Bytes of decoder weights one generated token reads (every layer plus the tied output).
  size_t decodeWeightBytes() const;
  // Multiply-adds x 2 of the audio encoder for `frames` feature frames.
  double encoderFlops(int64_t frames) const;
  // The same of the prompt prefill over `tokens` prompt tokens (causal attention, the last token's logits).
  double prefillFlops(int64_t tokens) const;

  // Synchronous and thread-compatible (one call at a time per pipeline); meant for a worker.
  QString transcribe(const std::vector<float>& samples, const QString& language, const QString& context = {}) const;

  // The generated token ids of the last transcribe(), end-of-turn included when it stopped on it.
  std::vector<int32_t> lastTokens() const;

  ~Qwen3ASRPipeline();
  Qwen3ASRPipeline(const Qwen3ASRPipeline&) = delete;
  Qwen3ASRPipeline& operator=(const Qwen3ASRPipeline&) = delete;

  struct Impl;

 private:
  explicit Qwen3ASRPipeline(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlwise
