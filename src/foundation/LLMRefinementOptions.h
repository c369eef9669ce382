#pragma once
#include "foundation/AppStyleContext.h"

#include <QString>

#include <optional>

namespace parlwise {

struct LLMRefinementOptions {
  bool convertToKeigo = false;
  bool removeFillers = false;
  bool compressText = false;
  // Present but empty still asks for a translation.
  std::optional<QString> translateToLanguage;
  std::optional<QString> customPrompt;
  std::optional<QString> styleContext;
  std::optional<AppStyleContext> appContext;

  bool hasCustomPrompt() const { return customPrompt && !customPrompt->isEmpty(); }
  bool hasStyleContext() const { return styleContext && !styleContext->isEmpty(); }

  // Nothing beyond cleaning is asked for: the short prompt and a smaller token budget do.
  // Filler removal and the target application do not count.
  bool isPlainCleanup() const {
    return !convertToKeigo && !compressText && !translateToLanguage && !hasCustomPrompt() && !hasStyleContext();
  }
};

// What a prompt builder hands to the generating back end.
struct RefinePromptSpec {
  QString systemPrompt;
  QString userPrompt;
  int maxTokens = 0;

  friend bool operator==(const RefinePromptSpec&, const RefinePromptSpec&) = default;
};

}  // namespace parlwise
