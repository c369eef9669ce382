// The tray menu: its items, the language submenu for the selected engine and the tray icon.
#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "app/menu/MenuBarMenu.h"
#include "foundation/SettingsManager.h"

using namespace parlwise;

namespace {

// Title prefixes: a check mark for the selected language, four spaces otherwise, and a
// left-to-right mark before each language name.
const QString kCheck = QStringLiteral("\u2713 "), kPad = QStringLiteral("    "), kLrm = QStringLiteral("\u200E");

// The items are the system-language entry, a separator with an empty title, then one per engine
// option. The system entry takes the first preferred locale's language without its region. It
// falls back to English when the engine lacks that language or none is preferred. It is checked
// when it equals the selection, so the selected language can appear checked twice.
TEST(LanguageMenuItems, SystemLanguageThenTheEnginesOptions) {
  struct Case {
    const char* name;
    QString engine;
    QStringList preferred;
    QString selected;
    QString systemTitle;
    QString systemCode;
  } cases[] = {
      {"English system", "qwen", {"en-US"}, "ja", kPad + "System Language (English)", "en"},
      {"region dropped, selection checked twice", "qwen", {"pt-BR", "en"}, "pt", kCheck + "System Language (Português)",
       "pt"},
      {"a language the engine lacks falls back to English", "apple_v2", {"bg"}, "en",
       kCheck + "System Language (English)", "en"},
      {"no preferred language", "", {}, "fr", kPad + "System Language (English)", "en"},
  };
  for (const auto& c : cases) {
    const auto options = languageOptions(c.engine);
    const auto items = languageMenuItems(options, c.selected, c.preferred);
    ASSERT_EQ(items.size(), options.size() + 2) << c.name;
    EXPECT_EQ(items[0], (LanguageMenuItem{c.systemTitle, c.systemCode})) << c.name;
    EXPECT_TRUE(items[1].title.isEmpty()) << c.name << ": a separator";
    for (int i = 0; i < options.size(); ++i) {
      const QString prefix = options[i].code == c.selected ? kCheck : kPad;
      EXPECT_EQ(items[i + 2], (LanguageMenuItem{prefix + kLrm + options[i].name, options[i].code})) << c.name;
    }
  }
}

class Menu : public ::testing::Test {
 protected:
  test::TemporaryHome home;
  AppState state;
  SettingsManager settings;
  int openedSettings = 0, openedFeedback = 0;
  // Declared after state and settings, so both already exist when the menu is built. The two
  // callbacks count how often each window was asked for.
  MenuBarMenu menu{state, settings, [this] { ++openedSettings; }, [this] { ++openedFeedback; }};
};

// Triggers the actions at positions 0 and 3, Settings and Send Feedback, each of which must call
// its callback once.
TEST_F(Menu, HasItsItemsInOrderAndRunsTheirActions) {
  QStringList titles;
  for (QAction* a : menu.menu()->actions()) titles << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(titles, QStringList({"Settings", "Language", "-", "Send Feedback", "-", "Quit Parlwise"}));
  EXPECT_EQ(menu.menu()->actions().last()->shortcut(), QKeySequence(QKeySequence::Quit));
  menu.menu()->actions()[0]->trigger();
  menu.menu()->actions()[3]->trigger();
  EXPECT_EQ(openedSettings, 1);
  EXPECT_EQ(openedFeedback, 1);
}

TEST_F(Menu, ChoosingALanguageSetsStateAndSettingAndTheListFollowsTheEngine) {
  settings.setSelectedASREngine("qwen");
  menu.rebuildLanguageMenu();
  const auto actions = menu.languageMenu()->actions();
  // 47 is the 45 qwen options plus the system entry and the separator. For apple_v2 it is 21 + 2 =
  // 23.
  EXPECT_EQ(actions.size(), 47);
  auto french = std::find_if(actions.begin(), actions.end(), [](QAction* a) { return a->text().endsWith("Français"); });
  ASSERT_NE(french, actions.end());
  (*french)->trigger();
  EXPECT_EQ(state.selectedLanguage(), "fr");
  EXPECT_EQ(settings.selectedLanguage(), "fr");

  settings.setSelectedASREngine("apple_v2");
  menu.rebuildLanguageMenu();
  EXPECT_EQ(menu.languageMenu()->actions().size(), 23);
  EXPECT_EQ(state.selectedLanguage(), "fr");  // a new engine changes no selection
}

TEST_F(Menu, TrayIconFollowsTheSettingAndShowsTranscribing) {
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the tray host of the rigs";
  EXPECT_TRUE(menu.trayIcon()->isVisible());
  // The cache key identifies the icon image, so a different key shows that the transcribing state
  // swapped the icon.
  const qint64 idleIcon = menu.trayIcon()->icon().cacheKey();
  state.setRecordingState(RecordingState::transcribing);
  EXPECT_NE(menu.trayIcon()->icon().cacheKey(), idleIcon);
  state.setRecordingState(RecordingState::recording);
  EXPECT_FALSE(menu.trayIcon()->icon().pixmap(18, 18).isNull());
  settings.setShowMenuBarIcon(false);
  EXPECT_FALSE(menu.trayIcon()->isVisible());
}

}  // namespace
