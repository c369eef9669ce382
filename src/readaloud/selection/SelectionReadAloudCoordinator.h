#pragma once
// Reads aloud the text selected in the front application when the read-selection hotkey is
// pressed: hands it to the read-aloud service with the local engine and keeps the user
// informed through the overlay's toast. Main thread.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "readaloud/playback/TTSPlayback.h"
#include "readaloud/selection/DictationActivity.h"
#include "readaloud/service/TTSReadAloudService.h"

namespace parlwise {

class SelectionSource;

class SelectionReadAloudCoordinator : public QObject {
  Q_OBJECT
 public:
  SelectionReadAloudCoordinator(const DictationActivity& dictation, TTSReadAloudService& readAloudService,
                                TTSPlayback& playback, std::unique_ptr<SelectionSource> selection,
                                QObject* parent = nullptr);
  ~SelectionReadAloudCoordinator() override;

  // The hotkey action.
  void readSelectionAloud();

  std::function<void(const QString& message, bool showSpinner)> onToastRequest;
  std::function<void()> onToastDismiss;

  bool isHotkeyInitiated() const { return isHotkeyInitiated_; }

  static constexpr const char* kModelRepoID = "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice";

 private:
  QCoro::Task<> readCopiedText();
  QCoro::Task<> startReadAloud(QString text);
  void handleStateChange();
  void concludeIfNothingPlays();
  void toast(const QString& message, bool spinner);
  void dismiss();
  void failureToast(const QString& message);

  const DictationActivity& dictation_;
  TTSReadAloudService& readAloudService_;
  TTSPlayback& playback_;
  std::unique_ptr<SelectionSource> selection_;
  bool isHotkeyInitiated_ = false;
  // The run's own start publishes idle pairs before its synthesizing: those are passed over.
  bool awaitingRunStart_ = false;
  // This read-aloud's audio has played (or paused) since its run started.
  bool playbackSeen_ = false;
};

}  // namespace parlwise
