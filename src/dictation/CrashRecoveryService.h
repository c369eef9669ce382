#pragma once
// The journal of the dictation in progress: <application support>/recovery/session.json,
// so that recognised speech survives a crash and becomes a history entry at the next start.
#include "dictation/RecoverySession.h"
#include "dictation/state/DictationState.h"
#include "foundation/async/Clock.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace parlwise {

class CrashRecoveryService {
 public:
  // How often the live transcript is looked at while recording; it is written only when it
  // changed, so a crash loses at most this much of what was recognised.
  static constexpr std::chrono::milliseconds kSaveInterval{250};

  explicit CrashRecoveryService(Clock& clock = Clock::system());
  ~CrashRecoveryService();
  CrashRecoveryService(const CrashRecoveryService&) = delete;
  CrashRecoveryService& operator=(const CrashRecoveryService&) = delete;

  // `live` is held weakly; its transcribed text is what the journal saves while recording.
  void beginSession(const QString& language, const QString& engine, const DictationState* live);
  void saveRawText(const QString& text);
  void endSession();
  // A dictation whose transcription failed: the journal stays for the next start instead of
  // being deleted. Its text is the live transcript saved so far, or else `heardText` (what
  // the preview heard), so the speech is not lost with the failure.
  void keepFailedSession(const QString& heardText);
  std::optional<RecoverySession> loadPendingSession();
  void deleteRecoveryFile();

  // A dictation still being finished when the next recording begins keeps its journal in a
  // file of its own until it is delivered: session.json belongs to the new recording.
  std::optional<QUuid> detachSession();
  void saveDetachedRawText(const QUuid& id, const QString& text);
  void endDetachedSession(const QUuid& id);
  // The detached journal stays on disk for the next start.
  void keepDetachedSession(const QUuid& id);

  // Every journal left behind, session.json first, each with its file.
  struct PendingJournal {
    RecoverySession session;
    QString filePath;
  };
  std::vector<PendingJournal> loadPendingJournals();

  const QString& recoveryDirectory() const { return recoveryDirectory_; }
  const QString& recoveryFilePath() const { return recoveryFilePath_; }
  const std::optional<RecoverySession>& currentSession() const { return currentSession_; }

 private:
  void write();
  QString detachedFilePath(const QUuid& id) const;
  std::optional<RecoverySession> readJournal(const QString& filePath);
  void schedulePeriodicSave();
  void periodicSave();

  Clock& clock_;
  QString recoveryDirectory_;
  QString recoveryFilePath_;
  std::optional<RecoverySession> currentSession_;
  TimerHandle periodicSaveTask_;
  QPointer<const DictationState> live_;
  std::map<QUuid, RecoverySession> detached_;
};

}  // namespace parlwise
