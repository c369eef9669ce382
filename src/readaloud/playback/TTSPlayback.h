#pragma once
// The one read-aloud playback of the process: what a dictation start looks at and stops.
#include <QObject>

namespace parlwise {

class TTSPlayback : public QObject {
  Q_OBJECT
  Q_PROPERTY(State state READ state NOTIFY stateChanged)

 public:
  enum class State { idle, playing, paused };
  Q_ENUM(State)

  explicit TTSPlayback(QObject* parent = nullptr) : QObject(parent) {}

  State state() const { return _state; }
  // Stops file and streaming playback and returns to idle.
  void stop() { setState(State::idle); }

 signals:
  void stateChanged();

 protected:
  void setState(State state) {
    if (_state == state) return;
    _state = state;
    emit stateChanged();
  }

 private:
  State _state = State::idle;
};

}  // namespace parlwise
