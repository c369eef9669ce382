// The overlay and the toast as real windows on the rigs' X server: geometry, fades, timings
// (on a manual clock) and screenshots of what they draw.
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "UiTestSupport.h"
#include "app/overlay/QuickFloatingPanelController.h"
#include "app/state/AppState.h"
#include "foundation/SettingsManager.h"

using namespace parlwise;
using Controller = QuickFloatingPanelController;

namespace {

// Each test builds its own controller on a fresh temporary home, a manual clock, app state and
// settings. Members are destroyed in reverse order, so the controller goes before the settings,
// state and clock it was built on.
class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves settings and controller null, and the test body does not run.
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the X server of the rigs";
    settings = std::make_unique<SettingsManager>();
    controller = std::make_unique<Controller>(*settings, state, clock);
    // The available geometry leaves out areas that desktop panels reserve, and every expected
    // position below is measured from it.
    visible = QGuiApplication::primaryScreen()->availableGeometry();
  }
  // Waits on the window's own opacity changes until the fade-in has ended. The bound only
  // stops a hang: a slow or loaded machine merely takes longer.
  bool settled() {
    QQuickWindow* panel = controller->panel();
    if (!panel) return false;
    QEventLoop loop;
    // Only an opacity of exactly 1.0 ends the wait; the intermediate steps of the fade leave the
    // loop running.
    QObject::connect(panel, &QWindow::opacityChanged, &loop, [&loop](qreal opacity) {
      if (opacity == 1.0) loop.quit();
    });
    QTimer::singleShot(std::chrono::minutes(1), &loop, &QEventLoop::quit);
    // An overlay that is already opaque needs no loop. The opacity is read again afterwards, so a
    // timeout makes the result false.
    if (panel->opacity() != 1.0) loop.exec();
    return panel->opacity() == 1.0;
  }
  void screenshot(QQuickWindow* window, const QString& name) {
    // A predicate that never holds makes waitUntil a fixed 150 ms pause.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(150));  // let it render
    const QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(image.save(test::artifactPath("app/" + name)));
  }
  // Bottom edge in screen coordinates: a visible area at y 0 and 1040 high gives 1040.
  int bottom() const { return visible.y() + visible.height(); }

  test::TemporaryHome home;
  ManualClock clock;
  AppState state;
  std::unique_ptr<SettingsManager> settings;
  std::unique_ptr<Controller> controller;
  QRect visible;
};

