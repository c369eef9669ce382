#pragma once
// Saving the last synthesis on the user's request: a copy of the WAV, or the still-image MP4.
// Each asks for a destination with a save panel proposing "Parlwise-TTS-yyyyMMdd-HHmmss",
// writes the file, shows it in the file manager, logs and hands back a result; nothing throws.
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

#include "foundation/CodedError.h"
#include "readaloud/export/TTSVideoExporter.h"

namespace parlwise {

enum class TTSDownloadErrorCode { exportTooSmall, sameAsSource, writeFailed };

class TTSDownloadError : public CodedError<TTSDownloadErrorCode> {
 public:
  static TTSDownloadError exportTooSmall(long long bytes);
  static TTSDownloadError sameAsSource();
  static TTSDownloadError writeFailed(const QString& fileName, const QString& reason);

 private:
  TTSDownloadError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

// Success with the written file, success without one (the panel was cancelled), or failure.
struct TTSSaveResult {
  std::optional<QString> url;
  std::optional<QString> errorDescription;

  bool failed() const { return errorDescription.has_value(); }
  static TTSSaveResult success(std::optional<QString> url) { return {std::move(url), std::nullopt}; }
  static TTSSaveResult failure(QString description) { return {std::nullopt, std::move(description)}; }
};

struct TTSSavePanelRequest {
  QString nameFilter;    // e.g. "WAV audio (*.wav)"
  QString proposedName;  // file name only
  QString suffix;        // "wav" or "mp4"
};

class TTSDownloadHelpers {
 public:
  using DestinationChooser = std::function<std::optional<QString>(const TTSSavePanelRequest&)>;
  using FileRevealer = std::function<void(const QString& path)>;
  using VideoExporter = std::function<QCoro::Task<>(TTSVideoExporter::ExportInput)>;

  // The modal QFileDialog.
  static std::optional<QString> showSavePanel(const TTSSavePanelRequest& request);
  // "Parlwise-TTS-" + local "yyyyMMdd-HHmmss" + "." + suffix.
  static QString proposedFileName(const QDateTime& now, const QString& suffix);

  DestinationChooser chooseDestination = showSavePanel;
  FileRevealer reveal;  // empty: revealInFileManager
  VideoExporter exportVideo;  // empty: TTSVideoExporter::exportVideo
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

  // Modal; main thread.
  TTSSaveResult saveWAV(const QString& source) const;
  // Entered on the main thread; the helpers are copied, so the object may go away meanwhile.
  QCoro::Task<TTSSaveResult> exportMP4(const QString& wavURL, const QString& text) const;
  std::optional<QString> chooseMP4Destination() const;

  static constexpr long long kSmallestVideoBytes = 1000;
};

}  // namespace parlwise
