#pragma once
// Puts the windows of this layer behind the application shell: the first-run wizard and the
// settings window, with the shell's services and hand-offs.
#include <QObject>
#include <memory>

namespace parlwise {
class AppDelegate;
class PermissionService;
}

namespace parlwise::ui {

class OnboardingWindowController;
class SettingsWindowController;

class UiWindows : public QObject {
  Q_OBJECT
 public:
  // Installs itself into `delegate`'s window hooks; lives as long as the delegate.
  explicit UiWindows(AppDelegate& delegate, QObject* parent = nullptr);
  ~UiWindows() override;

  void showOnboarding();
  void showSettings(const QString& section);
  OnboardingWindowController* onboarding() const { return onboarding_.get(); }
  SettingsWindowController* settings() const { return settings_.get(); }

 private:
  AppDelegate& delegate_;
  std::unique_ptr<OnboardingWindowController> onboarding_;
  std::unique_ptr<SettingsWindowController> settings_;
};

}  // namespace parlwise::ui