TEST_F(Overlay, CompactAndStreamingSizesAndPlaceAtTheBottomCentre) {
  struct Case {
    FloatingBarMode mode;
    QSize size;
    const char* shot;
  } cases[] = {{FloatingBarMode::compact, {48, 48}, "overlay-compact.png"},
               {FloatingBarMode::streaming, {440, 96}, "overlay-streaming.png"}};
  state.setRecordingState(RecordingState::recording);
  state.setStreamingText("the quick brown fox jumps over the lazy dog and keeps on running far away");
  state.setAudioLevel(0.7f);
  for (const auto& c : cases) {
    controller->show(c.mode);
    EXPECT_TRUE(controller->isShowing());
    ASSERT_TRUE(settled());
    QQuickWindow* panel = controller->panel();
    EXPECT_EQ(panel->size(), c.size);
    // Centred horizontally: with x 0 and a width of 1920, the 440-wide streaming bar lands at x
    // 740.
    EXPECT_EQ(panel->x(), visible.x() + (visible.width() - c.size.width()) / 2);
    // The bar keeps a 48-pixel gap to the bottom: with a bottom of 1040, the compact bar's top is
    // at 1040 - 48 - 48 = 944.
    EXPECT_EQ(panel->y(), bottom() - 48 - c.size.height());  // after sliding up from 28
    EXPECT_TRUE(panel->flags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(panel->flags() & Qt::WindowStaysOnTopHint);
    screenshot(panel, c.shot);
    // Only the streaming bar has a live-text item.
    if (c.mode == FloatingBarMode::streaming) {
      // The live text follows the app state while shown.
      const QQuickItem* live = test::findItem(panel, "liveText");
      ASSERT_NE(live, nullptr);
      EXPECT_EQ(live->property("text").toString(), state.streamingText());
      // The label changes without any clock advance or wait, so it is bound to the state directly.
      state.setStreamingText("and then some");
      EXPECT_EQ(live->property("text").toString(), "and then some");
    }
    // This hides the bar at once, without the fade, so the next case starts from a hidden bar.
    controller->hideImmediately();
    EXPECT_FALSE(panel->isVisible());
  }
}

TEST_F(Overlay, ShowingAVisibleOverlayOnlyBringsItToTheFront) {
  controller->show(FloatingBarMode::compact);
  ASSERT_TRUE(settled());
  controller->show(FloatingBarMode::streaming);
  // A second show on a visible bar keeps the compact 48x48 size rather than resizing it to 440x96.
  EXPECT_EQ(controller->panel()->size(), QSize(48, 48));
  // Even the hidden mode does not hide a bar that is already showing.
  controller->show(FloatingBarMode::hidden);
  EXPECT_TRUE(controller->isShowing());
}

TEST_F(Overlay, HideOrdersOutAfterTheFadeUnlessShownAgain) {
  controller->hide();  // nothing shown yet: nothing changes
  EXPECT_FALSE(controller->isShowing());
  // The panel window does not exist until the first show.
  EXPECT_EQ(controller->panel(), nullptr);

  controller->show(FloatingBarMode::compact);
  ASSERT_TRUE(settled());
  controller->hide();
  EXPECT_FALSE(controller->isShowing());
  // The order-out is due 300 ms after hide on the manual clock: still visible at 299 ms and gone
  // at 300 ms.
  clock.advance(std::chrono::milliseconds(299));
  EXPECT_TRUE(controller->panel()->isVisible());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(controller->panel()->isVisible());

  // Shown again within the fade: opaque at once and not ordered out afterwards.
  controller->show(FloatingBarMode::compact);
  ASSERT_TRUE(settled());
  controller->hide();
  // Somewhere in the fade.
  EXPECT_TRUE(test::waitUntil([&] { return controller->panel()->opacity() < 1.0; }, std::chrono::minutes(1)));
  clock.advance(std::chrono::milliseconds(150));
  // This show comes 150 ms into the 300 ms window before the pending order-out.
  controller->show(FloatingBarMode::compact);
  EXPECT_EQ(controller->panel()->opacity(), 1.0);
  test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
  // The pause in real time lets any leftover fade run. Advancing 500 ms passes the old deadline,
  // so a still-visible bar shows that the order-out was dropped.
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(controller->panel()->isVisible());
  EXPECT_EQ(controller->panel()->opacity(), 1.0);
}

TEST_F(Overlay, ToastSizesItsTextAndDismissesItself) {
  controller->showToast("Text Formatting: ON", false);
  QQuickWindow* toast = controller->toastPanel();
  ASSERT_NE(toast, nullptr);
  EXPECT_TRUE(toast->isVisible());
  EXPECT_GE(toast->height(), 32);
  // The toast sits in the same 48-pixel gap above the bottom as the bar.
  EXPECT_EQ(toast->y() + toast->height(), bottom() - 48);
  // Centred within a pixel, since halving an odd width leaves half a pixel over.
  EXPECT_NEAR(toast->x() + toast->width() / 2.0, visible.x() + visible.width() / 2.0, 1.0);
  // The plain width is the baseline for the longer text later.
  const int plain = toast->width();
  screenshot(toast, "toast.png");

  clock.advance(std::chrono::milliseconds(1000));
  controller->showToast("Preset: Fast", true);  // replaces the text, no dismissal pending
  // The label shows what the controller's view-model holds.
  const QQuickItem* label = test::findItem(toast, "toastText");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->property("text").toString(), "Preset: Fast");
  // With the spinner on, no dismissal is pending, so the toast is still visible five seconds
  // later.
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(toast->isVisible());
  const int withSpinner = toast->width();

  controller->showToast("Preset: Fast", false);  // the spinner goes, 24 narrower
  EXPECT_EQ(toast->width(), withSpinner - 24);
  // Without the spinner, the toast dismisses itself 1500 ms after this call: visible at 1499 ms
  // and hidden at 1500 ms.
  clock.advance(std::chrono::milliseconds(1499));
  EXPECT_TRUE(toast->isVisible());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(toast->isVisible());

  controller->showToast("A much longer message that widens the toast around the centre", true);
  EXPECT_GT(toast->width(), plain);
  // Dismissing hides the toast at once, with no clock advance.
  controller->dismissToast();
  EXPECT_FALSE(toast->isVisible());
}

TEST_F(Overlay, ScreenSettingFallsBackToTheScreenUnderTheMouse) {
  // Automatic, index, non-numeric and out-of-range values all select the first screen on the rigs'
  // display.
  for (const char* value : {"auto", "0", "not a number", "7"}) {
    settings->setFloatingBarScreen(value);
    EXPECT_EQ(controller->targetScreen(), QGuiApplication::screens().first()) << value;
  }
}

}  // namespace
