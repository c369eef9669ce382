/*
 * Keeps, per model folder, a JSON manifest of the form {"files": {relative path: expected size}}
 * that decides whether downloaded files are complete, and names and clears the hidden part files
 * that downloads write into. record merges new entries and forget drops some; both rewrite the
 * manifest through an atomic write, and an empty set deletes the manifest instead.
 */
#include "foundation/DownloadManifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "foundation/AtomicFile.h"

namespace parlwise::download_manifest {
namespace {

// Larger than any listing of a model's files could make it.
constexpr qint64 kMaxManifestBytes = 4 * 1024 * 1024;

QString manifestPath(const QString& folder) { return QDir(folder).filePath(QLatin1String(kFileName)); }

void write(const QString& folder, const Files& files) {
  if (files.isEmpty()) {
    QFile::remove(manifestPath(folder));
    return;
  }
  QJsonObject entries;
  for (auto it = files.begin(); it != files.end(); ++it) entries.insert(it.key(), double(it.value()));
  // Sizes are stored as JSON numbers; the file gets read-write for its owner and read for group
  // and others.
  writeFileAtomically(manifestPath(folder), QJsonDocument(QJsonObject{{"files", entries}}).toJson(QJsonDocument::Compact),
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

bool isPartFileName(const QString& name, const QString& ofFile) {
  static const QRegularExpression shape(QStringLiteral("^\\.(.+)\\.[0-9a-f]+\\.incomplete$"));
  const auto match = shape.match(name);
  // The capture must equal the whole file name: ".model.bin.ff.incomplete" matches "model.bin",
  // but ".model.bin.old.ff.incomplete" captures "model.bin.old" and does not.
  return match.hasMatch() && match.captured(1) == ofFile;
}

}  // namespace

std::optional<Files> read(const QString& folder) {
  QFile file(manifestPath(folder));
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxManifestBytes) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  const QJsonValue entries = document.object().value(QStringLiteral("files"));
  if (!entries.isObject()) return std::nullopt;
  const QJsonObject object = entries.toObject();
  Files files;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // One bad entry, whether it is not a number, is negative or has an unsafe path, rejects the
    // whole manifest rather than just that entry.
    if (!it.value().isDouble() || it.value().toDouble() < 0 || !isSafeRelativePath(it.key())) return std::nullopt;
    files.insert(it.key(), it.value().toInteger());
  }
  return files;
}

bool filesWhole(const QString& folder, const Files& files) {
  const QDir dir(folder);
  for (auto it = files.begin(); it != files.end(); ++it) {
    const QFileInfo info(dir.filePath(it.key()));
    // Every listed file must exist with exactly the recorded size; an empty set counts as whole.
    if (!info.isFile() || info.size() != it.value()) return false;
  }
  return true;
}

void record(const QString& folder, const Files& files) {
  // An unreadable manifest counts as empty, so it is rewritten from `files` alone.
  Files merged = read(folder).value_or(Files());
  merged.insert(files);
  write(folder, merged);
}

void forget(const QString& folder, const QStringList& paths) {
  const auto current = read(folder);
  if (!current) {
    QFile::remove(manifestPath(folder));
    return;
  }
  Files kept = *current;
  for (const QString& path : paths) kept.remove(path);
  // Rewrites only when something was removed; removing every entry deletes the file through write.
  if (kept.size() != current->size()) write(folder, kept);
}

bool isSafeRelativePath(const QString& path) {
  if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))) return false;
  // Empty, "." and ".." segments are rejected, so "a//b" and "a/../b" both fail.
  for (const QString& segment : path.split(QLatin1Char('/')))
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
  return true;
}

QString partFilePath(const QString& destinationFile, uint32_t random) {
  const QFileInfo info(destinationFile);
  // The random number is written in hex, so "/m/model.bin" with 255 gives
  // "/m/.model.bin.ff.incomplete".
  return info.absolutePath() + "/." + info.fileName() + "." + QString::number(random, 16) + ".incomplete";
}

void removePartFiles(const QString& destinationFile) {
  const QFileInfo info(destinationFile);
  const QDir dir(info.absolutePath());
  for (const QString& name : dir.entryList({QStringLiteral(".*.incomplete")}, QDir::Files | QDir::Hidden))
    if (isPartFileName(name, info.fileName())) QFile::remove(dir.filePath(name));
}

}  // namespace parlwise::download_manifest
