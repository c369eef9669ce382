#pragma once
// The tray icon's menu: settings, a quick choice of the dictation language, feedback, quit.
#include <QObject>
#include <QString>
#include <QVector>
#include <functional>
#include <memory>

#include "app/state/AppState.h"

class QMenu;
class QSystemTrayIcon;

namespace parlwise {

class SettingsManager;

struct LanguageMenuItem {
  QString title;  // empty for the separator
  QString code;
  bool operator==(const LanguageMenuItem&) const = default;
};

// The language submenu for an engine's options: the system language first, then each
// option; the selected code carries a check mark.
QVector<LanguageMenuItem> languageMenuItems(const QVector<LanguageOption>& options, const QString& selectedLanguage,
                                            const QStringList& preferredLanguages);

class MenuBarMenu : public QObject {
  Q_OBJECT
 public:
  MenuBarMenu(AppState& appState, SettingsManager& settings, std::function<void()> onOpenSettings,
              std::function<void()> onOpenFeedback, QObject* parent = nullptr);
  ~MenuBarMenu() override;

  QMenu* menu() const { return menu_.get(); }
  QMenu* languageMenu() const { return languageMenu_; }
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }
  // Rebuilt each time the submenu opens, so it follows the engine setting.
  void rebuildLanguageMenu();
  void selectLanguage(const QString& code);

 private:
  void updateIcon();
  void updateVisibility();

  AppState& appState_;
  SettingsManager& settings_;
  std::unique_ptr<QMenu> menu_;
  QMenu* languageMenu_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace parlwise
