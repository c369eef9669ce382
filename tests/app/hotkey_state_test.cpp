// The detector and the state machine, driven by timed key events on a manual clock.
#include <gtest/gtest.h>

#include "app/hotkeys/HotkeyDetector.h"
#include "app/hotkeys/HotkeyManager.h"
#include "foundation/HotkeyConfig.h"

using namespace parlwise;
using keyevents::KeyEvent;
using keyevents::KeyEventType;

namespace {

constexpr uint32_t kOpt = modifierflag::option, kCmd = modifierflag::command;
constexpr auto D = KeyEventType::keyDown, U = KeyEventType::keyUp, F = KeyEventType::flagsChanged;

struct Step {
  double at;  // seconds on the manual clock
  KeyEventType type;
  uint16_t code;
  uint32_t flags;
  bool passes;           // the event reaches the front application
  const char* reports;   // callbacks fired by this event: "M" match, "R" release
};

struct DetectorCase {
  const char* name;
  QList<uint16_t> chord;
  std::vector<Step> steps;
};

class DetectorTable : public ::testing::TestWithParam<DetectorCase> {};

// Builds a detector for the chord and replays each step at its clock time. For every step it
// checks whether handleEvent let the event through and which callbacks fired. The record is
// cleared before each step, so each step is judged alone.
TEST_P(DetectorTable, ReportsAndSwallowsAsTheChordIsHeld) {
  const auto& c = GetParam();
  ManualClock clock;
  auto detector = std::make_shared<HotkeyDetector>(nullptr, QSet<uint16_t>(c.chord.begin(), c.chord.end()), clock);
  std::string fired;
  detector->onMatch = [&] { fired += "M"; };
  detector->onRelease = [&] { fired += "R"; };
  double now = 0;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    clock.advance(std::chrono::milliseconds(std::llround((s.at - now) * 1000)));
    now = s.at;
    fired.clear();
    const bool passed = detector->handleEvent(KeyEvent{s.type, s.code, s.flags});
    EXPECT_EQ(passed, s.passes) << c.name << ", step " << i;
    EXPECT_EQ(fired, s.reports) << c.name << ", step " << i;
  }
}

// The event that completes the chord fires M and is swallowed, even a modifier flag change.
// Repeats while the chord is held are swallowed silently. The first release fires R and passes.
// Releasing the other Option key (58) clears the shared flag and so ends a chord of 61. A key-down
// without a release expires somewhere between 9 and 11 s. Caps Lock, a code no keyboard sends and
// an empty chord never fire.
INSTANTIATE_TEST_SUITE_P(
    Chords, DetectorTable,
    ::testing::Values(
        DetectorCase{"F5 alone: repeats swallowed, release passes",
                     {96},
                     {{0, D, 96, 0, false, "M"}, {0.1, D, 96, 0, false, ""}, {0.5, U, 96, 0, true, "R"},
                      {0.6, D, 0, 0, true, ""}}},
        DetectorCase{"Right Option then F4",
                     {61, 118},
                     {{0, F, 61, kOpt, true, ""}, {0.1, D, 118, kOpt, false, "M"}, {0.5, U, 118, kOpt, true, "R"},
                      {0.6, F, 61, 0, true, ""}}},
        DetectorCase{"F4 then Right Option, the modifier completing the chord is swallowed",
                     {61, 118},
                     {{0, D, 118, 0, true, ""}, {0.1, F, 61, kOpt, false, "M"}, {0.5, F, 61, 0, true, "R"},
                      {0.6, U, 118, 0, true, ""}}},
        DetectorCase{"chord while Command is held",
                     {96},
                     {{0, F, 55, kCmd, true, ""}, {0.1, D, 96, kCmd, false, "M"}, {0.2, U, 96, kCmd, true, "R"}}},
        DetectorCase{"left and right Option share one flag",
                     {61},
                     {{0, F, 58, kOpt, true, ""}, {0.1, F, 61, kOpt, false, "M"}, {0.2, F, 61, kOpt, false, ""},
                      {0.3, F, 58, 0, true, "R"}}},
        DetectorCase{"key whose release was lost 11 s ago is purged",
                     {96, 97},
                     {{0, D, 96, 0, true, ""}, {11, D, 97, 0, true, ""}}},
        DetectorCase{"key whose release was lost 9 s ago still counts",
                     {96, 97},
                     {{0, D, 96, 0, true, ""}, {9, D, 97, 0, false, "M"}}},
        DetectorCase{"Caps Lock never takes part",
                     {57},
                     {{0, F, 57, 0x10000, true, ""}, {0.1, F, 57, 0, true, ""}}},
        DetectorCase{"a code no keyboard produces never fires",
                     {200},
                     {{0, D, 96, 0, true, ""}, {0.1, F, 61, kOpt, true, ""}}},
        DetectorCase{"an empty chord never fires",
                     {},
                     {{0, D, 96, 0, true, ""}, {0.1, U, 96, 0, true, ""}}}));

// Manager scripts: 'P' chord held, 'R' chord released, 'S' stop, 'W' only let time pass.
struct Action {
  // Seconds on the manual clock at which the action happens.
  double at;
  char what;
};
struct ManagerCase {
  const char* name;
  bool doubleTap;
  bool toggle;
  std::vector<Action> script;
  // Expected callbacks written as what@seconds and joined by spaces, with the seconds printed to
  // at most 4 significant digits.
  const char* log;
};

