#pragma once
// The FFmpeg side of the video export: one pass that encodes the still picture (H.264) and the
// WAV's audio (AAC) into an MP4 file. Blocking; runs on a worker.
#include <QImage>
#include <QString>
#include <atomic>
#include <memory>

namespace parlwise::still_video {

struct Job {
  QImage picture;              // 1920 × 1080
  QString wavPath;
  QString outputPath;          // written as is; the caller renames it into place
  double videoSeconds = 1;     // how long the picture lasts
  // Set from another thread to end the pass early; every read, write and encode checks it.
  std::shared_ptr<std::atomic<bool>> abort;
  QString abortDetail;         // the export failure's detail when the pass was ended early
};

// Throws TTSVideoExportError or TTSMediaFileError.
void write(const Job& job);

// Seconds of the file's media; 0 when unknown. Throws TTSMediaFileError.
double mediaDuration(const QString& path);

}  // namespace parlwise::still_video
