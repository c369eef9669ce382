#include "asr/cohere/CohereModelInfo.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <chrono>

#include "foundation/async/Clock.h"

namespace parlwise {

const QList<CohereModelInfo>& cohereAvailableModels() {
  static const QList<CohereModelInfo> models = {
      {"orvelund/cohere-transcribe-03-2026-mlx-fp16", "Cohere Transcribe"},
  };
  return models;
}

QString sanitizedRepoFolderName(const QString& repoID) {
  QString out;
  for (const char32_t c : repoID.toUcs4()) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out += kept ? QChar(char16_t(c)) : QChar('_');
  }
  qsizetype begin = 0, end = out.size();
  while (begin < end && (out[begin] == '.' || out[begin] == '_')) ++begin;
  while (end > begin && (out[end - 1] == '.' || out[end - 1] == '_')) --end;
  out = out.mid(begin, end - begin);
  return out.isEmpty() ? QStringLiteral("model") : out;
}

namespace {

// Folder listings shared by the model-file checks, each kept for one second.
class DirectoryScanCache {
 public:
  QStringList entries(const QString& folder) {
    const auto now = Clock::system().now();
    QMutexLocker lock(&mutex_);
    auto it = cache_.find(folder);
    if (it != cache_.end() && now - it->readAt < std::chrono::seconds(1)) return it->names;
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    cache_.insert(folder, {names, now});
    return names;
  }

 private:
  struct Entry {
    QStringList names;
    Clock::TimePoint readAt;
  };
  QMutex mutex_;
  QHash<QString, Entry> cache_;
};

DirectoryScanCache& scanCache() {
  static DirectoryScanCache cache;
  return cache;
}

}  // namespace

bool directoryContainsFile(const QString& extension, const QString& folder) {
  for (const QString& name : scanCache().entries(folder)) {
    const qsizetype dot = name.lastIndexOf('.');
    if (dot > 0 && name.mid(dot + 1) == extension) return true;
  }
  return false;
}

}  // namespace parlwise
