#pragma once
// Formatting shared by the Debug page's sections and reports: fixed-point numbers with a full
// stop whatever the locale, the report time stamp, model labels and the pass-rate figures.
#include <QDateTime>
#include <QString>
#include <optional>

namespace parlwise::ui {

// printf's "%.<decimals>f" in the C locale.
QString fixed(double value, int decimals);
// ISO 8601 internet date-time in UTC without fractions, ending in "Z".
QString internetDateTime(const QDateTime& time);
// The catalog label of a model, the current catalog first; the identifier when neither has it.
QString modelLabel(const QString& modelID);
// The loaded model's identifier, or "None".
QString loadedModelText(const std::optional<QString>& modelID);

// How a pass rate is coloured: all passed, below the section's threshold, or neither.
enum class PassTone { allPassed, belowThreshold, normal };

struct PassRate {
  int passed = 0;
  int total = 0;
  // passed ÷ total × 100 truncated toward zero; 0 without rows.
  int percent() const;
  PassTone tone(int redBelowPercent) const;
};

// passed, " / ", total, "  (", percent, "%)".
QString passRateText(int passed, int total, int percent);
// The colour name the views use for a tone.
QString passToneColor(PassTone tone);

}  // namespace parlwise::ui
