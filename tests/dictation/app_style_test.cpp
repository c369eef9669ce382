#include <gtest/gtest.h>

#include "dictation/ApplicationStyle.h"
#include "refinement/AppStyleContext.h"

#include <vector>

using namespace parlwise;

TEST(AppStyleContext, RawValuesAreExactlyTheCaseNames) {
  for (auto c : {AppStyleContext::casualShort, AppStyleContext::formalEmail, AppStyleContext::conciseCodeChat,
                 AppStyleContext::neutral}) {
    EXPECT_EQ(appStyleContextFromRawValue(rawValue(c)), c);
  }
  EXPECT_EQ(appStyleContextFromRawValue(QStringLiteral("Neutral")), std::nullopt);
  EXPECT_EQ(appStyleContextFromRawValue(QString()), std::nullopt);
}

TEST(AppStyleContext, LinuxApplicationsMapOntoTheStyles) {
  struct Case {
    QStringList ids;
    AppStyleContext context;
    bool terminal;
  };
  using enum AppStyleContext;
  const std::vector<Case> cases = {
      {{"com.slack.Slack", "Slack", "slack"}, casualShort, false},
      {{"discord", "discord"}, casualShort, false},
      {{"org.telegram.desktop", "TelegramDesktop"}, casualShort, false},
      {{"org.mozilla.Thunderbird", "thunderbird", "Mail"}, formalEmail, false},
      {{"org.gnome.Evolution"}, formalEmail, false},
      {{"Code", "code"}, conciseCodeChat, false},
      {{"jetbrains-idea", "jetbrains-idea"}, conciseCodeChat, false},
      {{"jetbrains-pycharm-ce"}, conciseCodeChat, false},
      {{"org.gnome.Terminal", "Gnome-terminal"}, conciseCodeChat, true},
      {{"konsole"}, conciseCodeChat, true},
      {{"XTerm", "xterm"}, conciseCodeChat, true},
      {{"kitty"}, conciseCodeChat, true},
      {{"firefox", "Navigator"}, neutral, false},
      {{"google-chrome"}, neutral, false},
      {{"org.gnome.TextEditor"}, neutral, false},
      {{}, neutral, false},
      {{""}, neutral, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(appStyleContextFor(c.ids), c.context) << c.ids.join(',').toStdString();
    EXPECT_EQ(isTerminalApplication(c.ids), c.terminal) << c.ids.join(',').toStdString();
  }
}
