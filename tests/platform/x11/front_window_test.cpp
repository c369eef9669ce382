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
  QRasterWindow own;
  own.resize(300, 200);
  // A request that the server drops shows only now and then: several rounds.
  for (int round = 0; round < 8; ++round) {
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
