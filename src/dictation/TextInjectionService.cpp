#include "dictation/TextInjectionService.h"

#include "dictation/ApplicationStyle.h"
#include "foundation/Log.h"

#include <QPointer>
#include <QTimer>

#include <coroutine>

PARLWISE_DEFINE_LOG(lcInjection, "TextInjection")

namespace parlwise {

TextInjectionService::TextInjectionService(QObject* parent)
    : TextInjectionService(makeDesktopPasteBackend(), Clock::system(), parent) {}

TextInjectionService::TextInjectionService(std::unique_ptr<PasteBackend> backend, Clock& clock, QObject* parent)
    : QObject(parent), backend_(std::move(backend)), clock_(clock) {}

TextInjectionService::~TextInjectionService() = default;

bool TextInjectionService::isPastePermitted() const { return backend_->pastePermitted(); }

void TextInjectionService::requestAccessibilityPermission() {
  if (!backend_->pastePermitted()) qCWarning(lcInjection).noquote() << backend_->permissionHint();
}

namespace {

// Resumes the waiting coroutine once, on the first of: fetched, bound reached, cancelled.
struct FetchWait {
  struct State {
    std::coroutine_handle<> handle;
    bool done = false;
    void finish() {
      if (done || !handle) return;
      done = true;
      handle.resume();
    }
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { state->handle = h; }
  void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<> TextInjectionService::waitForFetch(CancellationToken cancellation) {
  FetchWait wait;
  std::weak_ptr<FetchWait::State> weak = wait.state;
  auto finishLater = [weak] {
    // Never resume inside the emitter's call stack.
    QTimer::singleShot(0, [weak] {
      if (auto s = weak.lock()) s->finish();
    });
  };
  const auto connection = connect(backend_.get(), &PasteBackend::textFetched, this, finishLater);
  TimerHandle bound = clock_.schedule(kRestoreBound, [weak] {
    if (auto s = weak.lock()) s->finish();
  });
  QPointer<QObject> guard(this);
  cancellation.onCancel([guard, weak] {
    if (!guard) return;
    QMetaObject::invokeMethod(guard, [weak] {
      if (auto s = weak.lock()) s->finish();
    }, Qt::QueuedConnection);
  });
  if (!cancellation.isCancelled()) co_await wait;
  bound.cancel();
  disconnect(connection);
}

QCoro::Task<> TextInjectionService::inject(QString text, bool copyToClipboard, CancellationToken cancellation) {
  std::optional<ClipboardSnapshot> snapshot;
  if (!copyToClipboard) snapshot = backend_->snapshot();
  if (!backend_->setText(text)) {
    const QString description = QStringLiteral("The text could not be put on the clipboard.");
    qCWarning(lcInjection).noquote() << description;
    emit pasteFailed(description);
    throw TextInjectionError(TextInjectionError::Code::clipboardUnavailable, description);
  }
  const bool terminal = isTerminalApplication(backend_->frontApplicationIds());
  if (!backend_->sendPasteChord(terminal)) {
    // The text stays on the clipboard so the user can paste it by hand.
    const QString description = QStringLiteral("The paste keys could not be sent: %1 The text is on the clipboard.")
                                    .arg(backend_->permissionHint());
    qCWarning(lcInjection).noquote() << description;
    emit pasteFailed(description);
    throw TextInjectionError(TextInjectionError::Code::pasteKeysUnavailable, description);
  }
  // Bound to a name first: g++ 12 may destroy temporaries of a co_await expression twice.
  auto waiting = waitForFetch(cancellation);
  co_await std::move(waiting);
  if (snapshot) backend_->restore(*snapshot);
}

}  // namespace parlwise
