/*
 * Maps the front window's identifiers to a writing style and a paste key chord using one ordered
 * table of case-insensitive prefixes. frontmostApplicationIds collects the identifiers, and only
 * on X11. appStyleContextFor and pasteChordFor both use the same lookup, rowFor. When no row
 * matches, they fall back to the neutral style and Ctrl+V, so an empty id list, which every
 * non-X11 session produces, gets exactly those defaults.
 */
#include "dictation/ApplicationStyle.h"

#include "platform/x11/X11FrontWindow.h"

#include <QGuiApplication>

#include <array>

namespace parlwise {
namespace {

// One table entry; a row that names no chord pastes with Ctrl+V.
struct AppRow {
  const char* prefix;  // compared case-insensitively with the start of an identifier
  AppStyleContext context;
  PasteChord paste = PasteChord::ctrlV;
};

using enum AppStyleContext;
// What the VTE terminals, konsole, alacritty, kitty and most others bind.
constexpr PasteChord vte = PasteChord::ctrlShiftV;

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
    {"gnome-terminal", conciseCodeChat, vte}, {"org.gnome.Terminal", conciseCodeChat, vte},
    {"org.gnome.Console", conciseCodeChat, vte}, {"kgx", conciseCodeChat, vte},
    {"org.gnome.Ptyxis", conciseCodeChat, vte}, {"ptyxis", conciseCodeChat, vte},
    {"konsole", conciseCodeChat, vte}, {"org.kde.konsole", conciseCodeChat, vte},
    {"yakuake", conciseCodeChat, vte}, {"xfce4-terminal", conciseCodeChat, vte},
    {"mate-terminal", conciseCodeChat, vte}, {"lxterminal", conciseCodeChat, vte},
    {"qterminal", conciseCodeChat, vte}, {"tilix", conciseCodeChat, vte},
    {"com.gexperts.Tilix", conciseCodeChat, vte}, {"terminator", conciseCodeChat, vte},
    {"guake", conciseCodeChat, vte}, {"terminology", conciseCodeChat, vte},
    {"alacritty", conciseCodeChat, vte}, {"kitty", conciseCodeChat, vte},
    {"wezterm", conciseCodeChat, vte}, {"org.wezfurlong.wezterm", conciseCodeChat, vte},
    {"foot", conciseCodeChat, vte}, {"ghostty", conciseCodeChat, vte},
    {"com.mitchellh.ghostty", conciseCodeChat, vte}, {"hyper", conciseCodeChat, vte},
    {"dev.warp.Warp", conciseCodeChat, vte}, {"warp", conciseCodeChat, vte},
    {"st-256color", conciseCodeChat, vte},
    // xterm binds no clipboard paste: Shift+Insert pastes the primary selection
    {"xterm", conciseCodeChat, PasteChord::shiftInsert}, {"uxterm", conciseCodeChat, PasteChord::shiftInsert},
    // rxvt-unicode pastes the clipboard with Ctrl+Alt+V
    {"urxvt", conciseCodeChat, PasteChord::ctrlAltV}, {"rxvt", conciseCodeChat, PasteChord::ctrlAltV},
});

// Rows are the outer loop and ids the inner one, so table order decides, not id order. For ids
// ["zz.app", "aa"], a row "aa" above a row "zz" wins even though "zz.app" came first. Matching is
// by prefix, so a row "foo" also catches "foo-beta" and "foobar". A row must therefore sit above
// any shorter row that is a prefix of its own text, or it can never be reached.
const AppRow* rowFor(const QStringList& ids) {
  for (const AppRow& row : kApplications) {
    const QLatin1String prefix(row.prefix);
    for (const QString& id : ids) {
      // Empty identifiers are skipped so they never count as a match.
      if (!id.isEmpty() && id.startsWith(prefix, Qt::CaseInsensitive)) return &row;
    }
  }
  // No row matched; each caller turns this into its own default.
  return nullptr;
}

}  // namespace

// Only the xcb platform asks for the active window; other platforms, and X11 when no active window
// is found, give an empty list.
QStringList frontmostApplicationIds() {
  if (QGuiApplication::platformName() != u"xcb") return {};
  const auto window = x11::activeWindowIdentity();
  if (!window) return {};
  QStringList ids;
  // The desktop id comes first, then the WM_CLASS name and instance; empty ones are left out, so
  // the list holds zero to three ids.
  for (const QString& id : {window->desktopId, window->wmClassName, window->wmClassInstance}) {
    if (!id.isEmpty()) ids.append(id);
  }
  return ids;
}

AppStyleContext appStyleContextFor(const QStringList& ids) {
  const AppRow* row = rowFor(ids);
  // An unlisted application, or an empty id list, keeps the neutral style.
  return row ? row->context : neutral;
}

// Reads the window at the moment of the call; nothing is cached between calls.
AppStyleContext appStyleContextFromFrontmostApplication() { return appStyleContextFor(frontmostApplicationIds()); }

PasteChord pasteChordFor(const QStringList& ids) {
  const AppRow* row = rowFor(ids);
  // Only terminal rows name another chord; unlisted windows and empty id lists get Ctrl+V.
  return row ? row->paste : PasteChord::ctrlV;
}

}  // namespace parlwise
