#pragma once
// The local usage-analytics client: events and user properties are appended as JSON lines
// to a file in the data folder while collection is on; nothing is written while it is off.
#include <QString>
#include <QVariantMap>
#include <mutex>

namespace parlwise {

class AnalyticsClient {
 public:
  static AnalyticsClient& shared();
  // $XDG_DATA_HOME/Parlwise/analytics.jsonl
  static QString standardFilePath();

  AnalyticsClient() = default;
  AnalyticsClient(const AnalyticsClient&) = delete;
  AnalyticsClient& operator=(const AnalyticsClient&) = delete;

  // Done once at start-up with the stored analytics switch; events sent before are dropped.
  void configure(const QString& filePath, bool collectionEnabled);
  bool isConfigured() const;
  void setCollectionEnabled(bool enabled);
  bool isCollectionEnabled() const;

  // Values keep their kinds: strings, integers, doubles, Booleans.
  void logEvent(const QString& name, const QVariantMap& parameters);
  void setUserProperty(const QString& name, const QString& value);

 private:
  void appendLocked(const QByteArray& line);

  mutable std::mutex mutex_;
  QString filePath_;
  bool configured_ = false;
  bool collectionEnabled_ = false;
};

}  // namespace parlwise
