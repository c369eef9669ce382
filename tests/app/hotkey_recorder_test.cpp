// Key names and the hotkey recorder, driven through its tap with a manual clock.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "app/hotkeys/HotkeyRecorder.h"
#include "app/hotkeys/KeyDisplayName.h"
#include "platform/keyevents/KeyboardLayout.h"

using namespace parlwise;
using keyevents::KeyEvent;
using keyevents::KeyEventType;

namespace {

// As the test name gives, a code is named from a fixed table first, then from the keyboard layout,
// and otherwise as Key(code). Code 61 gives Key(61) because modifiers are named by their callers.
TEST(KeyDisplayName, TableThenLayoutThenCode) {
  const std::pair<uint16_t, const char*> cases[] = {
      {49, "Space"}, {118, "F4"}, {0, "A"}, {42, "\\"}, {176, "F5"}, {200, "Key(200)"},
      {61, "Key(61)"},  // modifiers are named by their callers
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(keyDisplayName(code), name) << code;
}

// A layout names a key by its printed character, upper-cased. Keys that print only white space, a
// control character or nothing, and unknown codes, give nullopt.
TEST(KeyboardLayout, NamesKeysByTheLayoutAndRefusesInvisibleText) {
  auto us = keyevents::KeyboardLayout::fromLayoutName("us");
  auto de = keyevents::KeyboardLayout::fromLayoutName("de");
  ASSERT_TRUE(us && de);
  EXPECT_EQ(us->keyName(16), "Y");
  EXPECT_EQ(de->keyName(16), "Z");  // Y and Z trade places
  EXPECT_EQ(de->keyName(41), "Ö");  // upper-cased
  EXPECT_EQ(us->keyName(10), "<");  // the extra key of 105-key boards
  EXPECT_EQ(us->keyName(49), std::nullopt);   // only white space
  EXPECT_EQ(us->keyName(53), std::nullopt);   // a control character
  EXPECT_EQ(us->keyName(122), std::nullopt);  // F1 prints nothing
  EXPECT_EQ(us->keyName(200), std::nullopt);  // no such key
}

constexpr uint32_t kOpt = 0x80000;
constexpr auto D = KeyEventType::keyDown, U = KeyEventType::keyUp, F = KeyEventType::flagsChanged;

struct Press {
  double at;
  KeyEventType type;
  uint16_t code;
  uint32_t flags;
};
struct RecorderCase {
  const char* name;
  std::vector<Press> presses;
  double doneAt;                // when onComplete must have run
  std::optional<QList<uint16_t>> codes;  // none: cancelled
  const char* displayName;
};

class RecorderTable : public ::testing::TestWithParam<RecorderCase> {};

// Each press is fed after the manual clock has been moved to its time. Just before doneAt,
// onComplete must not have run, checked only when doneAt lies after the last press. By two seconds
// after doneAt it must have run exactly once, and listening must have stopped.
TEST_P(RecorderTable, RecordsAtMostTwoKeysInPressOrder) {
  const auto& c = GetParam();
  ManualClock clock;
  HotkeyRecorder recorder(nullptr, clock);
  int calls = 0;
  std::optional<HotkeyConfig> result;
  recorder.onComplete = [&](std::optional<HotkeyConfig> r) {
    ++calls;
    result = r;
  };
  double now = 0;
  // Moves the clock by the gap to t in whole milliseconds, then runs pending Qt events so anything
  // due by then fires. For example, going from 0.2 to 0.499 advances 299 ms.
  auto runUntil = [&](double t) {
    clock.advance(std::chrono::milliseconds(std::llround((t - now) * 1000)));
    now = t;
    QCoreApplication::processEvents();
  };
  for (const Press& p : c.presses) {
    runUntil(p.at);
    // While recording, key-downs and flag changes are swallowed, and only key-up events return
    // true to pass through.
    EXPECT_EQ(recorder.handleTapEvent({p.type, p.code, p.flags}), p.type == U) << c.name << ": only releases pass";
    QCoreApplication::processEvents();
  }
  runUntil(c.doneAt - 0.001);
  // Cases that finish at their last press, such as a second key or Escape, have no earlier moment
  // to check.
  if (c.doneAt > c.presses.back().at) {
    EXPECT_EQ(calls, 0) << c.name << ": confirmed too early";
  }
  runUntil(c.doneAt);
  runUntil(c.doneAt + 2);
  ASSERT_EQ(calls, 1) << c.name;
  EXPECT_FALSE(recorder.isListening());
  if (!c.codes) {
    EXPECT_FALSE(result.has_value()) << c.name;
    return;
  }
  ASSERT_TRUE(result.has_value()) << c.name;
  EXPECT_EQ(result->keyCodes, *c.codes) << c.name;
  EXPECT_EQ(result->displayName, c.displayName) << c.name;
}

// Two keys confirm at once, in press order. A single key confirms 0.5 s after its press. A
// repeated press neither adds a code nor moves the confirmation: presses at 0 and 0.4 still
// confirm at 0.5. Modifier releases and Caps Lock add nothing. Escape cancels with nullopt,
// whether it comes first or second.
INSTANTIATE_TEST_SUITE_P(
    Presses, RecorderTable,
    ::testing::Values(
        RecorderCase{"Right Option then F4 confirms at once", {{0, F, 61, kOpt}, {0.2, D, 118, kOpt}}, 0.2,
                     QList<uint16_t>{61, 118}, "Right Option + F4"},
        RecorderCase{"F4 then Right Option keeps the order", {{0, D, 118, 0}, {0.2, F, 61, kOpt}}, 0.2,
                     QList<uint16_t>{118, 61}, "F4 + Right Option"},
        RecorderCase{"F5 alone confirms 0.5 s after the press", {{0, D, 96, 0}, {0.3, U, 96, 0}}, 0.5,
                     QList<uint16_t>{96}, "F5"},
        RecorderCase{"each new key restarts the wait; repeats are not added",
                     {{0, D, 96, 0}, {0.4, D, 96, 0}, {0.45, U, 96, 0}}, 0.5, QList<uint16_t>{96}, "F5"},
        RecorderCase{"modifier release and Caps Lock add nothing",
                     {{0, F, 61, kOpt}, {0.1, F, 61, 0}, {0.2, F, 57, 0x10000}}, 0.5, QList<uint16_t>{61},
                     "Right Option"},
        RecorderCase{"a key without a name", {{0, D, 200, 0}}, 0.5, QList<uint16_t>{200}, "Key(200)"},
        RecorderCase{"Escape first cancels", {{0, D, 53, 0}}, 0, std::nullopt, ""},
        RecorderCase{"Escape second cancels", {{0, D, 96, 0}, {0.2, D, 53, 0}}, 0.2, std::nullopt, ""}));

// The label lists the keys recorded so far. Calling tearDown twice does no harm, and it drops the
// pending confirmation: after a further second on the clock, onComplete has still not run.
TEST(HotkeyRecorder, ShowsTheKeysSoFarAndForgetsThemOnTearDown) {
  ManualClock clock;
  HotkeyRecorder recorder(nullptr, clock);
  EXPECT_EQ(recorder.label(), "Waiting for key input...");
  bool called = false;
  recorder.onComplete = [&](auto) { called = true; };
  recorder.handleTapEvent({F, 61, kOpt});
  QCoreApplication::processEvents();
  EXPECT_EQ(recorder.label(), "Right Option");
  recorder.tearDown();
  recorder.tearDown();  // harmless twice
  clock.advanceSeconds(1);
  QCoreApplication::processEvents();
  EXPECT_FALSE(called);
}

}  // namespace
