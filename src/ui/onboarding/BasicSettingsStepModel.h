#pragma once
// The wizard's second step: the dictation language, the push-to-talk key with its recorder,
// how the hotkeys are used, and the text-formatting switch with the speech model's status.
#include <QObject>
#include <QVariantList>
#include <qqmlintegration.h>

#include "ui/common/RecorderSession.h"

namespace parlwise {
class SettingsManager;
}

namespace parlwise::ui {

class OnboardingWizardModel;

class BasicSettingsStepModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the wizard")
  Q_PROPERTY(QVariantList languages READ languages NOTIFY changed)
  Q_PROPERTY(QString selectedLanguage READ selectedLanguage WRITE setSelectedLanguage NOTIFY changed)
  Q_PROPERTY(QString hotkeyName READ hotkeyName NOTIFY changed)
  Q_PROPERTY(QString toggleHotkeyName READ toggleHotkeyName NOTIFY changed)
  Q_PROPERTY(bool isRecordingHotkey READ isRecordingHotkey NOTIFY changed)
  Q_PROPERTY(parlwise::ui::RecorderSession* recorder READ recorder CONSTANT)
 public:
  BasicSettingsStepModel(OnboardingWizardModel& wizard, SettingsManager& settings, RecorderSession::Factory factory,
                         QObject* parent = nullptr);

  QVariantList languages() const;
  QString selectedLanguage() const;
  void setSelectedLanguage(const QString& code);
  QString hotkeyName() const;
  QString toggleHotkeyName() const;
  bool isRecordingHotkey() const { return recorder_->active(); }
  RecorderSession* recorder() const { return recorder_; }

  Q_INVOKABLE void changeHotkey();

 signals:
  void changed();

 private:
  SettingsManager& settings_;
  RecorderSession* recorder_;
};

}  // namespace parlwise::ui
