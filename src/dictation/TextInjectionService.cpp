#include "dictation/TextInjectionService.h"

#include "dictation/ApplicationStyle.h"
#include "foundation/Log.h"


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

QCoro::Task<> TextInjectionService::waitForFetch(CancellationToken cancellation) {
  // Resumed by the first of: fetched, bound reached, cancelled, service destroyed (which throws).
  Wake fetched(lifetime_);
  // Never resumed inside the emitter's or the canceller's call stack.
  const auto connection = connect(backend_.get(), &PasteBackend::textFetched, this, fetched.later());
  TimerHandle bound = clock_.schedule(kRestoreBound, fetched.now());
  cancellation.onCancel(fetched.later());
  if (!cancellation.isCancelled()) co_await fetched;
  bound.cancel();
  QObject::disconnect(connection);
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
