#pragma once
// The business-style (keigo) check: three casual Japanese samples refined with keigo forced
// on, each output judged by rules that apply to its input, and the Markdown reports.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

#include "ui/debug/DebugFormat.h"

namespace parlwise::ui {

struct KeigoSample {
  QString label;
  QString text;
};
const QList<KeigoSample>& keigoSamples();

struct KeigoVerificationResult {
  QUuid id;
  QString sampleLabel;
  QString input;
  QString output;
  double durationMs = 0;
  QDateTime timestamp;
  bool isError = false;
  std::optional<QString> errorMessage;
};

struct KeigoIndicator {
  QString name;
  bool passed = false;
  friend bool operator==(const KeigoIndicator&, const KeigoIndicator&) = default;
};

// The rules that apply to the input, in rule order.
QList<KeigoIndicator> keigoIndicators(const QString& input, const QString& output);
// Over every indicator of every result, error results judged on their empty output.
PassRate keigoPassRate(const QList<KeigoVerificationResult>& results);
// The on-screen pass rate is red below this percentage.
constexpr int kKeigoRedBelowPercent = 70;

QString keigoReport(const KeigoVerificationResult& result);
// The header (model, time, pass rate, count) and every result's report.
QString keigoWholeReport(const QList<KeigoVerificationResult>& results, const std::optional<QString>& modelID,
                         const QDateTime& now);

}  // namespace parlwise::ui
