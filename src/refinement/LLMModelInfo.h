#pragma once
// The refinement language-model catalogs: the models offered, and older ones that stay valid.
#include <QList>
#include <QString>

namespace parlwise {

struct LLMModelInfo {
  QString id;  // model-hub repository, or "llamacpp/" + a GGUF model name
  QString label;
};

// In catalog order, built once.
const QList<LLMModelInfo>& llmAvailableModels();
const QList<LLMModelInfo>& llmArchivedModels();

}  // namespace parlwise
