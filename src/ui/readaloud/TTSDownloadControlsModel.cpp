/*
 * Holds the last synthesis' WAV, length, character count and text, and republishes them only when
 * they differ. It runs the two saves through the injected helpers. The WAV save is synchronous;
 * the MP4 export runs as a detached coroutine guarded by the exporting flag.
 */
#include "ui/readaloud/TTSDownloadControlsModel.h"

#include <QPointer>

#include "ui/readaloud/TTSSectionsPresentation.h"

namespace parlwise::ui {

TTSDownloadControlsModel::TTSDownloadControlsModel(TTSDownloadHelpers helpers, QObject* parent)
    : QObject(parent), helpers_(std::move(helpers)) {}

void TTSDownloadControlsModel::setValues(const QString& wavURL, double durationSeconds,
                                         std::optional<int> charCount, const QString& textSnapshot) {
  // Exact comparison of all four values, so a caller re-sending identical values emits no changed
  // signal.
  if (wavURL == wavURL_ && durationSeconds == durationSeconds_ && charCount == charCount_ &&
      textSnapshot == textSnapshot_) {
    return;
  }
  wavURL_ = wavURL;
  durationSeconds_ = durationSeconds;
  charCount_ = charCount;
  textSnapshot_ = textSnapshot;
  emit changed();
}

QString TTSDownloadControlsModel::durationText() const { return durationLine(durationSeconds_, charCount_); }

// Synchronous; with no WAV it does nothing, and only a failed result reaches the page through
// errorOccurred.
void TTSDownloadControlsModel::saveWAV() {
  if (wavURL_.isEmpty()) return;
  const TTSSaveResult result = helpers_.saveWAV(wavURL_);
  if (result.failed()) emit errorOccurred(*result.errorDescription);
}

void TTSDownloadControlsModel::exportMP4() {
  // The flag blocks a second export until the first finishes.
  if (wavURL_.isEmpty() || isExportingVideo_) return;
  setExportingVideo(true);
  // Everything the coroutine needs is passed as a parameter rather than captured, because a
  // coroutine lambda's captures live in the lambda object, which is gone once exportMP4 returns;
  // parameters are copied into the coroutine frame.
  auto run = [](QPointer<TTSDownloadControlsModel> self, TTSDownloadHelpers helpers, QString wavURL,
                QString text) -> QCoro::Task<> {
    auto exporting = helpers.exportMP4(wavURL, text);
    const TTSSaveResult result = co_await std::move(exporting);
    if (!self) co_return;  // the page went away; the file is written all the same
    if (result.failed()) emit self->errorOccurred(*result.errorDescription);
    self->setExportingVideo(false);
  };
  // Not awaited: exportMP4 returns while the export continues, and the flag is cleared when the
  // task completes.
  run(this, helpers_, wavURL_, textSnapshot_);
}

void TTSDownloadControlsModel::setExportingVideo(bool value) {
  // No signal when the value is unchanged.
  if (isExportingVideo_ == value) return;
  isExportingVideo_ = value;
  emit isExportingVideoChanged();
}

}  // namespace parlwise::ui
