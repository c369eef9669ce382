#pragma once
// The first-run window. Either the wizard completes (the window closes quietly and onComplete
// runs once), or the user closes it early: the eight settings it may have changed are put back
// as they were when the window was built, and the application quits.
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QWindow>
#include <functional>
#include <memory>
#include <optional>

#include "ui/onboarding/OnboardingWizardModel.h"

class QQmlEngine;
class QQuickWindow;

namespace parlwise::ui {

// The settings the wizard may change, by their property names, in the order an early close writes
// them back: the engine first, as choosing one may rewrite the language.
const QList<const char*>& wizardSettings();

struct OnboardingSettingsSnapshot {
  QVariantMap values;  // by property name

  static OnboardingSettingsSnapshot take(const SettingsManager& settings);
  void restore(SettingsManager& settings) const;
};

class OnboardingWindowController : public QObject {
  Q_OBJECT
 public:
  explicit OnboardingWindowController(OnboardingServices services, QObject* parent = nullptr);
  ~OnboardingWindowController() override;

  std::function<void()> onComplete;
  std::function<void()> onRequestHotkeySetup;
  std::function<void()> onRequestToggleLLMSetup;
  // How an early close ends the application; the normal quit by default.
  std::function<void()> terminate;

  void show();
  QQuickWindow* window() const;
  OnboardingWizardModel* wizard() const { return wizard_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void complete();
  void windowWillClose();

  OnboardingServices services_;
  std::unique_ptr<QQmlEngine> engine_;
  // Held as its base: the event filter still reads it while the window is being destroyed.
  QPointer<QWindow> window_;
  QPointer<OnboardingWizardModel> wizard_;
  bool isCompleting_ = false;
  std::optional<OnboardingSettingsSnapshot> settingsSnapshot_;
};

}  // namespace parlwise::ui
