#pragma once
// The Read Aloud page's working content: text, voice, the local model's row, playback, saves and
// the error line, all over the one shared read-aloud service and playback. Every value is
// derived afresh whenever the service, its engine, its download or the playback changes.
// Main thread.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <qqmlintegration.h>


#include "readaloud/export/TTSDownloadHelpers.h"
#include "readaloud/service/TTSReadAloudService.h"
#include "ui/readaloud/CloudAPIKeyModel.h"

namespace parlwise {
class TTSPlayback;
class UserDefaultsStore;
}  // namespace parlwise

namespace parlwise::ui {

class TTSDownloadControlsModel;

class TTSQwen3LocalSectionModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY changed)
  Q_PROPERTY(QString charCountText READ charCountText NOTIFY changed)
  Q_PROPERTY(QStringList voiceLabels READ voiceLabels CONSTANT)
  Q_PROPERTY(int selectedVoice READ selectedVoice WRITE setSelectedVoice NOTIFY changed)
  Q_PROPERTY(QString engineFailureMessage READ engineFailureMessage NOTIFY changed)
  Q_PROPERTY(QVariantMap modelRow READ modelRow NOTIFY changed)
  Q_PROPERTY(bool modelRowEnabled READ modelRowEnabled NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(QVariantMap playbackControls READ playbackControls NOTIFY changed)
  Q_PROPERTY(QStringList speedLabels READ speedLabels CONSTANT)
  Q_PROPERTY(int speedIndex READ speedIndex WRITE setSpeedIndex NOTIFY changed)
  Q_PROPERTY(QObject* downloads READ downloads CONSTANT)
  Q_PROPERTY(CloudAPIKeyModel* cloudAPIKey READ cloudAPIKey CONSTANT)

 public:
  static constexpr Qwen3TTSModelSize kModelSize = Qwen3TTSModelSize::large;
  static constexpr const char* kLastTextKey = "ttsTabLastText";
  static constexpr const char* kModelSizeKey = "ttsTabQwen3ModelSize";

  TTSQwen3LocalSectionModel(TTSReadAloudService& service, TTSPlayback& playback, UserDefaultsStore& defaults,
                            TTSDownloadHelpers helpers = {}, QObject* parent = nullptr);
  ~TTSQwen3LocalSectionModel() override;

  QString inputText() const { return inputText_; }
  void setInputText(const QString& text);
  QString charCountText() const;
  QStringList voiceLabels() const;
  int selectedVoice() const { return selectedVoice_; }
  void setSelectedVoice(int index);
  QString engineFailureMessage() const;
  QVariantMap modelRow() const;
  bool modelRowEnabled() const { return !isSynthesizing(); }
  QString errorMessage() const { return errorMessage_.value_or(QString()); }
  QVariantMap playbackControls() const;
  QStringList speedLabels() const;
  int speedIndex() const;
  void setSpeedIndex(int index);
  QObject* downloads() const;
  CloudAPIKeyModel* cloudAPIKey() const { return cloudAPIKey_; }

  bool isSynthesizing() const;
  bool isLoaded() const;
  bool isCached() const;
  bool isDownloading() const;
  bool canSynthesize() const;
  // The last synthesis' WAV while the text (up to surrounding white space) and voice match.
  QString cachedAudioURL() const;
  QString diskSizeText() const;
  double loadingProgress() const;
  bool isLoadingToMemory() const;

  // The section came on screen.
  Q_INVOKABLE void appear();
  Q_INVOKABLE void synthesize();
  Q_INVOKABLE void cancelSynthesis();
  // The playback row's synthesize button: cancels while a synthesis runs, else synthesizes.
  Q_INVOKABLE void synthesizeOrCancel();
  Q_INVOKABLE void downloadModel();
  Q_INVOKABLE void cancelDownload();
  Q_INVOKABLE void loadModel();
  Q_INVOKABLE void tapStatusIcon();
  Q_INVOKABLE void playCached();
  Q_INVOKABLE void pauseOrResume();
  Q_INVOKABLE void stopPlayback();

 signals:
  void changed();

 private:
  void serviceStateChanged();
  void followDownloadTask();
  void setErrorMessage(std::optional<QString> message);

  TTSReadAloudService& service_;
  TTSPlayback& playback_;
  UserDefaultsStore& defaults_;
  TTSDownloadControlsModel* downloads_;
  CloudAPIKeyModel* cloudAPIKey_;
  QString inputText_;
  int selectedVoice_ = 0;
  std::optional<QString> errorMessage_;
  QPointer<ModelDownloadTask> followedTask_;
  QMetaObject::Connection taskConnections_[4];
};

}  // namespace parlwise::ui
