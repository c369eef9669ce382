#include "dictation/CrashRecoveryService.h"

#include "foundation/AtomicFile.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariant>

PARLWISE_DEFINE_LOG(lcCrashRecovery, "CrashRecovery")

namespace parlwise {

CrashRecoveryService::CrashRecoveryService(Clock& clock)
    : clock_(clock),
      recoveryDirectory_(paths::applicationSupport() + QStringLiteral("/recovery")),
      recoveryFilePath_(recoveryDirectory_ + QStringLiteral("/session.json")) {}

CrashRecoveryService::~CrashRecoveryService() { periodicSaveTask_.cancel(); }

void CrashRecoveryService::beginSession(const QString& language, const QString& engine, const DictationState* live) {
  live_ = live;
  RecoverySession s;
  s.sessionID = QUuid::createUuid();
  s.startedAt = clock_.wallNow();
  s.language = language;
  s.engine = engine;
  s.stage = RecoveryStage::recording;
  s.updatedAt = clock_.wallNow();
  currentSession_ = std::move(s);
  write();
  schedulePeriodicSave();
}

void CrashRecoveryService::saveRawText(const QString& text) {
  if (!currentSession_) return;
  currentSession_->rawText = text;
  currentSession_->stage = RecoveryStage::transcribing;
  currentSession_->updatedAt = clock_.wallNow();
  periodicSaveTask_.cancel();
  write();
}

void CrashRecoveryService::endSession() {
  periodicSaveTask_.cancel();
  currentSession_.reset();
  live_ = nullptr;
  deleteRecoveryFile();
}

void CrashRecoveryService::keepFailedSession(const QString& heardText) {
  periodicSaveTask_.cancel();
  if (currentSession_ && currentSession_->rawText.isEmpty() && !heardText.isEmpty()) {
    currentSession_->rawText = heardText;
    currentSession_->updatedAt = clock_.wallNow();
    write();
  }
  currentSession_.reset();
  live_ = nullptr;
}

std::optional<RecoverySession> CrashRecoveryService::loadPendingSession() {
  QFile file(recoveryFilePath_);
  if (!file.exists()) return std::nullopt;
  QString error;
  std::optional<RecoverySession> session;
  if (file.open(QIODevice::ReadOnly)) {
    session = RecoverySession::fromJson(file.readAll(), &error);
  } else {
    error = file.errorString();
  }
  if (session) return session;
  qCCritical(lcCrashRecovery).noquote() << "Corrupted recovery file, deleting:" << log::redact(error);
  deleteRecoveryFile();
  return std::nullopt;
}

void CrashRecoveryService::deleteRecoveryFile() {
  QFile file(recoveryFilePath_);
  if (!file.exists()) return;
  if (!file.remove()) {
    qCCritical(lcCrashRecovery).noquote() << "Failed to delete recovery file:" << log::redact(file.errorString());
  }
}

void CrashRecoveryService::write() {
  if (!currentSession_) return;
  if (!QFileInfo::exists(recoveryDirectory_)) QDir().mkpath(recoveryDirectory_);
  try {
    writeFileAtomically(recoveryFilePath_, currentSession_->toJson());
  } catch (const FileWriteError& e) {
    qCCritical(lcCrashRecovery).noquote() << "Failed to write recovery file:" << log::redact(e.description());
  }
}

void CrashRecoveryService::schedulePeriodicSave() {
  periodicSaveTask_.cancel();
  // The handle is cancelled by endSession, saveRawText and the destructor, so the callback
  // never outlives the service.
  periodicSaveTask_ = clock_.schedule(kSaveInterval, [this] { periodicSave(); });
}

void CrashRecoveryService::periodicSave() {
  if (!currentSession_ || currentSession_->stage != RecoveryStage::recording) return;
  const QString live = live_ ? live_->transcribedText() : QString();
  if (live != currentSession_->rawText) {
    currentSession_->rawText = live;
    currentSession_->updatedAt = clock_.wallNow();
    write();
  }
  periodicSaveTask_ = clock_.schedule(kSaveInterval, [this] { periodicSave(); });
}

}  // namespace parlwise
