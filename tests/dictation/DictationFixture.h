/*
 * Sets up real settings and analytics inside a temporary home, driven by a manual clock. The
 * defaults store and the analytics service depend on members declared above them, so the
 * declaration order is their build order. The settings manager is created only after the client
 * has been pointed at its JSON-lines file. events reads that file back and collects the parameters
 * of each matching event.
 */
#pragma once
// Real settings and analytics over files in a temporary home.
#include "TestSupport.h"
#include "foundation/AnalyticsClient.h"
#include "foundation/AnalyticsService.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "foundation/async/Clock.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace parlwise::test {

struct DictationFixture {
  TemporaryHome home;
  ManualClock clock;
  UserDefaultsStore store{home.configHome() + "/defaults.json"};
  AnalyticsClient analyticsClient;
  AnalyticsService analytics{analyticsClient, store, clock};
  std::unique_ptr<SettingsManager> settings;

  DictationFixture() {
    analyticsClient.configure(analyticsFile(), true);
    settings = std::make_unique<SettingsManager>(store, analytics);
  }
  QString analyticsFile() const { return home.root() + "/analytics.jsonl"; }

  // The parameters of every event of that name, in order.
  QList<QVariantMap> events(const QString& name) const {
    QList<QVariantMap> out;
    QFile f(analyticsFile());
    // Before any event has been written there is no file, and the result is an empty list.
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
      // A line that does not parse, such as the empty one after the final newline, yields an empty
      // object and matches no name.
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      if (o.value("event").toString() == name) out.append(o.value("parameters").toObject().toVariantMap());
    }
    return out;
  }
};

}  // namespace parlwise::test
