#pragma once
// The General page: icons, microphone, overlay screen, clipboard, recording sounds, history
// retention and usage statistics. Controls write the settings object directly; the page keeps
// only the microphone's name, refreshed while it is shown when the audio devices change.
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <qqmlintegration.h>

class QMediaDevices;
class QScreen;
class QSoundEffect;

namespace parlwise {
class SettingsManager;
}

namespace parlwise::ui {

// The names both sound pickers offer, in menu order.
const QStringList& soundNames();

struct ScreenChoice {
  QString identifier;
  QString name;
};
// One row per screen in the platform's order: its stable name as the value ("0" for a screen
// without one) and its model name, numbered when there are several.
QList<ScreenChoice> screenChoices(const QList<QScreen*>& screens);

// A desktop's sound settings as a program to start; none when none of the known ones is installed.
struct SoundSettingsCommand {
  QString program;
  QStringList arguments;
};
std::optional<SoundSettingsCommand> findSoundSettings(const std::function<QString(const QString&)>& which);

class GeneralPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(QObject* settings READ settingsObject CONSTANT)
  Q_PROPERTY(QString currentMicrophoneName READ currentMicrophoneName NOTIFY currentMicrophoneNameChanged)
  Q_PROPERTY(QStringList soundNames READ soundNameList CONSTANT)
  Q_PROPERTY(QVariantList screens READ screens NOTIFY screensChanged)
  Q_PROPERTY(QVariantList retentionChoices READ retentionChoices CONSTANT)
  Q_PROPERTY(QString soundSettingsMessage READ soundSettingsMessage NOTIFY soundSettingsMessageChanged)
 public:
  explicit GeneralPageModel(SettingsManager& settings, QObject* parent = nullptr);
  ~GeneralPageModel() override;

  QObject* settingsObject() const;
  QString currentMicrophoneName() const { return currentMicrophoneName_; }
  QStringList soundNameList() const { return soundNames(); }
  QVariantList screens() const;
  QVariantList retentionChoices() const;
  QString soundSettingsMessage() const { return soundSettingsMessage_; }

  void refreshMicrophoneName();
  // The desktop's sound settings, or a line saying what to open when there are none.
  Q_INVOKABLE void openSoundSettings();
  Q_INVOKABLE void previewSound(const QString& name);

 signals:
  void currentMicrophoneNameChanged();
  void screensChanged();
  void soundSettingsMessageChanged();

 private:
  SettingsManager& settings_;
  QMediaDevices* devices_;
  QSoundEffect* preview_ = nullptr;
  QString currentMicrophoneName_;
  QString soundSettingsMessage_;
};

}  // namespace parlwise::ui
