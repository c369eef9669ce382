// The evdev backend on recorded event streams fed through pipes (the machine has no input
// devices): what the taps see, what is re-injected, and that a stalled main thread only
// delays the keyboard.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/hotkeys/HotkeyDetector.h"
#include "foundation/HotkeyConfig.h"
#include "platform/keyevents/EvdevKeyEventSource.h"

using namespace parlwise;
using keyevents::KeyEvent;
using keyevents::KeyEventType;

namespace {

struct Rec {
  uint16_t type, code;
  int32_t value;
  bool operator==(const Rec&) const = default;
};

// A keyboard's stream as the kernel delivers it: scan code, key, report.
std::vector<Rec> press(uint16_t code, int value) {
  return {{EV_MSC, MSC_SCAN, 0x70000 + code}, {EV_KEY, code, value}, {EV_SYN, SYN_REPORT, 0}};
}

std::vector<Rec> concat(std::initializer_list<std::vector<Rec>> parts) {
  std::vector<Rec> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Pipes {
  int in[2], out[2];
  Pipes() {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  }
  ~Pipes() {
    for (int fd : {in[1], out[0]})
      if (fd >= 0) ::close(fd);
  }
  void feed(const std::vector<Rec>& recs) {
    for (const Rec& r : recs) {
      input_event ev{};
      ev.type = r.type;
      ev.code = r.code;
      ev.value = r.value;
      ASSERT_EQ(::write(in[1], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    }
  }
  // Reads re-injected records until `count` arrived or `limit` passed, spinning the event
  // loop only when asked.
  std::vector<Rec> drain(size_t count, bool spinEventLoop, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::vector<Rec> got;
    QElapsedTimer timer;
    timer.start();
    while (got.size() < count && timer.elapsed() < limit.count()) {
      if (spinEventLoop) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, spinEventLoop ? 1 : 200) <= 0) continue;
      input_event ev{};
      while (::read(out[0], &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) got.push_back({ev.type, ev.code, ev.value});
    }
    return got;
  }
};

TEST(EvdevBackend, TranslatesKeysAndReinjectsAllButTheHeldChord) {
  Pipes pipes;
  keyevents::EvdevKeyEventSource source({pipes.in[0]}, pipes.out[1]);
  std::vector<KeyEvent> seen;
  source.addTap({}, [&](const KeyEvent& e) {
    seen.push_back(e);
    return true;
  });
  auto detector = std::make_shared<HotkeyDetector>(&source, QSet<uint16_t>{96});
  int matches = 0;
  detector->onMatch = [&] { ++matches; };
  ASSERT_TRUE(detector->start());

  const auto stream = concat({press(KEY_F5, 1), press(KEY_F5, 2), press(KEY_F5, 0), press(KEY_LEFTMETA, 1),
                              press(KEY_A, 1), press(KEY_A, 0), press(KEY_LEFTMETA, 0), press(KEY_CAPSLOCK, 1)});
  pipes.feed(stream);
  // Everything but the swallowed F5 press and its auto-repeat comes out, in order.
  auto expected = stream;
  expected.erase(expected.begin() + 1);  // F5 press
  expected.erase(expected.begin() + 3);  // F5 repeat
  EXPECT_EQ(pipes.drain(expected.size(), true), expected);

  const uint32_t cmd = modifierflag::command;
  const std::vector<KeyEvent> translated{
      {KeyEventType::keyDown, 96, 0},  {KeyEventType::keyDown, 96, 0},       {KeyEventType::keyUp, 96, 0},
      {KeyEventType::flagsChanged, 55, cmd}, {KeyEventType::keyDown, 0, cmd}, {KeyEventType::keyUp, 0, cmd},
      {KeyEventType::flagsChanged, 55, 0}, {KeyEventType::flagsChanged, 57, 0}};
  EXPECT_EQ(seen, translated);
  EXPECT_EQ(matches, 1);
  detector->stop();
}

TEST(EvdevBackend, PassesKeysOnWhenTheMainThreadStalls) {
  Pipes pipes;
  keyevents::EvdevKeyEventSource source({pipes.in[0]}, pipes.out[1], std::chrono::milliseconds(20));
  auto detector = std::make_shared<HotkeyDetector>(&source, QSet<uint16_t>{96});
  int matches = 0;
  detector->onMatch = [&] { ++matches; };
  ASSERT_TRUE(detector->start());
  const auto stream = press(KEY_F5, 1);
  pipes.feed(stream);
  // The event loop is not run: the press would be swallowed, but goes out after the timeout.
  EXPECT_EQ(pipes.drain(stream.size(), false), stream);
  // The late answer still reaches the detector.
  EXPECT_TRUE(test::waitUntil([&] { return matches == 1; }));
  detector->stop();
}

TEST(EvdevBackend, ADeviceThatGoesAwayStopsTheDetector) {
  Pipes pipes;
  keyevents::EvdevKeyEventSource source({pipes.in[0]}, pipes.out[1]);
  auto detector = std::make_shared<HotkeyDetector>(&source, QSet<uint16_t>{96});
  bool lost = false;
  detector->onPermissionLost = [&] { lost = true; };
  ASSERT_TRUE(detector->start());
  ::close(pipes.in[1]);
  pipes.in[1] = -1;
  EXPECT_TRUE(test::waitUntil([&] { return lost; }));
  EXPECT_FALSE(detector->isRunning());
  EXPECT_FALSE(source.isRunning());
  EXPECT_FALSE(source.unavailableReason().isEmpty());
}

}  // namespace
