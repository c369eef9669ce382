#pragma once
// The Qwen3-ASR recogniser on the ggml tensor layer: downloads a checkpoint when the cache
// lacks complete weights, reads it in place, and turns 16 kHz mono samples into text through
// the log-mel front end, the audio encoder, the text decoder and the tokenizer.
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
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
  static QCoro::Task<> downloadModel(QString repoID, Progress progress);

  // Removes the repository's folder (the flat one when it holds complete weights, else the hub
  // one). Nothing happens when the folder cannot be resolved; a removal failure throws.
  static void deleteCache(const QString& repoID);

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