class ManagerTable : public ::testing::TestWithParam<ManagerCase> {};

// Calls handleMatch, handleRelease and stop directly at their scripted times instead of feeding
// key events. Every press must also reach the report callback, labelled hands_free_toggle in
// toggle mode and push_to_talk otherwise.
TEST_P(ManagerTable, TurnsPressesIntoActivities) {
  const auto& c = GetParam();
  ManualClock clock;
  QStringList reported;
  auto manager = std::make_shared<HotkeyManager>(HotkeyConfig({96}, "F5"), c.doubleTap, c.toggle, nullptr, clock,
                                                 [&](const QString& a) { reported << a; });
  QStringList log;
  auto stamp = [&](const QString& what) {
    // Time is measured from a default time point, which the expected logs treat as the script's
    // zero, so each stamp equals the time its action ran.
    log << QStringLiteral("%1@%2").arg(what).arg(clock.secondsSince({}), 0, 'g', 4);
  };
  manager->onHotkeyDown = [&] { stamp("down"); };
  manager->onHotkeyUp = [&] { stamp("up"); };
  manager->onHandsFreeChanged = [&](bool on) { stamp(on ? "hf1" : "hf0"); };
  double now = 0;
  int presses = 0;
  for (const Action& a : c.script) {
    clock.advance(std::chrono::milliseconds(std::llround((a.at - now) * 1000)));
    now = a.at;
    switch (a.what) {
      case 'P': manager->handleMatch(); ++presses; break;
      case 'R': manager->handleRelease(); break;
      case 'S': manager->stop(); break;
      default: break;
    }
  }
  // In toggle mode each press flips hands-free, and the press that turns it off also ends the
  // activity with up. A stop during the double-tap wait drops the pending up, so that log ends at
  // down@0.
  EXPECT_EQ(log.join(' ').toStdString(), c.log) << c.name;
  EXPECT_EQ(reported.size(), presses) << c.name << ": every press is reported";
  for (const QString& a : reported) EXPECT_EQ(a, c.toggle ? "hands_free_toggle" : "push_to_talk");
}

// With double tap on, a press released before 0.4 s is a tap whose up comes 0.4 s after the
// release: 0.2 + 0.4 = 0.6 and 0.399 + 0.4 = 0.799. A hold of exactly 0.4 s ends at its release. A
// second press at 0.599, before that up, turns hands-free on instead, and the next press ends it
// with hf0 and up. A press at 0.6 comes after the up and starts a new push-to-talk.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ManagerTable,
    ::testing::Values(
        ManagerCase{"hold 1 s", true, false, {{0, 'P'}, {1, 'R'}}, "down@0 up@1"},
        ManagerCase{"short tap ends 0.4 s after release", true, false, {{0, 'P'}, {0.2, 'R'}, {2, 'W'}},
                    "down@0 up@0.6"},
        ManagerCase{"held exactly 0.4 s is not a tap", true, false, {{0, 'P'}, {0.4, 'R'}, {2, 'W'}},
                    "down@0 up@0.4"},
        ManagerCase{"held 0.399 s is a tap", true, false, {{0, 'P'}, {0.399, 'R'}, {2, 'W'}},
                    "down@0 up@0.799"},
        ManagerCase{"second press within 0.4 s goes hands-free, third press ends it",
                    true,
                    false,
                    {{0, 'P'}, {0.2, 'R'}, {0.599, 'P'}, {0.8, 'R'}, {3, 'P'}, {3.2, 'R'}, {5, 'W'}},
                    "down@0 hf1@0.599 hf0@3 up@3"},
        ManagerCase{"second press 0.4 s after the release is a new push-to-talk",
                    true,
                    false,
                    {{0, 'P'}, {0.2, 'R'}, {0.6, 'P'}, {1.5, 'R'}},
                    "down@0 up@0.6 down@0.6 up@1.5"},
        ManagerCase{"double tap off: a tap ends at release", false, false, {{0, 'P'}, {0.2, 'R'}, {1, 'W'}},
                    "down@0 up@0.2"},
        ManagerCase{"toggle: presses switch, releases ignored",
                    false,
                    true,
                    {{0, 'P'}, {0.1, 'R'}, {2, 'P'}, {2.1, 'R'}},
                    "down@0 hf1@0 hf0@2 up@2"},
        ManagerCase{"stop during the double-tap wait ends nothing", true, false,
                    {{0, 'P'}, {0.2, 'R'}, {0.3, 'S'}, {2, 'W'}}, "down@0"}));

// With no key source, start returns false, yet the detector still exists and is left not running.
TEST(HotkeyManager, FailsToStartWithoutAKeySourceAndKeepsItsDetector) {
  auto manager = std::make_shared<HotkeyManager>(HotkeyConfig({96}, "F5"), false, false, nullptr, Clock::system(),
                                                 [](const QString&) {});
  EXPECT_FALSE(manager->start());
  ASSERT_NE(manager->detector(), nullptr);
  EXPECT_FALSE(manager->detector()->isRunning());
}

}  // namespace
