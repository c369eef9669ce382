#include "dictation/ApplicationStyle.h"

#include "platform/x11/X11FrontWindow.h"

#include <QGuiApplication>

#include <array>

namespace parlwise {
namespace {

struct AppRow {
  const char* prefix;  // compared case-insensitively with the start of an identifier
  AppStyleContext context;
  bool terminal = false;
};

using enum AppStyleContext;

// Linux desktop ids and WM_CLASS values; tried in order, the first matching row wins.
const std::array kApplications = std::to_array<AppRow>({
    // browsers stay neutral whatever site they show
    {"firefox", neutral}, {"org.mozilla.firefox", neutral}, {"chromium", neutral}, {"google-chrome", neutral},
    {"brave-browser", neutral}, {"microsoft-edge", neutral}, {"vivaldi", neutral}, {"org.gnome.Epiphany", neutral},
    // chat and messaging
    {"slack", casualShort}, {"com.slack.Slack", casualShort}, {"discord", casualShort},
    {"com.discordapp.Discord", casualShort}, {"signal", casualShort}, {"org.signal.Signal", casualShort},
    {"telegram", casualShort}, {"org.telegram.desktop", casualShort}, {"whatsapp", casualShort},
    {"element", casualShort}, {"im.riot.Riot", casualShort}, {"teams-for-linux", casualShort},
    {"microsoft teams", casualShort}, {"viber", casualShort}, {"com.viber.Viber", casualShort},
    {"wechat", casualShort}, {"caprine", casualShort}, {"skype", casualShort}, {"com.skype.Client", casualShort},
    {"fractal", casualShort}, {"org.gnome.Fractal", casualShort}, {"hexchat", casualShort},
    // e-mail
    {"thunderbird", formalEmail}, {"org.mozilla.Thunderbird", formalEmail}, {"betterbird", formalEmail},
    {"eu.betterbird.Betterbird", formalEmail}, {"evolution", formalEmail}, {"org.gnome.Evolution", formalEmail},
    {"geary", formalEmail}, {"org.gnome.Geary", formalEmail}, {"kmail", formalEmail}, {"org.kde.kmail2", formalEmail},
    {"mailspring", formalEmail}, {"claws-mail", formalEmail},
    // code editors and development environments
    {"code", conciseCodeChat}, {"com.visualstudio.code", conciseCodeChat}, {"vscodium", conciseCodeChat},
    {"com.vscodium.codium", conciseCodeChat}, {"cursor", conciseCodeChat}, {"jetbrains-", conciseCodeChat},
    {"com.jetbrains", conciseCodeChat}, {"zed", conciseCodeChat}, {"dev.zed.Zed", conciseCodeChat},
    {"sublime_text", conciseCodeChat}, {"com.sublimetext", conciseCodeChat}, {"gvim", conciseCodeChat},
    {"neovide", conciseCodeChat}, {"emacs", conciseCodeChat}, {"org.gnu.emacs", conciseCodeChat},
    {"kate", conciseCodeChat}, {"org.kde.kate", conciseCodeChat}, {"gnome-builder", conciseCodeChat},
    {"org.gnome.Builder", conciseCodeChat}, {"qtcreator", conciseCodeChat}, {"org.qt-project.qtcreator", conciseCodeChat},
    {"kdevelop", conciseCodeChat}, {"geany", conciseCodeChat}, {"atom", conciseCodeChat},
    // terminals
    {"gnome-terminal", conciseCodeChat, true}, {"org.gnome.Terminal", conciseCodeChat, true},
    {"org.gnome.Console", conciseCodeChat, true}, {"kgx", conciseCodeChat, true},
    {"org.gnome.Ptyxis", conciseCodeChat, true}, {"ptyxis", conciseCodeChat, true},
    {"konsole", conciseCodeChat, true}, {"org.kde.konsole", conciseCodeChat, true},
    {"yakuake", conciseCodeChat, true}, {"xfce4-terminal", conciseCodeChat, true},
    {"mate-terminal", conciseCodeChat, true}, {"lxterminal", conciseCodeChat, true},
    {"qterminal", conciseCodeChat, true}, {"tilix", conciseCodeChat, true},
    {"com.gexperts.Tilix", conciseCodeChat, true}, {"terminator", conciseCodeChat, true},
    {"guake", conciseCodeChat, true}, {"terminology", conciseCodeChat, true},
    {"alacritty", conciseCodeChat, true}, {"kitty", conciseCodeChat, true},
    {"wezterm", conciseCodeChat, true}, {"org.wezfurlong.wezterm", conciseCodeChat, true},
    {"foot", conciseCodeChat, true}, {"ghostty", conciseCodeChat, true},
    {"com.mitchellh.ghostty", conciseCodeChat, true}, {"hyper", conciseCodeChat, true},
    {"dev.warp.Warp", conciseCodeChat, true}, {"warp", conciseCodeChat, true},
    {"xterm", conciseCodeChat, true}, {"uxterm", conciseCodeChat, true}, {"urxvt", conciseCodeChat, true},
    {"rxvt", conciseCodeChat, true}, {"st-256color", conciseCodeChat, true},
});

const AppRow* rowFor(const QStringList& ids) {
  for (const AppRow& row : kApplications) {
    const QLatin1String prefix(row.prefix);
    for (const QString& id : ids) {
      if (!id.isEmpty() && id.startsWith(prefix, Qt::CaseInsensitive)) return &row;
    }
  }
  return nullptr;
}

}  // namespace

QStringList frontmostApplicationIds() {
  if (QGuiApplication::platformName() != u"xcb") return {};
  const auto window = x11::activeWindowIdentity();
  if (!window) return {};
  QStringList ids;
  for (const QString& id : {window->desktopId, window->wmClassName, window->wmClassInstance}) {
    if (!id.isEmpty()) ids.append(id);
  }
  return ids;
}

AppStyleContext appStyleContextFor(const QStringList& ids) {
  const AppRow* row = rowFor(ids);
  return row ? row->context : neutral;
}

AppStyleContext appStyleContextFromFrontmostApplication() { return appStyleContextFor(frontmostApplicationIds()); }

bool isTerminalApplication(const QStringList& ids) {
  const AppRow* row = rowFor(ids);
  return row && row->terminal;
}

}  // namespace parlwise
