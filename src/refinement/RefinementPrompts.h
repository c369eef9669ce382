#pragma once
// The prompts every refinement back end sends: the short prompt for plain cleanup, the full
// prompt around the user's template, and the tagged prompt of the own fine-tuned refiners.
#include "foundation/LLMRefinementOptions.h"
#include "foundation/LanguageNames.h"
#include "foundation/PromptTemplate.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace parlwise {

QStringList genericRefinementRules(const QString& language);
const QStringList& japaneseRefinementRules();

QString buildShortSystemPrompt(const QStringList& hintWords, const LLMRefinementOptions& options,
                               const QString& language);
QString buildFullSystemPrompt(const QStringList& hintWords, const LLMRefinementOptions& options,
                              const QString& language);

// The user message of the general prompts; the cleaner strips these markers when echoed.
inline constexpr char16_t kTranscriptionStartMarker[] = u"---TRANSCRIPTION---";
inline constexpr char16_t kTranscriptionEndMarker[] = u"---END---";
QString transcriptionEnvelope(const QString& text);

// The own refiners take option tags in front of the text and nothing else.
inline constexpr char16_t kOwnRefinerSystemPrompt[] =
    u"Refine this speech transcription. Output only the corrected text.";
QString ownRefinerUserPrompt(const QString& text, const LLMRefinementOptions& options);

// The prompt for one refinement by the language-model service: the own-refiner prompt when
// the loaded identifier begins with "parlwise/", else the short or the full prompt.
RefinePromptSpec buildRefinePromptSpec(const QString& text, const QStringList& hintWords, const QString& language,
                                       const LLMRefinementOptions& options,
                                       const std::optional<QString>& loadedModelID);

}  // namespace parlwise
