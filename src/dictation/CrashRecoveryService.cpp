/*
 * Keeps a JSON journal of the dictation in progress in session.json, and of each detached
 * dictation in session-<id>.json. beginSession writes the journal at once and starts a 250 ms
 * polling loop that copies the live transcript whenever it changes. saveRawText switches the
 * journal to the transcribing stage and stops the loop. endSession and endDetachedSession delete a
 * journal, while keepFailedSession and keepDetachedSession only drop the in-memory copy, so
 * loadPendingJournals finds the file at the next start.
 */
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

// The scheduled callback captures this, so it must be cancelled before the object is destroyed.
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
  // Written before the first poll, so a crash right after the start still leaves a journal with
  // its language, engine and start time.
  write();
  schedulePeriodicSave();
}

void CrashRecoveryService::saveRawText(const QString& text) {
  if (!currentSession_) return;
  currentSession_->rawText = text;
  currentSession_->stage = RecoveryStage::transcribing;
  currentSession_->updatedAt = clock_.wallNow();
  // The final text has arrived; another poll of the live transcript could overwrite it.
  periodicSaveTask_.cancel();
  write();
}

void CrashRecoveryService::endSession() {
  periodicSaveTask_.cancel();
  currentSession_.reset();
  live_ = nullptr;
  // Nothing is left to recover; a file that is already missing is not an error.
  deleteRecoveryFile();
}

void CrashRecoveryService::keepFailedSession(const QString& heardText) {
  periodicSaveTask_.cancel();
  // A transcript already saved is kept; heardText only fills a journal that holds no text, and an
  // empty heardText writes nothing.
  if (currentSession_ && currentSession_->rawText.isEmpty() && !heardText.isEmpty()) {
    currentSession_->rawText = heardText;
    currentSession_->updatedAt = clock_.wallNow();
    write();
  }
  currentSession_.reset();
  live_ = nullptr;
}

namespace {

void removeJournalFile(const QString& filePath) {
  QFile file(filePath);
  if (!file.exists()) return;
  if (!file.remove()) {
    qCCritical(lcCrashRecovery).noquote() << "Failed to delete recovery file:" << log::redact(file.errorString());
  }
}

void writeJournalFile(const QString& directory, const QString& filePath, const RecoverySession& session) {
  // The directory is created on demand, so the first write still works when the directory does not
  // exist yet.
  if (!QFileInfo::exists(directory)) QDir().mkpath(directory);
  try {
    writeFileAtomically(filePath, session.toJson());
  } catch (const FileWriteError& e) {
    qCCritical(lcCrashRecovery).noquote() << "Failed to write recovery file:" << log::redact(e.description());
  }
}

}  // namespace

std::optional<RecoverySession> CrashRecoveryService::readJournal(const QString& filePath) {
  QFile file(filePath);
  if (!file.exists()) return std::nullopt;
  QString error;
  std::optional<RecoverySession> session;
  if (file.open(QIODevice::ReadOnly)) {
    session = RecoverySession::fromJson(file.readAll(), &error);
  } else {
    error = file.errorString();
  }
  if (session) return session;
  // A file that cannot be opened and a file that cannot be parsed both count as corrupt and are
  // deleted, so a bad journal is reported once instead of at every start.
  qCCritical(lcCrashRecovery).noquote() << "Corrupted recovery file, deleting:" << log::redact(error);
  removeJournalFile(filePath);
  return std::nullopt;
}

std::optional<RecoverySession> CrashRecoveryService::loadPendingSession() { return readJournal(recoveryFilePath_); }

std::vector<CrashRecoveryService::PendingJournal> CrashRecoveryService::loadPendingJournals() {
  std::vector<PendingJournal> out;
  if (auto session = loadPendingSession()) out.push_back({std::move(*session), recoveryFilePath_});
  const QDir dir(recoveryDirectory_);
  // session.json has no dash, so this pattern does not pick it up a second time; sorting by name
  // keeps the order stable between runs.
  for (const QString& name : dir.entryList({QStringLiteral("session-*.json")}, QDir::Files, QDir::Name)) {
    const QString path = dir.filePath(name);
    if (auto session = readJournal(path)) out.push_back({std::move(*session), path});
  }
  return out;
}

void CrashRecoveryService::deleteRecoveryFile() { removeJournalFile(recoveryFilePath_); }

QString CrashRecoveryService::detachedFilePath(const QUuid& id) const {
  return recoveryDirectory_ + QStringLiteral("/session-") + id.toString(QUuid::WithoutBraces) + QStringLiteral(".json");
}

std::optional<QUuid> CrashRecoveryService::detachSession() {
  periodicSaveTask_.cancel();
  if (!currentSession_) return std::nullopt;
  RecoverySession session = std::move(*currentSession_);
  currentSession_.reset();
  // The last poll may be up to 250 ms old, so a session that is still recording takes the latest
  // live transcript, if there is one, before it moves out.
  if (session.stage == RecoveryStage::recording && live_ && !live_->transcribedText().isEmpty()) {
    session.rawText = live_->transcribedText();
    session.updatedAt = clock_.wallNow();
  }
  live_ = nullptr;
  const QUuid id = session.sessionID;
  // The detached file is written before session.json is removed, so the speech is on disk in one
  // of the two files at every moment.
  writeJournalFile(recoveryDirectory_, detachedFilePath(id), session);
  deleteRecoveryFile();
  // Kept in memory so that saveDetachedRawText and endDetachedSession can find it by id.
  detached_[id] = std::move(session);
  return id;
}

void CrashRecoveryService::saveDetachedRawText(const QUuid& id, const QString& text) {
  const auto it = detached_.find(id);
  // Unknown ids, such as a session already ended or kept, are ignored.
  if (it == detached_.end()) return;
  it->second.rawText = text;
  it->second.stage = RecoveryStage::transcribing;
  it->second.updatedAt = clock_.wallNow();
  writeJournalFile(recoveryDirectory_, detachedFilePath(id), it->second);
}

void CrashRecoveryService::endDetachedSession(const QUuid& id) {
  detached_.erase(id);
  removeJournalFile(detachedFilePath(id));
}

// Only the in-memory entry is removed; its file stays on disk for the next start.
void CrashRecoveryService::keepDetachedSession(const QUuid& id) { detached_.erase(id); }

void CrashRecoveryService::write() {
  if (!currentSession_) return;
  writeJournalFile(recoveryDirectory_, recoveryFilePath_, *currentSession_);
}

void CrashRecoveryService::schedulePeriodicSave() {
  periodicSaveTask_.cancel();
  // The handle is cancelled by endSession, saveRawText and the destructor, so the callback
  // never outlives the service.
  periodicSaveTask_ = clock_.schedule(kSaveInterval, [this] { periodicSave(); });
}

void CrashRecoveryService::periodicSave() {
  // Returning here without rescheduling ends the loop once the stage is no longer recording.
  if (!currentSession_ || currentSession_->stage != RecoveryStage::recording) return;
  // A cleared live_ reads as empty text.
  const QString live = live_ ? live_->transcribedText() : QString();
  // Only a change is written, so a silent recording causes no disk writes.
  if (live != currentSession_->rawText) {
    currentSession_->rawText = live;
    currentSession_->updatedAt = clock_.wallNow();
    write();
  }
  periodicSaveTask_ = clock_.schedule(kSaveInterval, [this] { periodicSave(); });
}

}  // namespace parlwise
