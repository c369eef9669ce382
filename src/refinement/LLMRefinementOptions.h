/*
 * The switches one refinement request carries: three style flags plus an optional target language,
 * custom prompt, style text and app context, all unset by default.
 */
#pragma once
#include "refinement/AppStyleContext.h"

#include <QString>

#include <optional>

namespace parlwise {

struct LLMRefinementOptions {
  bool convertToKeigo = false;
  bool removeFillers = false;
  bool compressText = false;
  std::optional<QString> translateToLanguage;
  std::optional<QString> customPrompt;
  std::optional<QString> styleContext;
  std::optional<AppStyleContext> appContext;
};

}  // namespace parlwise
