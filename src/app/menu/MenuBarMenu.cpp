/*
 * Builds the tray icon and its menu, and keeps both in step with the app state and the settings.
 * The language submenu is regenerated from languageMenuItems each time it opens. Choosing an item
 * writes its code to both the app state and the settings. Through connections made in the
 * constructor, the icon follows the recording state and its visibility follows the show-icon
 * setting.
 */
#include "app/menu/MenuBarMenu.h"

#include <QApplication>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include "foundation/SettingsManager.h"

namespace parlwise {

namespace {

const QString kCheck = QStringLiteral("\u2713 ");
// Four spaces, so unchecked titles start roughly where checked ones do after the check mark and
// its space.
const QString kNoCheck = QStringLiteral("    ");
// Put before each option's native name so the item's text keeps running left to right even when
// the name is written right to left, as the Arabic or Hebrew entries are.
const QString kLeftToRightMark = QStringLiteral("\u200E");

QIcon filledIcon() {
  QIcon icon(QStringLiteral(":/icons/parlwise.svg"));
  icon.setIsMask(true);
  return icon;
}

// Three dots in a circle, drawn: the busy icon while a dictation is transcribed.
QIcon ellipsisIcon() {
  // A 36 by 36 pixmap holding a circle of diameter 32, inset by 2, and three dots of radius 2.2
  // centred at x 10, 18 and 26 on the middle row.
  QPixmap pixmap(36, 36);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::black, 3));
  p.drawEllipse(QRectF(2, 2, 32, 32));
  p.setBrush(Qt::black);
  for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(10 + i * 8, 18), 2.2, 2.2);
  QIcon icon(pixmap);
  icon.setIsMask(true);
  return icon;
}

}  // namespace

QVector<LanguageMenuItem> languageMenuItems(const QVector<LanguageOption>& options, const QString& selectedLanguage,
                                            const QStringList& preferredLanguages) {
  // Only the first preferred UI language counts, and with none English is assumed. Example:
  // "pt-BR" gives "pt", which is used if an option has that code, so the first item reads "System
  // Language (Português)"; an unoffered "xx" falls back to "en".
  const QString preferred = preferredLanguages.isEmpty() ? QStringLiteral("en") : preferredLanguages.first();
  const QString canonical = QLocale(preferred).name();  // "pt-BR" -> "pt_BR"
  const QString twoLetters = canonical.left(2);
  const bool offered = std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.code == twoLetters; });
  const QString systemCode = offered ? twoLetters : QStringLiteral("en");
  // Stays the bare code when no option carries it, as happens for "en" if an engine's options
  // leave English out.
  QString systemName = systemCode;
  for (const auto& o : options)
    if (o.code == systemCode) {
      systemName = o.name;
      break;
    }
  auto prefix = [&](const QString& code) { return code == selectedLanguage ? kCheck : kNoCheck; };
  QVector<LanguageMenuItem> items;
  // The system item selects a real code, so when that code is the selection, both this item and
  // that language's own row carry the check mark. The empty item that follows becomes a separator.
  items.append({prefix(systemCode) + QObject::tr("System Language") + QStringLiteral(" (%1)").arg(systemName), systemCode});
  items.append(LanguageMenuItem{});
  for (const auto& o : options) items.append({prefix(o.code) + kLeftToRightMark + o.name, o.code});
  return items;
}

MenuBarMenu::MenuBarMenu(AppState& appState, SettingsManager& settings, std::function<void()> onOpenSettings,
                         std::function<void()> onOpenFeedback, QObject* parent)
    : QObject(parent), appState_(appState), settings_(settings), menu_(std::make_unique<QMenu>()) {
  connect(menu_->addAction(tr("Settings")), &QAction::triggered, this, [onOpenSettings] {
    if (onOpenSettings) onOpenSettings();
  });
  languageMenu_ = menu_->addMenu(tr("Language"));
  // The direct call below fills the submenu before its first opening; later openings rebuild it
  // through this connection.
  connect(languageMenu_, &QMenu::aboutToShow, this, &MenuBarMenu::rebuildLanguageMenu);
  rebuildLanguageMenu();
  menu_->addSeparator();
  connect(menu_->addAction(tr("Send Feedback")), &QAction::triggered, this, [onOpenFeedback] {
    if (onOpenFeedback) onOpenFeedback();
  });
  menu_->addSeparator();
  QAction* quit = menu_->addAction(tr("Quit Parlwise"));
  quit->setShortcut(QKeySequence::Quit);
  connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);

  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setToolTip(QStringLiteral("Parlwise"));
  tray_->setContextMenu(menu_.get());
  // A left click opens the same menu, as a pull-down menu does.
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
  connect(&appState_, &AppState::recordingStateChanged, this, &MenuBarMenu::updateIcon);
  connect(&settings_, &SettingsManager::showMenuBarIconChanged, this, &MenuBarMenu::updateVisibility);
  updateIcon();
  updateVisibility();
}

// Defined here, where QMenu and QSystemTrayIcon are complete types, as the unique_ptr members
// need. tray_ is declared after menu_, so the tray is destroyed before the menu it uses as its
// context menu.
MenuBarMenu::~MenuBarMenu() = default;

void MenuBarMenu::rebuildLanguageMenu() {
  // clear() deletes the previous actions, and their connections with them, so repeated openings
  // don't pile up handlers.
  languageMenu_->clear();
  const auto items = languageMenuItems(languageOptions(settings_.selectedASREngine()), appState_.selectedLanguage(),
                                       QLocale::system().uiLanguages());
  for (const auto& item : items) {
    if (item.title.isEmpty()) {
      languageMenu_->addSeparator();
      continue;
    }
    // Copied into the lambda by value, since item refers into a local list that is gone by the
    // time the action fires.
    const QString code = item.code;
    connect(languageMenu_->addAction(item.title), &QAction::triggered, this, [this, code] { selectLanguage(code); });
  }
}

void MenuBarMenu::selectLanguage(const QString& code) {
  // The app state changes what the running session uses now; the settings receive the same choice
  // as well.
  appState_.setSelectedLanguage(code);
  settings_.setSelectedLanguage(code);
}

void MenuBarMenu::updateIcon() {
  // Only the transcribing phase shows the dots; idle and recording both show the normal icon.
  tray_->setIcon(appState_.recordingState() == RecordingState::transcribing ? ellipsisIcon() : filledIcon());
}

void MenuBarMenu::updateVisibility() { tray_->setVisible(settings_.showMenuBarIcon()); }

}  // namespace parlwise
