/*
 * Shows the recording overlay and the toast as two Qt Quick windows, created on first use from QML
 * resources and sharing one QML engine. Each window is bound to its view model through a "model"
 * property. The overlay fades and slides in from startLift to lift above the screen's bottom edge,
 * then on hide fades out and is hidden after orderOutDelay; isShowing_ lets a show during that
 * delay cancel the hiding. The toast sizes itself from the measured text and, unless it shows a
 * spinner, hides itself after toastLifetime through a cancellable clock task.
 */
#include "app/overlay/QuickFloatingPanelController.h"

#include <QCursor>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include "foundation/SettingsManager.h"

// Q_INIT_RESOURCE cannot be used inside a namespace, so this helper sits outside parlwise. The
// constructor calls it so the qrc:/qml files resolve before the first window is made.
static void initOverlayResources() {
  Q_INIT_RESOURCE(app_qml);
  Q_INIT_RESOURCE(resources);
}

namespace parlwise {

namespace {
constexpr int kToastHorizontalMargin = 32, kToastVerticalMargin = 16, kToastMinHeight = 32, kSpinnerExtra = 24;

QFont toastFont() {
  QFont f = QGuiApplication::font();
  f.setPointSizeF(13);
  f.setWeight(QFont::Medium);
  return f;
}
}  // namespace

QuickFloatingPanelController::QuickFloatingPanelController(SettingsManager& settings, AppState& appState, Clock& clock,
                                                           QObject* parent)
    : QObject(parent), settings_(settings), clock_(clock), panelModel_(appState), toastModel_() {
  initOverlayResources();
}

// The windows are owned raw pointers, and the animations are their children and go with them.
// engine_ is destroyed only after this body, so no window outlives its engine.
QuickFloatingPanelController::~QuickFloatingPanelController() {
  toastDismissTask_.cancel();
  delete panel_;
  delete toastPanel_;
}

QQuickWindow* QuickFloatingPanelController::createWindow(const char* qmlFile, QObject* model) {
  if (!engine_) engine_ = std::make_unique<QQmlEngine>();
  QQmlComponent component(engine_.get(), QUrl(QStringLiteral("qrc:/qml/%1").arg(QLatin1String(qmlFile))));
  auto* window = qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)}}));
  // A failed load leaves the caller's pointer null, so the next show or toast tries again.
  if (!window) qWarning("overlay window %s: %s", qmlFile, qPrintable(component.errorString()));
  return window;
}

QScreen* QuickFloatingPanelController::targetScreen() const {
  const auto screens = QGuiApplication::screens();
  const QString wanted = settings_.floatingBarScreen();
  bool ok = false;
  const uint number = wanted.toUInt(&ok);
  // "auto", a non-number or an index past the list falls through to the screen under the mouse.
  // Example: with two screens, "1" gives the second screen and "2" gives the one under the cursor.
  if (wanted != QStringLiteral("auto") && ok && number < static_cast<uint>(screens.size())) return screens[number];
  const QPoint mouse = QCursor::pos();
  for (QScreen* s : screens)
    if (s->geometry().contains(mouse)) return s;
  if (QScreen* primary = QGuiApplication::primaryScreen()) return primary;
  // Null only when there are no screens at all.
  return screens.isEmpty() ? nullptr : screens.first();
}

void QuickFloatingPanelController::show(FloatingBarMode mode) {
  // Hidden mode leaves isShowing_ and any visible overlay untouched.
  if (mode == FloatingBarMode::hidden) return;
  isShowing_ = true;
  // An overlay already on screen keeps its mode and size; only its fade and stacking are touched.
  if (panel_ && panel_->isVisible()) {
    // A re-show during the fade-out must not leave the overlay see-through.
    if (fadeOut_) fadeOut_->stop();
    // A running fade-in is left to finish instead of jumping to full opacity.
    if (!fadeIn_ || fadeIn_->state() != QAbstractAnimation::Running) panel_->setOpacity(1);
    panel_->raise();
    return;
  }
  if (!panel_) panel_ = createWindow("OverlayWindow.qml", &panelModel_);
  if (!panel_) return;
  const QSize size = mode == FloatingBarMode::streaming ? streamingSize : QSize(compactSize, compactSize);
  panelModel_.present(mode == FloatingBarMode::streaming ? QStringLiteral("streaming") : QStringLiteral("compact"));

  const QRect visible = targetScreen() ? targetScreen()->availableGeometry() : QRect();
  const int x = visible.x() + (visible.width() - size.width()) / 2;
  const int bottom = visible.y() + visible.height();
  // Centred horizontally and first placed startLift above the bottom. Example: an area starting at
  // 0 and 1080 high, with the 48-pixel compact size, starts y at 1080 − 28 − 48 = 1004, and the
  // slide ends at 1080 − 48 − 48 = 984.
  panel_->setGeometry(x, bottom - startLift - size.height(), size.width(), size.height());
  // Shown transparent, so the window appears through the fade-in rather than at full opacity.
  panel_->setOpacity(0);
  panel_->show();
  panel_->raise();

  // Built once and reused. Its two children, opacity then y, are fetched back by position below,
  // so this insertion order matters.
  if (!fadeIn_) {
    fadeIn_ = new QParallelAnimationGroup(panel_);
    auto* opacity = new QPropertyAnimation(panel_, "opacity");
    auto* slide = new QPropertyAnimation(panel_, "y");
    for (auto* a : {opacity, slide}) {
      a->setDuration(fadeInMs);
      a->setEasingCurve(QEasingCurve::OutCubic);
      fadeIn_->addAnimation(a);
    }
  }
  auto* opacity = static_cast<QPropertyAnimation*>(fadeIn_->animationAt(0));
  auto* slide = static_cast<QPropertyAnimation*>(fadeIn_->animationAt(1));
  opacity->setStartValue(0.0);
  opacity->setEndValue(1.0);
  slide->setStartValue(bottom - startLift - size.height());
  slide->setEndValue(bottom - lift - size.height());
  if (fadeOut_) fadeOut_->stop();
  // Stopping before starting makes the new start and end values apply even if a fade-in was still
  // running.
  fadeIn_->stop();
  fadeIn_->start();
}

