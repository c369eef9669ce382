#include "asr/cohere/CohereModelFiles.h"

#include <QDir>

#include "asr/cohere/CohereWeights.h"
#include "foundation/Paths.h"
#include "models/ModelFiles.h"
#include "models/ParallelHubDownloader.h"

namespace parlwise {

QString cohereCacheRoot() {
  const QString configured = qEnvironmentVariable("COHERE_CACHE_DIR");
  if (!configured.trimmed().isEmpty()) return configured;
  return QDir(paths::caches()).filePath(QStringLiteral("cohere-transcribe"));
}

QString cohereModelDirectory(const QString& repoID) {
  const QDir root(cohereCacheRoot());
  const QString preferred = root.filePath(sanitizedRepoFolderName(repoID));
  if (directoryContainsFile(QStringLiteral("safetensors"), preferred)) return preferred;
  const QString hub = root.filePath(QStringLiteral("models/") + repoID);
  if (!QDir().mkpath(hub))
    throw CohereDownloadError::failedToDownload(repoID + QStringLiteral(": could not create ") + hub);
  return hub;
}

QStringList cohereFilePatterns() {
  return {QStringLiteral("config.json"),          QStringLiteral("*.safetensors"),
          QStringLiteral("model.safetensors.index.json"), QStringLiteral("tokenizer.json"),
          QStringLiteral("tokenizer.model"),      QStringLiteral("tokenizer_config.json"),
          QStringLiteral("special_tokens_map.json"), QStringLiteral("preprocessor_config.json"),
          QStringLiteral("generation_config.json")};
}

QCoro::Task<> fetchCohereRepository(QString repoID, QString folder, std::function<void(double)> progress) {
  ParallelHubDownloader::ProgressHandler report = [progress](double fraction, std::optional<double>) {
    if (progress) progress(fraction);
  };
  std::optional<QString> failure;
  try {
    // Named, not a temporary: g++ 12 destroys a temporary inside co_await twice.
    auto downloading = ParallelHubDownloader::download(repoID, QStringLiteral("main"), cohereFilePatterns(), std::nullopt,
                                                       folder, std::move(report));
    co_await std::move(downloading);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (failure) throw CohereDownloadError::failedToDownload(repoID + QStringLiteral(": ") + *failure);
}

}  // namespace parlwise
