#pragma once
// What the text injection needs of the desktop: the clipboard and the paste keys.
#include "foundation/async/Clock.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

namespace parlwise::uinput {
class UinputKeyboard;
}

namespace parlwise {

using ClipboardSnapshot = std::vector<std::pair<QString, QByteArray>>;

// The keys a target application pastes with. xterm's Shift+Insert pastes the primary
// selection, so the text goes there too.
enum class PasteChord { ctrlV, ctrlShiftV, ctrlAltV, shiftInsert };
inline bool pastesPrimarySelection(PasteChord chord) { return chord == PasteChord::shiftInsert; }

class PasteBackend : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~PasteBackend() override = default;

  virtual QString name() const = 0;
  // Synthetic keys can reach other applications (XTest, or a writable /dev/uinput).
  virtual bool pastePermitted() const = 0;
  // Why pasting is not possible, for the user.
  virtual QString permissionHint() const = 0;
  virtual ClipboardSnapshot snapshot() = 0;
  // With `alsoPrimary` the primary selection offers the text as well, until restorePrimary().
  virtual bool setText(const QString& text, bool alsoPrimary = false) = 0;
  virtual bool sendPasteChord(PasteChord chord) = 0;
  virtual void restore(const ClipboardSnapshot& snapshot) = 0;
  // The primary selection's contents from before setText() come back.
  virtual void restorePrimary() {}
  virtual QStringList frontApplicationIds() = 0;
  // How long the target must stay quiet after a fetch before the paste counts as done: some
  // readers ask more than once (the formats, then the text, or two forms of it).
  virtual Clock::Duration fetchSettleTime() const { return Clock::Duration::zero(); }

 signals:
  // The paste target has taken the text from the clipboard (once per request it sent).
  void textFetched();
};

// X11 (also under XWayland when Qt runs on xcb), else Wayland with uinput and wl-clipboard.
std::unique_ptr<PasteBackend> makeDesktopPasteBackend();
// The Wayland one; its keys go through `keyboard`, or without one through a uinput device made
// at the first paste.
std::unique_ptr<PasteBackend> makeWaylandPasteBackend(std::unique_ptr<uinput::UinputKeyboard> keyboard);

}  // namespace parlwise
