#pragma once
// The refinement language-model catalogs: the models offered, and older ones that stay valid.
#include <QList>
#include <QString>
#include <cstdint>

namespace parlwise {

struct LLMModelInfo {
  QString id;  // model-hub repository, or "llamacpp/" + a GGUF model name
  QString label;
  QString diskSize;      // size of the download, such as "2.3 GB"
  QString activeMemory;  // memory the loaded model needs, such as "4 GB"
  QString tooltip;       // English text, also the translation key (context "LLMModelInfo")
};

// In catalog order, built once.
const QList<LLMModelInfo>& llmAvailableModels();
const QList<LLMModelInfo>& llmArchivedModels();
// The row of either catalog, available models first; null when neither has it.
const LLMModelInfo* llmCatalogEntry(const QString& modelID);

// A catalog size text ("2.3 GB", "~1 GB", "512 kb") in bytes, decimal units; 0 when the text is
// not a size.
uint64_t parseSizeString(const QString& text);

}  // namespace parlwise
