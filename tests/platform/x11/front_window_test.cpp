// Handing the keyboard focus back to another X client under the rigs' X server, which runs
// no window manager: the request goes straight to the server.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QRasterWindow>

#include "PasteTarget.h"
#include "TestSupport.h"
#include "platform/x11/X11FrontWindow.h"

using namespace parlwise;

TEST(X11FrontWindow, TheFocusIsBackOnTheOtherClientWhenTheHandBackReturns) {
  if (!test::rigsAvailable() || QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the X server";
  test::PasteTarget other(PARLWISE_PASTE_TARGET);
  ASSERT_TRUE(other.waitReady());
  // Ours covers the other, as the settings window covers the application the user came from:
  // hiding it gives the server exposures to send. A dropped request shows only now and then.
  QRasterWindow own;
  own.resize(800, 600);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    own.show();
    own.requestActivate();
    ASSERT_TRUE(test::waitUntil([&] { return x11::holdsInputFocus(quint32(own.winId())); }, std::chrono::seconds(10)));
    own.hide();
    ASSERT_EQ(x11::activateTopForeignWindow({quint32(own.winId())}), other.window());
    // No wait: without a window manager the focus has moved by the time the call returns.
    EXPECT_TRUE(x11::holdsInputFocus(other.window()));
  }
}