void QuickFloatingPanelController::hide() {
  if (!panel_) return;
  // Cleared before the task is scheduled, so a show() within orderOutDelay sets it again and the
  // scheduled task then leaves the window up.
  isShowing_ = false;
  if (fadeIn_) fadeIn_->stop();
  if (!fadeOut_) {
    fadeOut_ = new QPropertyAnimation(panel_, "opacity", panel_);
    fadeOut_->setDuration(fadeOutMs);
    fadeOut_->setEasingCurve(QEasingCurve::InCubic);
  }
  fadeOut_->stop();
  // Fades from the current opacity, so a hide during a fade-in doesn't jump back to full.
  fadeOut_->setStartValue(panel_->opacity());
  fadeOut_->setEndValue(0.0);
  fadeOut_->start();
  QPointer<QQuickWindow> panel(panel_);
  QPointer<QuickFloatingPanelController> self(this);
  clock_.schedule(orderOutDelay, [self, panel] {
    // The QPointer guards cover the controller or the window being destroyed before the delay
    // ends.
    if (self && panel && !self->isShowing_) panel->hide();
  });
}

void QuickFloatingPanelController::hideImmediately() {
  isShowing_ = false;
  // A pending order-out task from hide() then only hides the already hidden window again.
  if (!panel_) return;
  if (fadeIn_) fadeIn_->stop();
  if (fadeOut_) fadeOut_->stop();
  panel_->hide();
}

void QuickFloatingPanelController::showToast(const QString& text, bool showSpinner) {
  // Cancelled first, so an earlier toast's timer cannot hide this one early.
  toastDismissTask_.cancel();
  const QFontMetricsF metrics(toastFont());
  const int fw = static_cast<int>(std::ceil(metrics.horizontalAdvance(text)));
  const int fh = static_cast<int>(std::ceil(metrics.height()));
  // Width is the spinner room (24), plus the text width, plus 32 of margin; for example, 100
  // pixels of text with a spinner gives 156.
  const int w = (showSpinner ? kSpinnerExtra : 0) + fw + kToastHorizontalMargin;
  // Height is the text height plus 16, but at least 32: a 17-pixel line gives 33, and a 15-pixel
  // line gives 32.
  const int h = fh + kToastVerticalMargin <= kToastMinHeight ? kToastMinHeight : fh + kToastVerticalMargin;
  if (!toastPanel_) toastPanel_ = createWindow("ToastWindow.qml", &toastModel_);
  if (!toastPanel_) return;
  // The label receives the text width alone; the margins and the spinner room belong only to the
  // window.
  toastModel_.set(text, showSpinner, fw);
  const QRect visible = targetScreen() ? targetScreen()->availableGeometry() : QRect();
  const int x = visible.x() + visible.width() / 2 - w / 2;
  // Uses the same lift as the settled overlay, so the toast sits where the overlay ends its slide.
  toastPanel_->setGeometry(x, visible.y() + visible.height() - lift - h, w, h);
  toastPanel_->show();
  toastPanel_->raise();
  if (showSpinner) return;  // stays until dismissed or replaced
  QPointer<QuickFloatingPanelController> self(this);
  // The handle is kept so that a new toast, dismissToast() or the destructor can cancel it.
  toastDismissTask_ = clock_.schedule(toastLifetime, [self] {
    if (self && self->toastPanel_) self->toastPanel_->hide();
  });
}

void QuickFloatingPanelController::dismissToast() {
  toastDismissTask_.cancel();
  if (toastPanel_) toastPanel_->hide();
}

}  // namespace parlwise
