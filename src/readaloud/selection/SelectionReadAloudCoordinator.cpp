/*
 * Runs one hotkey read-aloud: refuses during dictation, awaits the selected text, checks the local
 * model is on disk, prepares the large local engine and asks the service to speak it. From then on
 * the service's and the playback's stateChanged both land in handleStateChange, which turns each
 * phase and playback pair into a toast or a dismissal. Three flags carry the run between calls:
 * isHotkeyInitiated_ marks a run of this coordinator, awaitingRunStart_ ignores pairs until its
 * synthesizing appears, and playbackSeen_ tells a finished run from one whose audio has not
 * started yet.
 */
#include "readaloud/selection/SelectionReadAloudCoordinator.h"

#include <QPointer>

#include "tts/qwen3/Qwen3TTSModelCache.h"
#include "readaloud/selection/SelectionSource.h"

namespace parlwise {

SelectionReadAloudCoordinator::SelectionReadAloudCoordinator(const DictationActivity& dictation,
                                                             TTSReadAloudService& readAloudService,
                                                             TTSPlayback& playback,
                                                             std::unique_ptr<SelectionSource> selection,
                                                             QObject* parent)
    : QObject(parent),
      dictation_(dictation),
      readAloudService_(readAloudService),
      playback_(playback),
      selection_(std::move(selection)) {
  connect(&readAloudService_, &TTSReadAloudService::stateChanged, this,
          &SelectionReadAloudCoordinator::handleStateChange);
  connect(&playback_, &TTSPlayback::stateChanged, this, &SelectionReadAloudCoordinator::handleStateChange);
  // Run once so the toast matches the state at construction; with no hotkey run this only
  // dismisses or shows an earlier failure.
  handleStateChange();
}

SelectionReadAloudCoordinator::~SelectionReadAloudCoordinator() = default;

void SelectionReadAloudCoordinator::toast(const QString& message, bool spinner) {
  if (onToastRequest) onToastRequest(message, spinner);
}

void SelectionReadAloudCoordinator::dismiss() {
  if (onToastDismiss) onToastDismiss();
}

void SelectionReadAloudCoordinator::failureToast(const QString& message) {
  toast(tr("Read Aloud failed: %1").arg(message), false);
}

void SelectionReadAloudCoordinator::readSelectionAloud() {
  if (dictation_.isDictating()) {
    toast(tr("Can't read aloud while recording"), false);
    return;
  }
  // The task is not awaited: it runs to its first suspension and then continues on its own.
  readCopiedText();
}

QCoro::Task<> SelectionReadAloudCoordinator::readCopiedText() {
  QPointer<SelectionReadAloudCoordinator> self(this);
  auto reading = selection_->selectedText();
  const QString text = (co_await std::move(reading)).trimmed();
  // The coordinator may have been destroyed while the selection was being read; then nothing of it
  // is touched.
  if (!self) co_return;
  if (text.isEmpty()) {
    toast(tr("No text selected"), false);
    co_return;
  }
  startReadAloud(text);
}

QCoro::Task<> SelectionReadAloudCoordinator::startReadAloud(QString text) {
  if (text.isEmpty()) co_return;
  QPointer<SelectionReadAloudCoordinator> self(this);
  // Set before any await, so state changes that arrive while the model is checked and prepared are
  // already treated as this run's and held back until synthesizing.
  isHotkeyInitiated_ = true;
  awaitingRunStart_ = true;
  toast(tr("Loading AI model..."), true);
  QString modelFolder, codecFolder;
  try {
    modelFolder = readAloudService_.localRepoDirectory(QString::fromLatin1(kModelRepoID));
    codecFolder = readAloudService_.localRepoDirectory(QString::fromLatin1(TTSReadAloudService::kCodecRepoID));
  } catch (const std::exception& error) {
    // Each early exit clears the run, so later state changes go to the non-hotkey branch.
    isHotkeyInitiated_ = false;
    failureToast(QString::fromUtf8(error.what()));
    co_return;
  }
  if (!Qwen3TTSModelCache::isDownloaded(modelFolder, codecFolder)) {
    isHotkeyInitiated_ = false;
    toast(tr("Local TTS model is not loaded. Please load the model first."), false);
    co_return;
  }
  try {
    auto prepare = readAloudService_.prepareLocalEngine(Qwen3TTSModelSize::large);
    co_await std::move(prepare);
  } catch (const std::exception& error) {
    if (!self) co_return;
    isHotkeyInitiated_ = false;
    failureToast(QString::fromUtf8(error.what()));
    co_return;
  }
  if (!self) co_return;
  toast(tr("Synthesizing…"), true);
  // Not awaited: the run's progress comes back only through the stateChanged signals.
  readAloudService_.speak(TTSRequest{text, QStringLiteral("ja"), QStringLiteral("serena"), std::nullopt, std::nullopt},
                          TTSReadAloudService::EngineKind::local);
}

void SelectionReadAloudCoordinator::concludeIfNothingPlays() {
  // Acts only for a hotkey run past its synthesizing whose audio never played; if the service is
  // still ready and playback still idle a turn later, nothing is coming.
  if (!isHotkeyInitiated_ || awaitingRunStart_ || playbackSeen_) return;
  if (readAloudService_.phase() != TTSReadAloudService::Phase::ready) return;
  if (playback_.state() != TTSPlayback::State::idle) return;
  dismiss();
  isHotkeyInitiated_ = false;
}

void SelectionReadAloudCoordinator::handleStateChange() {
  const TTSReadAloudService::State& service = readAloudService_.state();
  const TTSPlayback::State playback = playback_.state();
  using Phase = TTSReadAloudService::Phase;
  if (!isHotkeyInitiated_) {
    // Outside a hotkey run a failure is still reported, and any other phase clears the toast.
    if (service.phase == Phase::failed) {
      failureToast(service.message);
    } else {
      dismiss();
    }
    return;
  }
  // Until this read-aloud's run has published synthesizing, every pair is an earlier run's.
  if (awaitingRunStart_) {
    if (service.phase != Phase::synthesizing) return;
    awaitingRunStart_ = false;
    playbackSeen_ = false;
  }
  switch (service.phase) {
    case Phase::synthesizing:
      toast(tr("Synthesizing…"), true);
      break;
    case Phase::failed:
      failureToast(service.message);
      // Clearing both flags ends the run so the following pairs no longer touch this toast.
      isHotkeyInitiated_ = false;
      awaitingRunStart_ = false;
      break;
    case Phase::idle:
    case Phase::ready:
      if (playback == TTSPlayback::State::playing) {
        playbackSeen_ = true;
        toast(tr("Reading aloud…"), true);
      } else if (playback == TTSPlayback::State::paused) {
        playbackSeen_ = true;
        toast(tr("Read Aloud paused"), true);
      } else if (service.phase == Phase::ready && !playbackSeen_) {
        // Ready is published just before the file starts: look again once the run has gone on.
        QMetaObject::invokeMethod(this, [this] { concludeIfNothingPlays(); }, Qt::QueuedConnection);
      } else {
        // Idle playback after the audio was seen, or an idle service, means the run is over.
        dismiss();
        isHotkeyInitiated_ = false;
      }
      break;
  }
}

}  // namespace parlwise
