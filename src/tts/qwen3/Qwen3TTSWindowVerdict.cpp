/*
 * Caches the outcome of the shorter-window decode check as a small JSON file inside the compiled
 * decoder folder. write stores the check number, a fingerprint of the folder's other files and the
 * verdict; read recomputes the fingerprint and returns a verdict only when the check number and
 * fingerprint match and the text is "agree" or "differ".
 */
#include "tts/qwen3/Qwen3TTSWindowVerdict.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>

namespace parlwise {

namespace {

// Raised whenever the check or the shorter windows it vouches for change meaning.
constexpr int kCheck = 1;
constexpr qint64 kLargestFile = 64 * 1024;

// Every file of the folder but the verdict: its path inside, size and time.
QString folderIdentity(const QString& folder) {
  QStringList lines;
  const QDir root(folder);
  // Subfolders and hidden files count too, so a change anywhere below the folder alters the
  // fingerprint.
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo file(it.next());
    const QString path = root.relativeFilePath(file.filePath());
    // The verdict file is left out; otherwise writing it would change the fingerprint it stores.
    if (path == QLatin1String(Qwen3TTSWindowVerdicts::kFileName)) continue;
    lines << QStringLiteral("%1\t%2\t%3").arg(path).arg(file.size()).arg(file.lastModified().toMSecsSinceEpoch());
  }
  // Sorting makes the fingerprint independent of the order the iterator visits files.
  lines.sort();
  return lines.join(QLatin1Char('\n'));
}

QString verdictPath(const QString& compiledDecoder) {
  return compiledDecoder + QLatin1Char('/') + QLatin1String(Qwen3TTSWindowVerdicts::kFileName);
}

}  // namespace

std::optional<Qwen3TTSWindowVerdict> Qwen3TTSWindowVerdicts::read(const QString& compiledDecoder) {
  QFile file(verdictPath(compiledDecoder));
  if (!QFileInfo(file).isFile() || file.size() > kLargestFile || !file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Malformed JSON yields an empty object, whose "check" reads as 0 rather than kCheck, so it
  // comes back as no verdict.
  const QJsonObject saved = QJsonDocument::fromJson(file.read(kLargestFile)).object();
  if (saved.value(QStringLiteral("check")).toInt() != kCheck) return std::nullopt;
  if (saved.value(QStringLiteral("files")).toString() != folderIdentity(compiledDecoder)) return std::nullopt;
  const QString verdict = saved.value(QStringLiteral("verdict")).toString();
  if (verdict == QLatin1String("agree")) return Qwen3TTSWindowVerdict::agree;
  if (verdict == QLatin1String("differ")) return Qwen3TTSWindowVerdict::differ;
  return std::nullopt;
}

bool Qwen3TTSWindowVerdicts::write(const QString& compiledDecoder, Qwen3TTSWindowVerdict verdict) {
  const QJsonObject saved{{QStringLiteral("check"), kCheck},
                          {QStringLiteral("files"), folderIdentity(compiledDecoder)},
                          {QStringLiteral("verdict"), verdict == Qwen3TTSWindowVerdict::agree ? QStringLiteral("agree") : QStringLiteral("differ")}};
  // QSaveFile writes a temporary file that commit renames into place, so readers never see a
  // partial verdict.
  QSaveFile file(verdictPath(compiledDecoder));
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(QJsonDocument(saved).toJson(QJsonDocument::Compact));
  return file.commit();
}

}  // namespace parlwise
