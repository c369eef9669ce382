#pragma once
// The recording overlay and the toast as frameless, always-on-top Qt Quick windows that never
// take the keyboard focus, placed at the bottom centre of the chosen screen.
#include <QObject>
#include <QPointer>
#include <QSize>
#include <memory>

#include "app/overlay/OverlayViewModels.h"
#include "dictation/state/FloatingPanelController.h"
#include "foundation/async/Clock.h"

class QQmlEngine;
class QQuickWindow;
class QScreen;
class QParallelAnimationGroup;
class QPropertyAnimation;

namespace parlwise {

class AppState;
class SettingsManager;

class QuickFloatingPanelController final : public QObject, public FloatingPanelController {
  Q_OBJECT
 public:
  static constexpr int compactSize = 48;
  static constexpr QSize streamingSize{440, 96};
  static constexpr int startLift = 28;  // above the bottom of the visible area, before sliding in
  static constexpr int lift = 48;       // overlay and toast, once shown
  static constexpr int fadeInMs = 350, fadeOutMs = 250;
  static constexpr auto orderOutDelay = std::chrono::milliseconds(300);
  static constexpr auto toastLifetime = std::chrono::milliseconds(1500);

  QuickFloatingPanelController(SettingsManager& settings, AppState& appState, Clock& clock = Clock::system(),
                               QObject* parent = nullptr);
  ~QuickFloatingPanelController() override;

  void show(FloatingBarMode mode) override;
  void hide() override;
  void hideImmediately() override;
  void showToast(const QString& text, bool showSpinner) override;
  void dismissToast() override;
  bool isShowing() const override { return isShowing_; }

  // The screen the setting names (its position in the screen list), else the one under the
  // mouse, else the primary screen.
  QScreen* targetScreen() const;

  QQuickWindow* panel() const { return panel_; }
  QQuickWindow* toastPanel() const { return toastPanel_; }
  const FloatingPanelViewModel& panelModel() const { return panelModel_; }
  const ToastViewModel& toastModel() const { return toastModel_; }

 private:
  QQuickWindow* createWindow(const char* qmlFile, QObject* model);

  SettingsManager& settings_;
  Clock& clock_;
  FloatingPanelViewModel panelModel_;
  ToastViewModel toastModel_;
  std::unique_ptr<QQmlEngine> engine_;
  QQuickWindow* panel_ = nullptr;
  QQuickWindow* toastPanel_ = nullptr;
  bool isShowing_ = false;
  QParallelAnimationGroup* fadeIn_ = nullptr;
  QPropertyAnimation* fadeOut_ = nullptr;
  TimerHandle toastDismissTask_;
};

}  // namespace parlwise
