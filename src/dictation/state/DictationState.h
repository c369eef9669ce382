#pragma once
// What the running dictation shows: its phase, whether it is hands-free, the text recognised so
// far and the microphone level. The dictation writes it; the application and its views observe it.
// Confined to the main thread; nothing in it is persisted.
#include <QObject>
#include <QString>

#include "foundation/ObservableValue.h"
#include "readaloud/selection/DictationActivity.h"

namespace parlwise {

enum class RecordingState { idle, recording, transcribing };

// The case name, as log lines print it.
QString toString(RecordingState state);

class DictationState : public QObject, public DictationActivity {
  Q_OBJECT
  Q_PROPERTY(RecordingState recordingState READ recordingState NOTIFY recordingStateChanged)
  Q_PROPERTY(bool isHandsFree READ isHandsFree NOTIFY isHandsFreeChanged)
  Q_PROPERTY(QString transcribedText READ transcribedText NOTIFY transcribedTextChanged)
  Q_PROPERTY(QString streamingText READ streamingText NOTIFY streamingTextChanged)
  Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)

 public:
  explicit DictationState(QObject* parent = nullptr) : QObject(parent) {}

  RecordingState recordingState() const { return recordingState_; }
  bool isDictating() const override { return recordingState_ != RecordingState::idle; }
  void setRecordingState(RecordingState v) { assign(recordingState_, v, &DictationState::recordingStateChanged); }
  bool isHandsFree() const { return isHandsFree_; }
  void setIsHandsFree(bool v) { assign(isHandsFree_, v, &DictationState::isHandsFreeChanged); }
  QString transcribedText() const { return transcribedText_; }
  void setTranscribedText(const QString& v) { assign(transcribedText_, v, &DictationState::transcribedTextChanged); }
  QString streamingText() const { return streamingText_; }
  void setStreamingText(const QString& v) { assign(streamingText_, v, &DictationState::streamingTextChanged); }
  void appendStreamingText(const QString& chunk) { setStreamingText(streamingText_ + chunk); }
  float audioLevel() const { return audioLevel_; }
  void setAudioLevel(float v) { assign(audioLevel_, v, &DictationState::audioLevelChanged); }

 signals:
  void recordingStateChanged();
  void isHandsFreeChanged();
  void transcribedTextChanged();
  void streamingTextChanged();
  void audioLevelChanged();

 private:
  template <typename T>
  void assign(T& field, const T& value, void (DictationState::*changed)()) {
    assignNotifying(*this, field, value, changed);
  }

  RecordingState recordingState_ = RecordingState::idle;
  bool isHandsFree_ = false;
  QString transcribedText_;
  QString streamingText_;
  float audioLevel_ = 0;
};

}  // namespace parlwise
