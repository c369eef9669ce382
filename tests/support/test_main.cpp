// GoogleTest entry with a Qt application, so tests can use the event loop, windows and the
// clipboard. Without an X display the offscreen platform is used.
#include <QApplication>
#include <gtest/gtest.h>

#include "foundation/Log.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  parlwise::log::installSink(parlwise::log::Sink::Stderr);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
