/*
 * Keeps taps in a map ordered by id and hands each event to every one of them in id order; the
 * event passes only when no handler returns false. Ids count up from 1 and are not reused.
 */
#include "platform/keyevents/KeyEventDispatcher.h"

namespace parlwise::keyevents {

TapId KeyEventDispatcher::add(Tap tap) {
  const TapId id = nextId_++;
  taps_.emplace(id, std::move(tap));
  return id;
}

void KeyEventDispatcher::remove(TapId id) { taps_.erase(id); }

bool KeyEventDispatcher::dispatch(const KeyEvent& event) {
  // Ids are copied first because a handler may add or remove taps, which would break iteration
  // over the map; removed taps are skipped, and taps added meanwhile first see the next event.
  QList<TapId> ids;
  for (const auto& [id, tap] : taps_) ids << id;
  bool pass = true;
  for (TapId id : ids) {
    auto it = taps_.find(id);
    if (it == taps_.end()) continue;
    auto handler = it->second.handler;  // the handler may remove its own tap
    if (!handler(event)) pass = false;
  }
  return pass;
}

void KeyEventDispatcher::disableAll() {
  // Callbacks are collected before any runs, since a callback may remove taps from the map.
  std::vector<std::function<void()>> callbacks;
  for (auto& [id, tap] : taps_)
    if (tap.onDisabled) callbacks.push_back(tap.onDisabled);
  for (auto& cb : callbacks) cb();
}

QSet<uint16_t> KeyEventDispatcher::swallowableKeys() const {
  QSet<uint16_t> keys;
  for (const auto& [id, tap] : taps_) keys.unite(tap.options.swallowableKeys);
  return keys;
}

bool KeyEventDispatcher::anySwallowsAll() const {
  for (const auto& [id, tap] : taps_)
    if (tap.options.swallowAll) return true;
  return false;
}

}  // namespace parlwise::keyevents
