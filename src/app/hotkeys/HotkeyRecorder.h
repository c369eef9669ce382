#pragma once
// Records the key or two-key chord that becomes a hotkey: listens globally and swallows the
// keys, confirms 0.5 s after the last key or at once on the second, cancels on Escape.
#include <QObject>
#include <QList>
#include <functional>
#include <optional>

#include "foundation/HotkeyConfig.h"
#include "foundation/async/Clock.h"
#include "platform/keyevents/KeyEvent.h"

namespace parlwise {

class HotkeyRecorder : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label NOTIFY labelChanged)
 public:
  static constexpr double confirmDelaySeconds = 0.5;

  // Starts listening at once.
  HotkeyRecorder(keyevents::KeyEventSource* source, Clock& clock = Clock::system(), QObject* parent = nullptr);
  ~HotkeyRecorder() override;

  // None when the user cancelled.
  std::function<void(std::optional<HotkeyConfig>)> onComplete;

  QString label() const { return label_; }
  bool isListening() const { return listening_; }

  // One key event of the global tap; false swallows it.
  bool handleTapEvent(const keyevents::KeyEvent& event);
  // Stops listening without reporting (the view went away).
  void tearDown();

 signals:
  void labelChanged();

 private:
  void addKey(uint16_t keyCode, const QString& name);
  void scheduleConfirm();
  void confirm();
  void cancel();
  static QString keyName(uint16_t keyCode);

  keyevents::KeyEventSource* source_;
  Clock& clock_;
  keyevents::TapId tap_ = -1;
  bool listening_ = true;
  QList<std::pair<uint16_t, QString>> pressedKeys_;
  TimerHandle confirmTimer_;
  QString label_;
};

}  // namespace parlwise
