/*
 * Appends analytics records as compact JSON lines to one file, under a single mutex that guards
 * both the settings and the write. Every record is dropped until configure has run and while
 * collection is off. A write failure is logged and swallowed, so callers never see it.
 */
#include "foundation/AnalyticsClient.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "foundation/AtomicFile.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

PARLWISE_DEFINE_LOG(lcAnalytics, "Analytics")

namespace parlwise {

// Function-local static, constructed on first use.
AnalyticsClient& AnalyticsClient::shared() {
  static AnalyticsClient client;
  return client;
}

QString AnalyticsClient::standardFilePath() { return paths::applicationSupport() + QStringLiteral("/analytics.jsonl"); }

void AnalyticsClient::configure(const QString& filePath, bool collectionEnabled) {
  std::lock_guard lock(mutex_);
  filePath_ = filePath;
  configured_ = true;
  collectionEnabled_ = collectionEnabled;
}

bool AnalyticsClient::isConfigured() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

void AnalyticsClient::setCollectionEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  collectionEnabled_ = enabled;
}

bool AnalyticsClient::isCollectionEnabled() const {
  std::lock_guard lock(mutex_);
  return collectionEnabled_;
}

void AnalyticsClient::logEvent(const QString& name, const QVariantMap& parameters) {
  std::lock_guard lock(mutex_);
  if (!configured_ || !collectionEnabled_) return;
  // Each line carries a UTC ISO timestamp with milliseconds, beside the event name and its
  // parameters.
  const QJsonObject line{{QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                         {QStringLiteral("event"), name},
                         {QStringLiteral("parameters"), QJsonObject::fromVariantMap(parameters)}};
  appendLocked(QJsonDocument(line).toJson(QJsonDocument::Compact));
}

void AnalyticsClient::setUserProperty(const QString& name, const QString& value) {
  std::lock_guard lock(mutex_);
  if (!configured_ || !collectionEnabled_) return;
  const QJsonObject line{{QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                         {QStringLiteral("userProperty"), name},
                         {QStringLiteral("value"), value}};
  appendLocked(QJsonDocument(line).toJson(QJsonDocument::Compact));
}

// Called with mutex_ held. It recreates the parent folder before every line, so a deleted folder
// does not stop logging, and it adds the newline that ends each JSON line.
void AnalyticsClient::appendLocked(const QByteArray& line) {
  QDir().mkpath(QFileInfo(filePath_).absolutePath());
  try {
    appendToFile(filePath_, line + '\n');
  } catch (const FileWriteError& e) {
    qCWarning(lcAnalytics).noquote() << "Cannot append to the analytics file:" << e.description();
  }
}

}  // namespace parlwise
