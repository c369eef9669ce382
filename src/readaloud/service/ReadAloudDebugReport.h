#pragma once
// The Markdown report of one read-aloud route run: route, time taken, the settings in force,
// the route's own figures and the result's metrics.
#include <QDateTime>
#include <QString>
#include <map>

#include "tts/records/TTSRecords.h"
#include "readaloud/service/ReadAloudSettings.h"

namespace parlwise {

struct ReadAloudDebugReportInput {
  const TTSMetrics& metrics;
  QString route;
  const std::map<QString, QString>& extras;  // listed by key in code-point order
  double routeElapsedSeconds = 0;
  QDateTime generatedAt;  // UTC
  const ReadAloudSettings& settings;
  float playbackRate = 1.0f;
};

QString makeReadAloudDebugReport(const ReadAloudDebugReportInput& input);

// The shortest decimal that reads back as the same float, with a digit after the point.
QString shortestFloatText(float value);

}  // namespace parlwise
