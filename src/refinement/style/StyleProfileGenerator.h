#pragma once
// Asks the loaded language model to describe the user's writing style from their samples.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>

#include "foundation/StyleRecords.h"

namespace parlwise {

class LLMService;

namespace StyleProfileGenerator {

inline constexpr int kMinimumSamples = 3;
inline constexpr int kMaximumSamples = 20;

const QString& systemPrompt();
// "Text samples:\n" and the newest samples (at most 20) numbered, each cut at 300 characters,
// the listing stopped after the sample that takes it past 3000 characters. `kept` gets the
// number of samples chosen before the cut.
QString userPrompt(const QList<StyleSample>& samples, int* kept = nullptr);

// None with fewer than 3 samples, without a loaded model (none is loaded for this), or
// without a non-blank answer.
QCoro::Task<std::optional<StyleProfile>> generate(QList<StyleSample> samples, LLMService& llmService);

}  // namespace StyleProfileGenerator
}  // namespace parlwise
