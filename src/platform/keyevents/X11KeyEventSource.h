#pragma once
// Key events of an X display: XInput2 raw events observe every key; a synchronous passive
// grab on each key a tap could swallow lets each press or release be dropped or replayed to
// the focused client once the taps have decided.
#include <QByteArray>
#include <QObject>
#include <deque>

#include "platform/keyevents/KeyEvent.h"
#include "platform/keyevents/KeyEventDispatcher.h"
#include "platform/keyevents/KeyTranslation.h"

class QSocketNotifier;
typedef struct _XDisplay Display;

namespace parlwise::keyevents {

class X11KeyEventSource final : public QObject, public KeyEventSource {
  Q_OBJECT
 public:
  // Opens its own connection to the display (empty: $DISPLAY).
  explicit X11KeyEventSource(const QByteArray& displayName = {}, QObject* parent = nullptr);
  ~X11KeyEventSource() override;

  TapId addTap(const TapOptions& options, TapHandler handler, std::function<void()> onDisabled = {}) override;
  void removeTap(TapId id) override;
  bool isRunning() const override { return display_ != nullptr; }
  QString unavailableReason() const override { return reason_; }

  // Handles everything the server has sent so far.
  void processPendingEvents();

 private:
  struct Decision {
    int keycode;
    bool press;
    bool pass;
  };
  void handleRaw(int keycode, bool press);
  void handleGrabbed(int keycode, bool press);
  void updateGrabs();
  std::optional<bool> takeDecision(int keycode, bool press);

  Display* display_ = nullptr;
  int xiOpcode_ = 0;
  QString reason_;
  QSocketNotifier* notifier_ = nullptr;
  KeyEventTranslator translator_;
  KeyEventDispatcher dispatcher_;
  QSet<int> grabbedKeycodes_;
  bool keyboardGrabbed_ = false;
  // While a grab we kept holds the keyboard every key comes to us and needs a decision.
  bool keyboardFrozenByUs_ = false;
  std::deque<Decision> decisions_;
};

}  // namespace parlwise::keyevents
