#include "dictation/TextInjectionService.h"

#include "dictation/ApplicationStyle.h"
#include "foundation/Log.h"

#include <algorithm>
#include <memory>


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
  // A reader may ask more than once, so the text stays until the backend's settle time has
  // passed without another fetch, at most kRestoreBound after the first one. Each round is
  // resumed by the first of: a fetch, its timer, the cancellation, the service's destruction
  // (which throws).
  const Clock::Duration settle = backend_->fetchSettleTime();
  auto fetches = std::make_shared<int>(0);
  Clock::TimePoint settleBound{};
  for (int seen = 0; !cancellation.isCancelled();) {
    Clock::Duration wait = kRestoreBound;
    if (seen > 0) {
      wait = std::min(settle, std::chrono::duration_cast<Clock::Duration>(settleBound - clock_.now()));
      if (wait <= Clock::Duration::zero()) break;
    }
    Wake woken(lifetime_);
    // Never resumed inside the emitter's or the canceller's call stack.
    const auto connection = connect(backend_.get(), &PasteBackend::textFetched, this,
                                    [fetches, wake = woken.later()] {
                                      ++*fetches;
                                      wake();
                                    });
    TimerHandle timer = clock_.schedule(wait, woken.now());
    cancellation.onCancel(woken.later());
    co_await woken;
    timer.cancel();
    QObject::disconnect(connection);
    if (*fetches == seen) break;  // the round's time ran out
    if (seen == 0) settleBound = clock_.now() + kRestoreBound;
    seen = *fetches;
  }
}

QCoro::Task<> TextInjectionService::inject(QString text, bool copyToClipboard, CancellationToken cancellation) {
  std::optional<ClipboardSnapshot> snapshot;
  if (!copyToClipboard) snapshot = backend_->snapshot();
  const PasteChord chord = pasteChordFor(backend_->frontApplicationIds());
  if (!backend_->setText(text, pastesPrimarySelection(chord))) {
    const QString description = QStringLiteral("The text could not be put on the clipboard.");
    qCWarning(lcInjection).noquote() << description;
    emit pasteFailed(description);
    throw TextInjectionError(TextInjectionError::Code::clipboardUnavailable, description);
  }
  if (!backend_->sendPasteChord(chord)) {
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
  if (pastesPrimarySelection(chord)) backend_->restorePrimary();
}

}  // namespace parlwise
