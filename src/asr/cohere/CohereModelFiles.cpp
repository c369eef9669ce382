/*
 * Resolves the Cohere cache root and model folder through the shared model-file helpers, and wraps
 * the parallel hub download of the Cohere file patterns so that any failure surfaces as a
 * CohereDownloadError naming the repository.
 */
#include "asr/cohere/CohereModelFiles.h"

#include <QDir>

#include "asr/cohere/CohereWeights.h"
#include "models/ModelFiles.h"
#include "models/ParallelHubDownloader.h"

namespace parlwise {

QString cohereCacheRoot() { return modelCacheRoot("COHERE_CACHE_DIR", QStringLiteral("cohere-transcribe")); }

QString cohereModelDirectory(const QString& repoID) {
  const QString root = cohereCacheRoot();
  // An empty optional is the only failure here, and the message names the folder that
  // hubRepoFolder gives for the same root and id.
  if (auto folder = localRepoFolder(root, repoID, containsSafetensors)) return *folder;
  throw CohereDownloadError::failedToDownload(repoID + QStringLiteral(": could not create ") + hubRepoFolder(root, repoID));
}

QStringList cohereFilePatterns() {
  return {QStringLiteral("config.json"),          QStringLiteral("*.safetensors"),
          QStringLiteral("model.safetensors.index.json"), QStringLiteral("tokenizer.json"),
          QStringLiteral("tokenizer.model"),      QStringLiteral("tokenizer_config.json"),
          QStringLiteral("special_tokens_map.json"), QStringLiteral("preprocessor_config.json"),
          QStringLiteral("generation_config.json")};
}

QCoro::Task<> fetchCohereRepository(QString repoID, QString folder, ParallelHubDownloader::ProgressHandler progress,
                                    CancellationToken cancel) {
  // The cause is kept as text and thrown after the try block, so the caller only ever sees
  // failedToDownload, never the downloader's own exception type.
  std::optional<QString> failure;
  try {
    // Named, not a temporary: g++ 12 destroys a temporary inside co_await twice.
    auto downloading = ParallelHubDownloader::download(repoID, QStringLiteral("main"), cohereFilePatterns(), std::nullopt,
                                                       folder, std::move(progress), std::move(cancel));
    co_await std::move(downloading);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // For example, a cause "timeout" for repository R becomes "R: timeout".
  if (failure) throw CohereDownloadError::failedToDownload(repoID + QStringLiteral(": ") + *failure);
}

}  // namespace parlwise
