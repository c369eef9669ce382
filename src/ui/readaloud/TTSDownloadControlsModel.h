#pragma once
// The "Last synthesis" section: the length of the last speech and its WAV and MP4 saves. Its
// owner sets the WAV, length and text; failures go out through errorOccurred. Main thread.
#include <QObject>
#include <QString>
#include <optional>
#include <qqmlintegration.h>

#include "readaloud/export/TTSDownloadHelpers.h"

namespace parlwise::ui {

class TTSDownloadControlsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by its section")
  Q_PROPERTY(bool visible READ isVisible NOTIFY changed)
  Q_PROPERTY(QString durationText READ durationText NOTIFY changed)
  Q_PROPERTY(bool isExportingVideo READ isExportingVideo NOTIFY isExportingVideoChanged)

 public:
  explicit TTSDownloadControlsModel(TTSDownloadHelpers helpers = {}, QObject* parent = nullptr);

  // Empty `wavURL`: the section shows nothing.
  void setValues(const QString& wavURL, double durationSeconds, std::optional<int> charCount,
                 const QString& textSnapshot);

  bool isVisible() const { return !wavURL_.isEmpty(); }
  QString durationText() const;
  bool isExportingVideo() const { return isExportingVideo_; }

  Q_INVOKABLE void saveWAV();
  Q_INVOKABLE void exportMP4();

 signals:
  void changed();
  void isExportingVideoChanged();
  void errorOccurred(const QString& description);

 private:
  void setExportingVideo(bool value);

  TTSDownloadHelpers helpers_;
  QString wavURL_;
  double durationSeconds_ = 0;
  std::optional<int> charCount_;
  QString textSnapshot_;
  bool isExportingVideo_ = false;
};

}  // namespace parlwise::ui
