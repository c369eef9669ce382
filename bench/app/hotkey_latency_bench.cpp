// From a key press on the X server to the dictation hotkey's start callback, through the
// X11 key source, the detector and the state machine. Needs an X display (the rigs' Xvfb).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/hotkeys/HotkeyManager.h"
#include "platform/keyevents/X11KeyEventSource.h"

// After Qt: Xlib defines macros that clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace parlwise;

namespace {

void spinUntil(const bool& flag) {
  QElapsedTimer t;
  t.start();
  while (!flag && t.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void BM_KeyPressToStartRecording(benchmark::State& state) {
  keyevents::X11KeyEventSource source;
  Display* typist = XOpenDisplay(nullptr);
  if (!source.isRunning() || !typist) {
    state.SkipWithError("no X display");
    return;
  }
  const KeyCode f5 = XKeysymToKeycode(typist, XK_F5);
  auto manager = std::make_shared<HotkeyManager>(HotkeyConfig({96}, "F5"), false, false, &source, Clock::system(),
                                                 [](const QString&) {});
  bool started = false, stopped = false;
  manager->onHotkeyDown = [&] { started = true; };
  manager->onHotkeyUp = [&] { stopped = true; };
  manager->start();
  for (auto _ : state) {
    started = stopped = false;
    XTestFakeKeyEvent(typist, f5, True, 0);
    XFlush(typist);
    spinUntil(started);
    state.PauseTiming();
    XTestFakeKeyEvent(typist, f5, False, 0);
    XFlush(typist);
    spinUntil(stopped);
    state.ResumeTiming();
  }
  manager->stop();
  XCloseDisplay(typist);
}
BENCHMARK(BM_KeyPressToStartRecording)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
