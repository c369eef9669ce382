#pragma once
// What stands between a model's answer and the dictation: the answer stripped of what models
// wrap around it, and the check that it is still the user's text.
#include "foundation/LLMRefinementOptions.h"

#include <QString>
#include <QStringList>

#include <set>

namespace parlwise {

// Pure: no state, callable from any thread.
// The first "<think>" block removed (to the end of the text when it is never closed).
QString removeReasoningBlock(const QString& text);
// The reasoning block, echoed transcription markers, heading lines and leading labels removed.
QString cleanModelOutput(const QString& raw);

struct RefinementValidation {
  enum class Outcome { accepted, rejected };
  Outcome outcome = Outcome::rejected;
  // The accepted output unchanged, or the reason for the rejection (English, for the log).
  QString payload;

  static RefinementValidation accepted(QString output) { return {Outcome::accepted, std::move(output)}; }
  static RefinementValidation rejected(QString reason) { return {Outcome::rejected, std::move(reason)}; }
  bool isAccepted() const { return outcome == Outcome::accepted; }

  friend bool operator==(const RefinementValidation&, const RefinementValidation&) = default;
};

// Whether a cleaned output may replace the input. `hintWords` is the pipeline's whole list.
// On rejection the caller keeps the input text.
RefinementValidation validateRefinementOutput(const QString& output, const QString& input,
                                              const QStringList& hintWords, const LLMRefinementOptions& options);

// Share of kana and CJK ideographs among those and ASCII letters and digits; 0 without either.
double japaneseRatio(const QString& text);
// Lower-cased runs of three or more ASCII letters.
std::set<QString> asciiWords(const QString& text);
std::set<QString> newASCIIWords(const QString& output, const QString& input);

}  // namespace parlwise
