#pragma once
// The taps of one source and the handing of each event to all of them. Main thread only.
#include <QList>
#include <map>

#include "platform/keyevents/KeyEvent.h"

namespace parlwise::keyevents {

class KeyEventDispatcher {
 public:
  struct Tap {
    TapOptions options;
    TapHandler handler;
    std::function<void()> onDisabled;
  };

  TapId add(Tap tap);
  void remove(TapId id);
  bool empty() const { return taps_.empty(); }
  // Every tap sees the event; false when any of them swallows it. Taps may be added or
  // removed by the handlers themselves.
  bool dispatch(const KeyEvent& event);
  // Tells every tap that no more events will come.
  void disableAll();
  // Keys any tap could swallow, and whether one wants every key.
  QSet<uint16_t> swallowableKeys() const;
  bool anySwallowsAll() const;

 private:
  std::map<TapId, Tap> taps_;
  TapId nextId_ = 1;
};

}  // namespace parlwise::keyevents
