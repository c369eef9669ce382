#pragma once
// Turns a synthesized WAV into an MP4 for sharing: one still 1920 × 1080 picture of the spoken
// text (H.264) with the speech as sound (AAC). Stateless; entered on the main thread, where the
// picture is drawn; the encoding runs on a worker and is awaited.
#include <QCoro/QCoroTask>
#include <QImage>
#include <QString>
#include <chrono>

#include "foundation/CodedError.h"

namespace parlwise {

class Clock;

enum class TTSVideoExportErrorCode { compositionFailed, exportFailed, imageGenerationFailed, missingAudioTrack };

class TTSVideoExportError : public CodedError<TTSVideoExportErrorCode> {
 public:
  static TTSVideoExportError compositionFailed(const QString& detail);
  static TTSVideoExportError exportFailed(const QString& detail);
  static TTSVideoExportError imageGenerationFailed();
  static TTSVideoExportError missingAudioTrack();

 private:
  TTSVideoExportError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

// A media file that cannot be opened or read (the WAV given to the exporter).
class TTSMediaFileError : public std::exception {
 public:
  explicit TTSMediaFileError(QString description)
      : description_(std::move(description)), what_(description_.toStdString()) {}
  QString description() const { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString description_;
  std::string what_;
};

namespace TTSVideoExporter {

struct ExportInput {
  QString text;        // what was spoken; the picture shows its caption
  QString wavURL;      // path of the speech WAV
  QString outputURL;   // path of the MP4; an existing file there is replaced on success
};

struct Options {
  Clock* clock = nullptr;  // nullptr: the system clock
  // The whole export gives up after this long instead of waiting on a stuck writer.
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
};

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kTimeScale = 30;          // video frames per second
constexpr int kCaptionLimit = 140;      // user-perceived characters before "…"
inline constexpr const char* kIconResource = ":/icons/parlwise.svg";
inline constexpr const char* kTemporaryPrefix = "tts-still-";

// The whole export. Throws TTSVideoExportError, TTSMediaFileError or CancellationError.
QCoro::Task<> exportVideo(ExportInput input, Options options = {});

// Seconds of the media file; 0 when the length is unknown. Blocking: call on a worker.
// Throws TTSMediaFileError.
double audioDuration(const QString& path);

// The still picture; 32-bit premultiplied ARGB (BGRA in memory). Main thread.
QImage renderThumbnail(const QString& text);

// The text the picture shows: trimmed, at most 140 graphemes, then "…".
QString caption(const QString& text);

}  // namespace TTSVideoExporter

}  // namespace parlwise
