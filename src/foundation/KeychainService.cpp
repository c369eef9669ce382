/*
 * Stores and reads UTF-8 text secrets in the desktop keyring through QtKeychain, turning its
 * asynchronous jobs into blocking calls. Each operation builds a job on the stack, runs it to
 * completion in a local event loop, and reduces the result to an Outcome whose status uses the
 * service's own codes. save checks the text's encoding and looks the item up before writing, and
 * throws on failure; read and deleteItem log failures and return normally. Account names pass
 * through log::redact before any log line.
 */
#include "foundation/KeychainService.h"

#include <QEventLoop>
#include <qt6keychain/keychain.h>

#include "foundation/Log.h"

PARLWISE_DEFINE_LOG(lcKeychain, "Keychain")

namespace parlwise {
namespace {

// Holds the result of one job: its status, the keyring's error text when it gave one, and the
// bytes of a successful read.
struct Outcome {
  int status = KeychainService::successStatus;
  std::optional<QString> message;
  QByteArray data;
};

int statusOf(QKeychain::Error error) {
  // The library's not-found error becomes itemNotFoundStatus. Every other error, NoError included,
  // keeps its enum number, and the successStatus comparisons rely on NoError being 0.
  return error == QKeychain::EntryNotFound ? KeychainService::itemNotFoundStatus : static_cast<int>(error);
}

// Runs a keyring job to its end; jobs report asynchronously, callers here want an answer.
Outcome run(QKeychain::Job& job) {
  // The job lives on the caller's stack, so it must not delete itself when it finishes.
  job.setAutoDelete(false);
  // When the keyring is unavailable, the job fails rather than storing the secret in plain text.
  job.setInsecureFallback(false);
  QEventLoop loop;
  // The nested loop blocks the caller but keeps dispatching events, so other queued work can run
  // before the call returns.
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  loop.exec();
  Outcome outcome;
  outcome.status = statusOf(job.error());
  // message stays none on success or when the library gave no text; unexpectedStatus then shows
  // "unknown".
  if (job.error() != QKeychain::NoError && !job.errorString().isEmpty()) outcome.message = job.errorString();
  // Only a read job carries data, and only when it succeeds.
  if (auto* reading = qobject_cast<QKeychain::ReadPasswordJob*>(&job); reading && job.error() == QKeychain::NoError)
    outcome.data = reading->binaryData();
  return outcome;
}

Outcome find(const QString& service, const QString& account) {
  QKeychain::ReadPasswordJob job(service);
  job.setKey(account);
  return run(job);
}

Outcome write(const QString& service, const QString& account, const QByteArray& data) {
  QKeychain::WritePasswordJob job(service);
  job.setKey(account);
  job.setBinaryData(data);
  return run(job);
}

}  // namespace

KeychainError::KeychainError(Code code, int status, QString description)
    : code_(code), status_(status), description_(std::move(description)), what_(description_.toStdString()) {}

KeychainError KeychainError::unexpectedStatus(int status, std::optional<QString> message) {
  return KeychainError(Code::unexpectedStatus, status,
                       QStringLiteral("Keychain error: %1 (%2)").arg(status).arg(message.value_or(QStringLiteral("unknown"))));
}

KeychainError KeychainError::dataConversionFailed() {
  return KeychainError(Code::dataConversionFailed, 0, QStringLiteral("Keychain data conversion failed"));
}

KeychainService& KeychainService::shared() {
  // One instance per process, created on first use.
  static KeychainService service(QStringLiteral("app.parlwise.Parlwise"));
  return service;
}

KeychainService::KeychainService(QString service) : service_(std::move(service)) {}

void KeychainService::save(const QString& text, const QString& account) const {
  // Lone surrogates cannot be encoded as UTF-8.
  const QByteArray data = text.toUtf8();
  // The check runs before any keyring call, so text that cannot be encoded leaves the stored value
  // untouched.
  if (QString::fromUtf8(data) != text) throw KeychainError::dataConversionFailed();

  // The lookup stops early on keyring errors and chooses the wording of the failure log. The write
  // replaces any existing value either way.
  const Outcome match = find(service_, account);
  if (match.status != successStatus && match.status != itemNotFoundStatus) {
    qCCritical(lcKeychain, "Keychain match failed for '%s': %d", qUtf8Printable(log::redact(account)), match.status);
    throw KeychainError::unexpectedStatus(match.status, match.message);
  }
  const bool adding = match.status == itemNotFoundStatus;
  const Outcome stored = write(service_, account, data);
  if (stored.status != successStatus) {
    qCCritical(lcKeychain, adding ? "Keychain add failed for '%s': %d" : "Keychain update failed for '%s': %d",
               qUtf8Printable(log::redact(account)), stored.status);
    throw KeychainError::unexpectedStatus(stored.status, stored.message);
  }
  qCDebug(lcKeychain, "Keychain saved for '%s'", qUtf8Printable(log::redact(account)));
}

std::optional<QString> KeychainService::read(const QString& account) const {
  const Outcome found = find(service_, account);
  if (found.status == itemNotFoundStatus) return std::nullopt;
  if (found.status != successStatus) {
    qCCritical(lcKeychain, "Keychain read failed for '%s': %d", qUtf8Printable(log::redact(account)), found.status);
    return std::nullopt;
  }
  QString text = QString::fromUtf8(found.data);
  // Bytes that are not valid UTF-8 decode with replacement characters and fail this round trip, so
  // they read as none without a log line.
  if (text.toUtf8() != found.data) return std::nullopt;
  return text;
}

void KeychainService::deleteItem(const QString& account) const {
  QKeychain::DeletePasswordJob job(service_);
  job.setKey(account);
  const Outcome outcome = run(job);
  // A missing item is logged as deleted. Failures are logged and never thrown.
  if (outcome.status == successStatus || outcome.status == itemNotFoundStatus)
    qCDebug(lcKeychain, "Keychain deleted for '%s'", qUtf8Printable(log::redact(account)));
  else
    qCCritical(lcKeychain, "Keychain delete failed for '%s': %d", qUtf8Printable(log::redact(account)), outcome.status);
}

}  // namespace parlwise
