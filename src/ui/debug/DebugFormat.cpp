/*
 * Turns numbers, times, model identifiers and test tallies into the strings the Debug page shows.
 * The pass-rate functions combine into a text and a colour name for each section.
 */
#include "ui/debug/DebugFormat.h"

#include "catalog/LLMModelInfo.h"

namespace parlwise::ui {

// %.*f takes its precision from decimals, so fixed(3.14159, 2) gives "3.14".
QString fixed(double value, int decimals) { return QString::asprintf("%.*f", decimals, value); }

QString internetDateTime(const QDateTime& time) {
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

QString modelLabel(const QString& modelID) {
  const LLMModelInfo* entry = llmCatalogEntry(modelID);
  return entry ? entry->label : modelID;
}

QString loadedModelText(const std::optional<QString>& modelID) { return modelID.value_or(QStringLiteral("None")); }

// For example, 7 passed of 9 gives 700 / 9 = 77.7…, which truncates to 77.
int PassRate::percent() const { return total > 0 ? int(double(passed) * 100.0 / double(total)) : 0; }

PassTone PassRate::tone(int redBelowPercent) const {
  // A full match is checked before the threshold, so 0 of 0 rows counts as allPassed rather than
  // red.
  if (passed == total) return PassTone::allPassed;
  return percent() < redBelowPercent ? PassTone::belowThreshold : PassTone::normal;
}

QString passRateText(int passed, int total, int percent) {
  return QStringLiteral("%1 / %2  (%3%)").arg(passed).arg(total).arg(percent);
}

QString passToneColor(PassTone tone) {
  switch (tone) {
    case PassTone::allPassed: return QStringLiteral("green");
    case PassTone::belowThreshold: return QStringLiteral("red");
    case PassTone::normal: break;
  }
  // normal maps to an empty string.
  return QString();
}

}  // namespace parlwise::ui
