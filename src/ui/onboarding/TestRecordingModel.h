#pragma once
// The wizard's last step: a sample script in the user's language, the state of a real
// dictation made with the global hotkey, its text, and its accuracy against the script.
#include <QObject>
#include <QStringList>
#include <qqmlintegration.h>

namespace parlwise {
class SettingsManager;
class DictationState;
}  // namespace parlwise

namespace parlwise::ui {

// The script for a language (English for one the table lacks); punctuated for AI mode.
QString sampleScript(const QString& languageCode, bool useAIMode);
// 0…100: how close the transcription is to the reference, by user-perceived characters.
int accuracyScore(const QString& reference, const QString& transcription);
QStringList accuracyTips(int score, bool useAIMode);

class TestRecordingModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the wizard")
  Q_PROPERTY(QString script READ script NOTIFY changed)
  Q_PROPERTY(QString instruction READ instruction NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
  Q_PROPERTY(QString finalText READ finalText NOTIFY changed)
  Q_PROPERTY(int score READ score NOTIFY changed)
  Q_PROPERTY(QString accuracyText READ accuracyText NOTIFY changed)
  Q_PROPERTY(QStringList tips READ tips NOTIFY changed)
 public:
  TestRecordingModel(SettingsManager& settings, const DictationState& dictation, bool useAIMode, QObject* parent = nullptr);

  QString script() const;
  QString instruction() const;
  QString statusText() const;
  QString statusColor() const;
  QString finalText() const { return finalText_; }
  int score() const;
  QString accuracyText() const;
  QStringList tips() const;

 signals:
  void changed();

 private:
  SettingsManager& settings_;
  const DictationState& dictation_;
  bool useAIMode_;
  QString finalText_;
};

}  // namespace parlwise::ui
