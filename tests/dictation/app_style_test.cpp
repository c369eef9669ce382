/*
 * Checks that style contexts round-trip through their raw names. It also checks how lists of
 * window application identifiers map to a writing style and a paste key chord. Chat clients map to
 * casual, mail clients to formal, and editors, IDEs and terminals to concise. Browsers, other
 * editors and unknown windows map to neutral.
 */
#include <gtest/gtest.h>

#include "dictation/ApplicationStyle.h"
#include "foundation/AppStyleContext.h"

#include <vector>

using namespace parlwise;

// Matching is exact: a capitalized name and an empty string both give no context.
TEST(AppStyleContext, RawValuesAreExactlyTheCaseNames) {
  for (auto c : {AppStyleContext::casualShort, AppStyleContext::formalEmail, AppStyleContext::conciseCodeChat,
                 AppStyleContext::neutral}) {
    EXPECT_EQ(appStyleContextFromRawValue(rawValue(c)), c);
  }
  EXPECT_EQ(appStyleContextFromRawValue(QStringLiteral("Neutral")), std::nullopt);
  EXPECT_EQ(appStyleContextFromRawValue(QString()), std::nullopt);
}

// Most terminals paste with Ctrl+Shift+V. The xterm family uses Shift+Insert and urxvt uses
// Ctrl+Alt+V; everything else uses Ctrl+V. An empty list or an empty identifier falls back to
// neutral and Ctrl+V.
TEST(AppStyleContext, LinuxApplicationsMapOntoTheStyles) {
  struct Case {
    QStringList ids;
    AppStyleContext context;
    PasteChord paste;
  };
  using enum AppStyleContext;
  const std::vector<Case> cases = {
      {{"com.slack.Slack", "Slack", "slack"}, casualShort, PasteChord::ctrlV},
      {{"discord", "discord"}, casualShort, PasteChord::ctrlV},
      {{"org.telegram.desktop", "TelegramDesktop"}, casualShort, PasteChord::ctrlV},
      {{"org.mozilla.Thunderbird", "thunderbird", "Mail"}, formalEmail, PasteChord::ctrlV},
      {{"org.gnome.Evolution"}, formalEmail, PasteChord::ctrlV},
      {{"Code", "code"}, conciseCodeChat, PasteChord::ctrlV},
      {{"jetbrains-idea", "jetbrains-idea"}, conciseCodeChat, PasteChord::ctrlV},
      {{"jetbrains-pycharm-ce"}, conciseCodeChat, PasteChord::ctrlV},
      {{"org.gnome.Terminal", "Gnome-terminal"}, conciseCodeChat, PasteChord::ctrlShiftV},
      {{"konsole"}, conciseCodeChat, PasteChord::ctrlShiftV},
      {{"XTerm", "xterm"}, conciseCodeChat, PasteChord::shiftInsert},
      {{"UXTerm", "uxterm"}, conciseCodeChat, PasteChord::shiftInsert},
      {{"URxvt", "urxvt"}, conciseCodeChat, PasteChord::ctrlAltV},
      {{"xfce4-terminal", "Xfce4-terminal"}, conciseCodeChat, PasteChord::ctrlShiftV},
      {{"Alacritty", "alacritty"}, conciseCodeChat, PasteChord::ctrlShiftV},
      {{"kitty"}, conciseCodeChat, PasteChord::ctrlShiftV},
      {{"firefox", "Navigator"}, neutral, PasteChord::ctrlV},
      {{"google-chrome"}, neutral, PasteChord::ctrlV},
      {{"org.gnome.TextEditor"}, neutral, PasteChord::ctrlV},
      {{}, neutral, PasteChord::ctrlV},
      {{""}, neutral, PasteChord::ctrlV},
  };
  for (const Case& c : cases) {
    // The joined identifiers label any failure with the case that broke.
    EXPECT_EQ(appStyleContextFor(c.ids), c.context) << c.ids.join(',').toStdString();
    EXPECT_EQ(pasteChordFor(c.ids), c.paste) << c.ids.join(',').toStdString();
  }
}
