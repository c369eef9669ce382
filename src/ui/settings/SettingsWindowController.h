#pragma once
// Owns the settings window: shows an existing one (also one that was minimised) unchanged, or
// builds a new window with a fresh view at the requested section.
#include <QObject>
#include <QPointer>
#include <memory>

#include "ui/settings/SettingsSection.h"
#include "ui/settings/SettingsViewModel.h"

class QQmlEngine;
#include <QQuickWindow>

namespace parlwise::ui {

class SettingsWindowController : public QObject {
  Q_OBJECT
 public:
  explicit SettingsWindowController(SettingsServices services, QObject* parent = nullptr);
  ~SettingsWindowController() override;

  void show(SettingsSection initialSection);
  QQuickWindow* window() const { return window_; }
  SettingsViewModel* viewModel() const { return viewModel_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  SettingsServices services_;
  std::unique_ptr<QQmlEngine> engine_;
  QPointer<QQuickWindow> window_;
  QPointer<SettingsViewModel> viewModel_;
};

// The engine every window of this layer uses, with the module's types registered.
std::unique_ptr<QQmlEngine> makeUiEngine();

}  // namespace parlwise::ui
