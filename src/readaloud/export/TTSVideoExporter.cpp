/*
 * Builds the export's error values and runs the export as a coroutine. The WAV's length is read on
 * a worker, the still picture is drawn on the entered thread, and the encoder runs on a worker,
 * writing a temporary file beside the destination that is renamed over it at the end. A shared
 * abort flag is set by a clock timer once the timeout passes, or when the coroutine's frame is
 * destroyed. It is checked after each await and handed to the writer with the timeout text. A
 * failure after the temporary path is chosen deletes the temporary file.
 */
#include "readaloud/export/TTSVideoExporter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>

#include "foundation/Log.h"
#include "foundation/async/Clock.h"
#include "foundation/async/Worker.h"
#include "readaloud/export/StillVideoWriter.h"

PARLWISE_DEFINE_LOG(lcVideoExporter, "TTS/VideoExporter")

namespace parlwise {

TTSVideoExportError TTSVideoExportError::compositionFailed(const QString& detail) {
  return {Code::compositionFailed, QStringLiteral("Composition failed: ") + detail};
}
TTSVideoExportError TTSVideoExportError::exportFailed(const QString& detail) {
  return {Code::exportFailed, QStringLiteral("Export failed: ") + detail};
}
TTSVideoExportError TTSVideoExportError::imageGenerationFailed() {
  return {Code::imageGenerationFailed, QStringLiteral("Failed to render thumbnail image")};
}
TTSVideoExportError TTSVideoExportError::missingAudioTrack() {
  return {Code::missingAudioTrack, QStringLiteral("Audio track missing in source WAV")};
}

namespace TTSVideoExporter {

namespace {

// Ends the pass when the deadline passes or the export is dropped, and stops the deadline.
struct Deadline {
  // Shared so the timer callback and the worker's copy of the job can still reach the flag; the
  // destructor also sets it, so a coroutine dropped mid-await signals abort.
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
  TimerHandle timer;
  // Runs when the coroutine returns, throws or is destroyed; cancelling afterwards keeps the timer
  // from firing for a finished export.
  ~Deadline() {
    abort->store(true);
    timer.cancel();
  }
};

// A random name in the destination's own directory, so concurrent exports don't collide and the
// final rename stays within one directory.
QString temporaryPathBeside(const QString& outputPath) {
  const QString name = QString::fromLatin1(kTemporaryPrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                       QStringLiteral(".mp4");
  return QFileInfo(outputPath).absoluteDir().filePath(name);
}

void moveIntoPlace(const QString& from, const QString& to) {
  std::error_code error;
  // std::filesystem::rename replaces an existing destination; the error_code overload reports
  // failure instead of throwing, so the temporary can be removed before the media error is thrown.
  std::filesystem::rename(QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString(), error);
  if (error) {
    QFile::remove(from);
    throw TTSMediaFileError(QStringLiteral("The file “%1” couldn't be replaced: %2")
                                .arg(QFileInfo(to).fileName(), QString::fromStdString(error.message())));
  }
}

}  // namespace

double audioDuration(const QString& path) { return still_video::mediaDuration(path); }

QCoro::Task<> exportVideo(ExportInput input, Options options) {
  Clock& clock = options.clock ? *options.clock : Clock::system();
  Deadline deadline;
  // The callback captures only the shared flag by value, never the Deadline itself.
  deadline.timer = clock.schedule(options.timeout, [abort = deadline.abort] { abort->store(true); });
  // With the default ten-minute timeout this reads "the export took longer than 600 s".
  const QString timeoutDetail =
      QStringLiteral("the export took longer than %1 s").arg(std::chrono::duration<double>(options.timeout).count());

  // Reading the duration blocks, so it runs off the entered thread; the path is copied into the
  // lambda.
  auto durationTask = runOnWorker([path = input.wavURL] { return audioDuration(path); });
  const double duration = co_await std::move(durationTask);
  // The duration read is not interrupted; a timeout during it is only noticed here, once it
  // returns.
  if (deadline.abort->load()) throw TTSVideoExportError::exportFailed(timeoutDetail);

  still_video::Job job;
  job.picture = renderThumbnail(input.text);
  if (job.picture.isNull()) throw TTSVideoExportError::imageGenerationFailed();
  job.wavPath = input.wavURL;
  job.outputPath = temporaryPathBeside(input.outputURL);
  // An unknown length (0) or a WAV under a second still yields a one-second video, e.g. 0.4 s
  // becomes 1.0 s.
  job.videoSeconds = std::max(duration, 1.0);  // the shortest video lasts one second
  job.abort = deadline.abort;
  job.abortDetail = timeoutDetail;

  // The MP4 is written beside its destination and renamed over it only once complete, so a
  // failed export leaves an earlier file there as it was.
  auto writeTask = runOnWorker([job] {
    // The job is captured by copy; on any exception the partly written temporary is deleted and
    // the exception rethrown to the awaiting coroutine.
    try {
      still_video::write(job);
    } catch (...) {
      QFile::remove(job.outputPath);
      throw;
    }
  });
  co_await std::move(writeTask);
  // Even if the writer returned normally, a set flag wins: the possibly incomplete temporary is
  // discarded and a timeout error thrown.
  if (deadline.abort->load()) {
    QFile::remove(job.outputPath);
    throw TTSVideoExportError::exportFailed(timeoutDetail);
  }
  // Only a write finished in time reaches the rename; if it fails, moveIntoPlace deletes the
  // temporary and throws TTSMediaFileError.
  moveIntoPlace(job.outputPath, input.outputURL);
  qCInfo(lcVideoExporter).noquote() << "[TTS/Video] exported:" << QFileInfo(input.outputURL).fileName();
}

}  // namespace TTSVideoExporter

}  // namespace parlwise
