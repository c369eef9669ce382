#pragma once
// Owns the settings window: shows an existing one (also one that was minimised) unchanged, or
// builds a new window with a fresh view at the requested section. Every showing is logged with
// its page, which is how a started program tells where its window opened.
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <memory>

#include "ui/settings/SettingsSection.h"
#include "ui/settings/SettingsViewModel.h"

class QQmlEngine;
class QQuickWindow;

namespace parlwise::ui {

class SettingsWindowController : public QObject {
  Q_OBJECT
 public:
  explicit SettingsWindowController(SettingsServices services, QObject* parent = nullptr);
  ~SettingsWindowController() override;

  void show(SettingsSection initialSection);
  // As show(), and an open window changes to the section too.
  void showAt(SettingsSection section);
  QQuickWindow* window() const;
  SettingsViewModel* viewModel() const { return viewModel_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void logShown() const;
  SettingsServices services_;
  std::unique_ptr<QQmlEngine> engine_;
  // Held as its base: the event filter still reads it while the window is being destroyed.
  QPointer<QWindow> window_;
  QPointer<SettingsViewModel> viewModel_;
};

// The engine every window of this layer uses, with the module's types registered.
std::unique_ptr<QQmlEngine> makeUiEngine();

}  // namespace parlwise::ui
