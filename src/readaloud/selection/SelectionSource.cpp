#include "readaloud/selection/SelectionSource.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include "foundation/Log.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11Keyboard.h"

PARLWISE_DEFINE_LOG(lcSelection, "SelectionReadAloud")

namespace parlwise {

namespace {

// The front application's time to put its selection on the clipboard after the copy.
constexpr auto kCopyWait = std::chrono::milliseconds(120);

class SystemSelectionSource final : public SelectionSource {
 public:
  explicit SystemSelectionSource(Clock& clock) : clock_(clock) {}

  QCoro::Task<QString> selectedText() override {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection()) {
      const QString primary = clipboard->text(QClipboard::Selection);
      if (!primary.trimmed().isEmpty()) co_return primary;
    }
    // Fallback: take the clipboard over, copy, and see whether another owner took it back.
    // Whatever happens, the user's clipboard is put back.
    const x11::ClipboardSnapshot saved = clipboardAccess_.snapshot();
    if (!clipboardAccess_.setText(QString()) || !x11::sendCopyChord()) {
      clipboardAccess_.restore(saved);
      co_return QString();
    }
    QPointer<QClipboard> guard(clipboard);
    SleepAwaiter wait = sleepFor(clock_, kCopyWait);
    co_await wait;
    if (!guard) co_return QString();
    if (clipboard->ownsClipboard()) {
      qCInfo(lcSelection, "The synthetic copy changed nothing: no selection");
      clipboardAccess_.restore(saved);
      co_return QString();
    }
    const QString copied = clipboard->text(QClipboard::Clipboard);
    clipboardAccess_.restore(saved);
    co_return copied;
  }

 private:
  Clock& clock_;
  x11::X11Clipboard clipboardAccess_;
};

}  // namespace

std::unique_ptr<SelectionSource> SelectionSource::system(Clock& clock) {
  return std::make_unique<SystemSelectionSource>(clock);
}

}  // namespace parlwise
