/*
 * Drives UinputKeyboard through two injected callbacks, one receiving each written event and one
 * reporting which keys are held, so no real device is needed. The tests cover the order of presses
 * and releases with a sync report after each key, and stopping at the first failed write. They
 * also cover an unopenable device path and the bounded wait for keys the user still holds.
 */
#include <gtest/gtest.h>

#include "platform/uinput/UinputKeyboard.h"

#include <linux/input-event-codes.h>

#include <chrono>

using namespace parlwise::uinput;

namespace {
// Drops the EV_SYN reports so the key order can be compared on its own.
std::vector<KeyEvent> keysOf(const std::vector<KeyEvent>& events) {
  std::vector<KeyEvent> keys;
  for (const auto& e : events) {
    if (e.type == EV_KEY) keys.push_back(e);
  }
  return keys;
}
}  // namespace

TEST(UinputKeyboard, SendsThePasteChordWithAReportAfterEveryKey) {
  // Modifiers are pressed in the given order, then V is pressed and released, then the modifiers
  // are released in reverse, so Shift goes up before Ctrl.
  for (bool withShift : {false, true}) {
    std::vector<KeyEvent> written;
    UinputKeyboard keyboard([&](const KeyEvent& e) {
      written.push_back(e);
      return true;
    }, [] { return std::vector<uint16_t>{}; });
    std::vector<uint16_t> modifiers = {KEY_LEFTCTRL};
    if (withShift) modifiers.push_back(KEY_LEFTSHIFT);
    ASSERT_TRUE(keyboard.sendChord(modifiers, KEY_V));
    std::vector<KeyEvent> expectedKeys = {{EV_KEY, KEY_LEFTCTRL, 1}};
    if (withShift) expectedKeys.push_back({EV_KEY, KEY_LEFTSHIFT, 1});
    expectedKeys.push_back({EV_KEY, KEY_V, 1});
    expectedKeys.push_back({EV_KEY, KEY_V, 0});
    if (withShift) expectedKeys.push_back({EV_KEY, KEY_LEFTSHIFT, 0});
    expectedKeys.push_back({EV_KEY, KEY_LEFTCTRL, 0});
    EXPECT_EQ(keysOf(written), expectedKeys) << "shift " << withShift;
    // Twice as many events as keys: every key event is followed by one SYN_REPORT at the next, odd
    // index.
    ASSERT_EQ(written.size(), expectedKeys.size() * 2);
    for (size_t i = 1; i < written.size(); i += 2) EXPECT_EQ(written[i], (KeyEvent{EV_SYN, SYN_REPORT, 0}));
  }
}

TEST(UinputKeyboard, StopsAtTheFirstFailedWriteAndReportsIt) {
  int writes = 0;
  UinputKeyboard keyboard([&](const KeyEvent&) { return ++writes < 3; }, [] { return std::vector<uint16_t>{}; });
  EXPECT_FALSE(keyboard.sendChord({KEY_LEFTCTRL}, KEY_V));
  // The writes are Ctrl down, its report, then V down, which fails. A count of exactly 3 shows
  // nothing is written after the failure, not even releases.
  EXPECT_EQ(writes, 3);
}

TEST(UinputKeyboard, AMissingDeviceIsNoKeyboard) {
  UinputKeyboard keyboard(QStringLiteral("/nonexistent/uinput"));
  EXPECT_FALSE(keyboard.isOpen());
  // Without an open device, sendChord reports failure rather than success.
  EXPECT_FALSE(keyboard.sendChord({KEY_LEFTCTRL}, KEY_V));
  EXPECT_FALSE(uinputWritable(QStringLiteral("/nonexistent/uinput")));
}

// A modifier the user still holds on the real keyboard (the hotkey's Right Alt) would join our
// chord in the compositor: the chord waits until it is up, but never longer than the bound.
TEST(UinputKeyboard, TheChordWaitsForTheUsersOwnModifiers) {
  struct Case {
    const char* name;
    int heldPolls;  // how many looks still find Right Alt down
    bool sentAfterRelease;
  } cases[] = {{"released after a moment", 5, true}, {"held on and on", 1 << 30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int polls = 0;
    int pollsWhenSent = -1;
    UinputKeyboard keyboard(
        [&](const KeyEvent&) {
          // Keeps the poll count at the first write, which shows how long the chord waited.
          if (pollsWhenSent < 0) pollsWhenSent = polls;
          return true;
        },
        [&] {
          ++polls;
          return polls <= c.heldPolls ? std::vector<uint16_t>{KEY_RIGHTALT, KEY_LEFTCTRL} : std::vector<uint16_t>{};
        });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(keyboard.sendChord({KEY_LEFTCTRL}, KEY_V));
    if (c.sentAfterRelease) {
      // Five polls find Right Alt down and the sixth finds nothing held, so the first write comes
      // after poll 6.
      EXPECT_EQ(pollsWhenSent, c.heldPolls + 1);
    } else {
      // It gave up waiting: a key held for good must not stop the paste.
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(UinputKeyboard::kReleaseBoundMs));
      // With 1 << 30 held polls the keys never come up in time, so the chord goes out once
      // kReleaseBoundMs has passed, after several polls.
      EXPECT_GT(pollsWhenSent, 1);
    }
  }
}
