// The X11 backend on the rigs' X server: keys typed with XTest reach the detector; while the
// chord is held its keys do not reach a second client, and everything else does.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/hotkeys/HotkeyDetector.h"
#include "app/hotkeys/HotkeyRecorder.h"
#include "platform/keyevents/X11KeyEventSource.h"

// After Qt: Xlib defines macros that clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace parlwise;

namespace {

struct Key {
  KeySym sym;
  bool press;
};

// A second X client with a focused window that records the keys it receives.
class FocusedClient {
 public:
  FocusedClient() {
    dpy = XOpenDisplay(nullptr);
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 200, 100, 0, 0, 0xffffff);
    XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy, win);
    for (XEvent ev;;) {
      XNextEvent(dpy, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
  }
  ~FocusedClient() {
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
  }
  void send(const std::vector<Key>& keys) {
    for (const Key& k : keys) {
      XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k.sym), k.press, 0);
      XFlush(dpy);
      // Let the source decide before the next key, as a typing user does.
      test::waitUntil([] { return false; }, std::chrono::milliseconds(20));
    }
  }
  // What arrived up to and including the release of `sentinel`.
  std::vector<Key> receivedUntil(KeySym sentinel) {
    std::vector<Key> got;
    test::waitUntil([&] {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != KeyPress && ev.type != KeyRelease) continue;
        got.push_back({XLookupKeysym(&ev.xkey, 0), ev.type == KeyPress});
      }
      return !got.empty() && got.back().sym == sentinel && !got.back().press;
    }, std::chrono::seconds(15));
    return got;
  }
  Display* dpy;
  Window win;
};

std::string describe(const std::vector<Key>& keys) {
  std::string s;
  for (const Key& k : keys) s += std::string(XKeysymToString(k.sym)) + (k.press ? "v " : "^ ");
  return s;
}

struct X11Case {
  const char* name;
  QList<uint16_t> chord;
  std::vector<Key> typed;     // a sentinel key (z) is typed after these
  std::vector<Key> received;  // by the focused client, before the sentinel
  int matches;
};

class X11Backend : public ::testing::TestWithParam<X11Case> {};

TEST_P(X11Backend, SwallowsTheHeldChordAndPassesTheRest) {
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the X server of the rigs";
  const auto& c = GetParam();
  FocusedClient client;
  keyevents::X11KeyEventSource source;
  ASSERT_TRUE(source.isRunning()) << source.unavailableReason().toStdString();
  auto detector = std::make_shared<HotkeyDetector>(&source, QSet<uint16_t>(c.chord.begin(), c.chord.end()));
  int matches = 0, releases = 0;
  detector->onMatch = [&] { ++matches; };
  detector->onRelease = [&] { ++releases; };
  ASSERT_TRUE(detector->start());

  auto typed = c.typed;
  typed.push_back({XK_z, true});
  typed.push_back({XK_z, false});
  client.send(typed);
  auto expected = c.received;
  expected.push_back({XK_z, true});
  expected.push_back({XK_z, false});
  EXPECT_EQ(describe(client.receivedUntil(XK_z)), describe(expected)) << c.name;
  EXPECT_EQ(matches, c.matches) << c.name;
  EXPECT_EQ(releases, c.matches) << c.name;
  detector->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Chords, X11Backend,
    ::testing::Values(
        // The release of a swallowed key ends the server's grab and goes with it: the
        // client saw neither half of that key.
        X11Case{"F5: swallowed while held, other keys pass",
                {96},
                {{XK_F5, true}, {XK_F5, false}, {XK_a, true}, {XK_a, false}},
                {{XK_a, true}, {XK_a, false}},
                1},
        X11Case{"Right Option + F4: the key completing the chord is swallowed",
                {61, 118},
                {{XK_Alt_R, true}, {XK_F4, true}, {XK_F4, false}, {XK_Alt_R, false}},
                {{XK_Alt_R, true}, {XK_Alt_R, false}},
                1},
        X11Case{"F4 alone is not the chord and passes",
                {61, 118},
                {{XK_F4, true}, {XK_F4, false}},
                {{XK_F4, true}, {XK_F4, false}},
                0}));

TEST(X11Recorder, TakesEveryKeyWhileListeningAndRecordsTheChord) {
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the X server of the rigs";
  FocusedClient client;
  keyevents::X11KeyEventSource source;
  std::optional<HotkeyConfig> recorded;
  {
    HotkeyRecorder recorder(&source);
    recorder.onComplete = [&](std::optional<HotkeyConfig> c) { recorded = c; };
    client.send({{XK_Alt_R, true}, {XK_F4, true}, {XK_F4, false}, {XK_Alt_R, false}});
    ASSERT_TRUE(test::waitUntil([&] { return recorded.has_value(); }));
  }
  EXPECT_EQ(recorded->keyCodes, QList<uint16_t>({61, 118}));
  EXPECT_EQ(recorded->displayName, "Right Option + F4");
  // The presses were taken; the chord was confirmed at its second key, so the releases and
  // everything after reach the client again.
  client.send({{XK_z, true}, {XK_z, false}});
  EXPECT_EQ(describe(client.receivedUntil(XK_z)), "F4^ Alt_R^ zv z^ ");
}

TEST(X11BackendWithoutDisplay, SaysWhyThereAreNoKeys) {
  keyevents::X11KeyEventSource source(":999");
  EXPECT_FALSE(source.isRunning());
  EXPECT_FALSE(source.unavailableReason().isEmpty());
  auto detector = std::make_shared<HotkeyDetector>(&source, QSet<uint16_t>{96});
  EXPECT_FALSE(detector->start());
}

}  // namespace
