#include <gtest/gtest.h>

#include "platform/uinput/UinputKeyboard.h"

#include <linux/input-event-codes.h>

using namespace parlwise::uinput;

namespace {
std::vector<KeyEvent> keysOf(const std::vector<KeyEvent>& events) {
  std::vector<KeyEvent> keys;
  for (const auto& e : events) {
    if (e.type == EV_KEY) keys.push_back(e);
  }
  return keys;
}
}  // namespace

TEST(UinputKeyboard, SendsThePasteChordWithAReportAfterEveryKey) {
  for (bool withShift : {false, true}) {
    std::vector<KeyEvent> written;
    UinputKeyboard keyboard([&](const KeyEvent& e) {
      written.push_back(e);
      return true;
    });
    ASSERT_TRUE(keyboard.sendPasteChord(withShift));
    std::vector<KeyEvent> expectedKeys = {{EV_KEY, KEY_LEFTCTRL, 1}};
    if (withShift) expectedKeys.push_back({EV_KEY, KEY_LEFTSHIFT, 1});
    expectedKeys.push_back({EV_KEY, KEY_V, 1});
    expectedKeys.push_back({EV_KEY, KEY_V, 0});
    if (withShift) expectedKeys.push_back({EV_KEY, KEY_LEFTSHIFT, 0});
    expectedKeys.push_back({EV_KEY, KEY_LEFTCTRL, 0});
    EXPECT_EQ(keysOf(written), expectedKeys) << "shift " << withShift;
    ASSERT_EQ(written.size(), expectedKeys.size() * 2);
    for (size_t i = 1; i < written.size(); i += 2) EXPECT_EQ(written[i], (KeyEvent{EV_SYN, SYN_REPORT, 0}));
  }
}

TEST(UinputKeyboard, StopsAtTheFirstFailedWriteAndReportsIt) {
  int writes = 0;
  UinputKeyboard keyboard([&](const KeyEvent&) { return ++writes < 3; });
  EXPECT_FALSE(keyboard.sendPasteChord(false));
  EXPECT_EQ(writes, 3);
}

TEST(UinputKeyboard, AMissingDeviceIsNoKeyboard) {
  UinputKeyboard keyboard(QStringLiteral("/nonexistent/uinput"));
  EXPECT_FALSE(keyboard.isOpen());
  EXPECT_FALSE(keyboard.sendPasteChord(false));
  EXPECT_FALSE(uinputWritable(QStringLiteral("/nonexistent/uinput")));
}
