/*
 * Saves the spoken text either as a copy of its WAV or as an MP4 video, after asking the user for
 * a destination in a save dialog. saveWAV copies the WAV into place through a temporary file.
 * exportMP4 hands the text and the WAV to the video exporter, then checks the written file's size
 * and reveals it. A cancelled dialog counts as success with no path, and errors become a failure
 * result carrying their text. The reveal and exportVideo members, when set, replace the
 * file-manager reveal and TTSVideoExporter.
 */
#include "readaloud/export/TTSDownloadHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "foundation/Log.h"
#include "readaloud/export/FileReveal.h"

PARLWISE_DEFINE_LOG(lcDownloads, "TTS/Downloads")

namespace parlwise {

TTSDownloadError TTSDownloadError::exportTooSmall(long long bytes) {
  return {Code::exportTooSmall,
          QStringLiteral("Video file looks too small (%1 bytes). Export may have failed silently.").arg(bytes)};
}
TTSDownloadError TTSDownloadError::sameAsSource() {
  return {Code::sameAsSource, QStringLiteral("The speech can't be saved over its own file. Choose another name.")};
}
TTSDownloadError TTSDownloadError::writeFailed(const QString& fileName, const QString& reason) {
  return {Code::writeFailed, QStringLiteral("“%1” couldn't be saved: %2").arg(fileName, reason)};
}

namespace {

// Absolute paths match even for files not created yet. Canonical paths, which resolve symlinks,
// are compared only when both files exist, because a missing file's canonical path is empty and
// two empty paths would match.
bool isSameFile(const QString& a, const QString& b) {
  const QFileInfo first(a), second(b);
  if (first.absoluteFilePath() == second.absoluteFilePath()) return true;
  return first.exists() && second.exists() && first.canonicalFilePath() == second.canonicalFilePath();
}

// Written beside the destination and renamed over it once complete: a failed copy leaves an
// earlier file there untouched.
void copyIntoPlace(const QString& source, const QString& destination) {
  const QString name = QFileInfo(destination).fileName();
  QFile input(source);
  if (!input.open(QIODevice::ReadOnly)) throw TTSDownloadError::writeFailed(name, input.errorString());
  QSaveFile output(destination);
  // When no temporary file can be created, the save fails here rather than writing straight into
  // the destination.
  output.setDirectWriteFallback(false);
  if (!output.open(QIODevice::WriteOnly)) throw TTSDownloadError::writeFailed(name, output.errorString());
  while (!input.atEnd()) {
    const QByteArray chunk = input.read(1 << 20);
    if (chunk.isEmpty() && input.error() != QFileDevice::NoError) {
      throw TTSDownloadError::writeFailed(name, input.errorString());
    }
    if (output.write(chunk) != chunk.size()) throw TTSDownloadError::writeFailed(name, output.errorString());
  }
  // Any throw before this point leaves the QSaveFile uncommitted, and its destructor discards the
  // temporary file.
  if (!output.commit()) throw TTSDownloadError::writeFailed(name, output.errorString());
}

// Every error of ours carries its user-readable description as what().
QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }

// Helpers and strings are taken by value, so the coroutine keeps its own copies across the
// suspension; the caller's objects may be gone before the export finishes.
QCoro::Task<TTSSaveResult> runExportMP4(TTSDownloadHelpers helpers, QString wavURL, QString text) {
  const std::optional<QString> destination = helpers.chooseMP4Destination();
  // A cancelled dialog is not an error: it gives success without a path.
  if (!destination) co_return TTSSaveResult::success(std::nullopt);
  try {
    // Checked before exporting, so the video never overwrites the source WAV.
    if (isSameFile(*destination, wavURL)) throw TTSDownloadError::sameAsSource();
    TTSVideoExporter::ExportInput input{text, wavURL, *destination};
    auto exporting = helpers.exportVideo ? helpers.exportVideo(std::move(input))
                                         : TTSVideoExporter::exportVideo(std::move(input));
    // Suspends until the export finishes; an exception thrown by the export is rethrown here and
    // reaches the catch below.
    co_await std::move(exporting);
    const QFileInfo written(*destination);
    if (!written.exists()) {
      throw TTSDownloadError::writeFailed(written.fileName(), QStringLiteral("the file is missing"));
    }
    const long long size = written.size();
    qCInfo(lcDownloads).noquote() << QStringLiteral("MP4 saved: path=%1 size=%2 bytes").arg(*destination).arg(size);
    // A file smaller than kSmallestVideoBytes is reported as a failure even though it exists, and
    // it is not revealed.
    if (size < TTSDownloadHelpers::kSmallestVideoBytes) {
      co_return TTSSaveResult::failure(TTSDownloadError::exportTooSmall(size).description());
    }
    if (helpers.reveal) {
      helpers.reveal(*destination);
    } else {
      revealInFileManager(*destination);
    }
    co_return TTSSaveResult::success(*destination);
  } catch (const std::exception& error) {
    const QString description = describe(error);
    qCCritical(lcDownloads).noquote() << "MP4 export failed:" << description;
    co_return TTSSaveResult::failure(description);
  }
}

}  // namespace

std::optional<QString> TTSDownloadHelpers::showSavePanel(const TTSSavePanelRequest& request) {
  QFileDialog dialog;
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(request.nameFilter);
  dialog.setDefaultSuffix(request.suffix);
  dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
  dialog.selectFile(request.proposedName);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  // An accepted dialog with no file name, or an empty one, counts as cancelled.
  if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
  return chosen.first();
}

// The local time, formatted as yyyyMMdd-HHmmss, sits between the fixed prefix and the suffix.
QString TTSDownloadHelpers::proposedFileName(const QDateTime& now, const QString& suffix) {
  return QStringLiteral("Parlwise-TTS-") + now.toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
         QLatin1Char('.') + suffix;
}

TTSSaveResult TTSDownloadHelpers::saveWAV(const QString& source) const {
  const std::optional<QString> destination =
      chooseDestination({QStringLiteral("WAV audio (*.wav)"), proposedFileName(now(), QStringLiteral("wav")),
                         QStringLiteral("wav")});
  if (!destination || destination->isEmpty()) return TTSSaveResult::success(std::nullopt);
  try {
    if (isSameFile(*destination, source)) throw TTSDownloadError::sameAsSource();
    copyIntoPlace(source, *destination);
  } catch (const TTSDownloadError& error) {
    qCCritical(lcDownloads).noquote() << "WAV save failed:" << error.description();
    return TTSSaveResult::failure(error.description());
  }
  if (reveal) {
    reveal(*destination);
  } else {
    revealInFileManager(*destination);
  }
  qCInfo(lcDownloads).noquote() << "WAV saved:" << *destination;
  return TTSSaveResult::success(*destination);
}

std::optional<QString> TTSDownloadHelpers::chooseMP4Destination() const {
  std::optional<QString> chosen =
      chooseDestination({QStringLiteral("MPEG-4 movie (*.mp4)"), proposedFileName(now(), QStringLiteral("mp4")),
                         QStringLiteral("mp4")});
  // An empty path is treated like a cancelled dialog.
  if (chosen && chosen->isEmpty()) return std::nullopt;
  return chosen;
}

QCoro::Task<TTSSaveResult> TTSDownloadHelpers::exportMP4(const QString& wavURL, const QString& text) const {
  // The coroutine gets a copy of this object, so the task does not depend on this object's
  // lifetime.
  return runExportMP4(*this, wavURL, text);
}

}  // namespace parlwise
