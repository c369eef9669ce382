#pragma once
// The Shortcuts page: every global hotkey with its key, a recorder for a new key, the
// hands-free mode and the switches of the five action hotkeys. It installs nothing itself; the
// shell rebuilds its listeners when told through onRecordingHotkey.
#include <QObject>
#include <QVariantList>
#include <functional>
#include <qqmlintegration.h>

#include "ui/common/RecorderSession.h"

namespace parlwise {
class SettingsManager;
}

namespace parlwise::ui {

class ShortcutsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
  Q_PROPERTY(int recordingTarget READ recordingTarget NOTIFY recordingTargetChanged)
  Q_PROPERTY(QString handsFreeMode READ handsFreeMode WRITE setHandsFreeMode NOTIFY rowsChanged)
  Q_PROPERTY(parlwise::ui::RecorderSession* recorder READ recorder CONSTANT)
 public:
  enum class Target { pushToTalk, handsFree, toggleLLM, pasteHistory, quickDictionary, cyclePreset, selectionReadAloud };
  Q_ENUM(Target)

  ShortcutsModel(SettingsManager& settings, std::function<void(bool)> onRecordingHotkey,
                 RecorderSession::Factory recorderFactory, QObject* parent = nullptr);
  // A recorder still open when the page goes away ends its recording: the listeners come back.
  ~ShortcutsModel() override;

  QVariantList rows() const;
  int recordingTarget() const { return recordingTarget_; }
  QString handsFreeMode() const;
  void setHandsFreeMode(const QString& mode);
  RecorderSession* recorder() const { return recorder_; }

  Q_INVOKABLE void startHotkeyRecording(int target);
  Q_INVOKABLE void setEnabled(int target, bool on);
  void finishHotkeyRecording(std::optional<HotkeyConfig> config, Target target);

 signals:
  void rowsChanged();
  void recordingTargetChanged();

 private:
  SettingsManager& settings_;
  std::function<void(bool)> onRecordingHotkey_;
  RecorderSession* recorder_;
  int recordingTarget_ = -1;
};

}  // namespace parlwise::ui
