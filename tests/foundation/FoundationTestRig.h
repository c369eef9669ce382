#pragma once
// A settings store, analytics client and clock in a temporary home, for the foundation tests.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>
#include <optional>
#include <utility>

#include "TestSupport.h"
#include "foundation/AnalyticsClient.h"
#include "foundation/AnalyticsService.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "foundation/async/Clock.h"

namespace parlwise::test {

// Sets (or, with none, unsets) environment variables for its lifetime.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<QByteArray>>> values) {
    for (const auto& [name, value] : values) {
      saved_.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
      if (value)
        qputenv(name, *value);
      else
        qunsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        qputenv(name.c_str(), *value);
      else
        qunsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<QByteArray>>> saved_;
};

struct FoundationRig {
  TemporaryHome home;
  ScopedEnvironment locale{{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", "de_DE.UTF-8"}};
  QString defaultsPath = home.configHome() + QStringLiteral("/Parlwise/defaults.json");
  QString eventsPath = home.dataHome() + QStringLiteral("/Parlwise/analytics.jsonl");
  AnalyticsClient client;
  ManualClock clock;
  std::unique_ptr<UserDefaultsStore> store;
  std::unique_ptr<AnalyticsService> analytics;

  FoundationRig() {
    client.configure(eventsPath, true);
    reopenStore();
  }

  // A new store over the same file: what the next start of the application sees.
  void reopenStore() {
    analytics.reset();
    store = std::make_unique<UserDefaultsStore>(defaultsPath);
    analytics = std::make_unique<AnalyticsService>(client, *store, clock, home.root() + QStringLiteral("/cpuinfo"));
  }

  std::unique_ptr<SettingsManager> startSettings() { return std::make_unique<SettingsManager>(*store, *analytics); }

  // Skips the first-launch step so a test sees only what it arranges.
  void markLaunchedBefore() { store->set(QStringLiteral("hasLaunchedBefore"), true); }

  QList<QJsonObject> analyticsLines() const {
    QList<QJsonObject> lines;
    QFile file(eventsPath);
    if (!file.open(QIODevice::ReadOnly)) return lines;
    for (const QByteArray& line : file.readAll().split('\n'))
      if (!line.isEmpty()) lines << QJsonDocument::fromJson(line).object();
    return lines;
  }

  // ("setting_name", "new_value") of every "settings_changed" so far.
  QList<std::pair<QString, QString>> settingsChanges() const {
    QList<std::pair<QString, QString>> changes;
    for (const QJsonObject& line : analyticsLines()) {
      if (line.value("event").toString() != QStringLiteral("settings_changed")) continue;
      const QJsonObject p = line.value("parameters").toObject();
      changes.append({p.value("setting_name").toString(), p.value("new_value").toString()});
    }
    return changes;
  }

  void clearAnalytics() { QFile::remove(eventsPath); }

  // The defaults file as the next start reads it.
  QJsonObject defaultsFile() const {
    QFile file(defaultsPath);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
  }
};

}  // namespace parlwise::test
