/*
 * A fixed table of downloadable GGUF rows, lookups by identifier, the cache folder each repository
 * lives in, and the prompt text the engine sends. Download state is asked of GgufFileCheck on
 * every call and is never cached. Both prompt builders share one rule, suppressesThinking, which
 * decides whether the assistant turn starts with a closed think block.
 */
#include "refinement/llamacpp/LlamaCppCatalog.h"

#include "foundation/Paths.h"
#include "refinement/llamacpp/GgufFileCheck.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

namespace parlwise {

const std::vector<LlamaCppModelInfo>& LlamaCppCatalog::catalog() {
  // Fields are in struct order: identifier, repository, file name, label, download size and memory
  // while active. The table is built once and shared by reference.
  static const std::vector<LlamaCppModelInfo> rows = {
      {"llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M", "unsloth/Qwen3-4B-Instruct-2507-GGUF",
       "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "Qwen3-4B-2507 Q4_K_M", "2.5 GB", "4 GB"},
      {"llamacpp/Qwen3-4B-Instruct-2507-Q8_0", "unsloth/Qwen3-4B-Instruct-2507-GGUF",
       "Qwen3-4B-Instruct-2507-Q8_0.gguf", "Qwen3-4B-2507 Q8_0", "4.0 GB", "5 GB"},
      {"llamacpp/Qwen3.5-9B-Q4_K_M", "unsloth/Qwen3.5-9B-GGUF", "Qwen3.5-9B-Q4_K_M.gguf", "Qwen3.5-9B Q4_K_M",
       "5.7 GB", "8 GB"},
      {"llamacpp/Qwen3.5-9B-Q5_K_M", "unsloth/Qwen3.5-9B-GGUF", "Qwen3.5-9B-Q5_K_M.gguf", "Qwen3.5-9B Q5_K_M",
       "6.6 GB", "9 GB"},
      {"llamacpp/Qwen3.5-9B-Q8_0", "unsloth/Qwen3.5-9B-GGUF", "Qwen3.5-9B-Q8_0.gguf", "Qwen3.5-9B Q8_0", "9.5 GB",
       "12 GB"},
      {"llamacpp/Qwen3.5-0.8B-Q4_K_M", "unsloth/Qwen3.5-0.8B-GGUF", "Qwen3.5-0.8B-Q4_K_M.gguf",
       "Qwen3.5-0.8B Q4_K_M (draft)", "0.5 GB", "1 GB"},
      {"llamacpp/Qwen3.5-2B-Q4_K_M", "unsloth/Qwen3.5-2B-GGUF", "Qwen3.5-2B-Q4_K_M.gguf",
       "Qwen3.5-2B Q4_K_M (draft)", "1.3 GB", "2 GB"},
      // The refiner's identifiers say v1.0 while its repository and files say v0.1.
      {"llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M", "morvane/Parlwise-Refiner-2B-v0.1", "refiner-2b-v0.1-Q4_K_M.gguf",
       "Parlwise Refiner v0.1 Q4_K_M", "1.2 GB", "2 GB"},
      {"llamacpp/parlwise-refiner-2b-v1.0-f16", "morvane/Parlwise-Refiner-2B-v0.1", "refiner-2b-v0.1-f16.gguf",
       "Parlwise Refiner v0.1 f16 (debug)", "3.8 GB", "5 GB"},
      {"llamacpp/Qwen3.5-2B-self-Q4_K_M", "parlwise/Qwen3.5-2B-self-GGUF", "Qwen3.5-2B-self-Q4_K_M.gguf",
       "Qwen3.5-2B Q4_K_M self-converted (debug)", "1.2 GB", "2 GB"},
  };
  return rows;
}

// A linear search by exact identifier that returns a copy of the row; an unknown identifier gives
// none.
std::optional<LlamaCppModelInfo> LlamaCppCatalog::modelInfo(const QString& id) {
  for (const auto& row : catalog())
    if (row.id == id) return row;
  return std::nullopt;
}

QString LlamaCppCatalog::repositoryDirectory(const QString& repoID) {
  const QString caches = paths::caches();
  // qFatal ends the process, so no caller ever receives a path under an empty root.
  if (caches.isEmpty()) qFatal("Caches directory unavailable");
  // A repository "owner/name" becomes <caches>/models/owner/name, with cleanPath collapsing
  // doubled or trailing separators.
  return QDir::cleanPath(caches + QStringLiteral("/models/") + repoID);
}

bool LlamaCppCatalog::isModelDownloaded(const QString& id) {
  const auto row = modelInfo(id);
  if (!row) return false;
  return isGgufDownloadComplete(repositoryDirectory(row->hfRepoID), row->ggufFilename);
}

bool LlamaCppCatalog::suppressesThinking(const std::optional<QString>& loadedModelID) {
  const QString id = loadedModelID.value_or(QString());
  // A substring test, so none or an empty identifier gives false. In the table, the two 4B rows
  // give false and every other row gives true.
  return id.contains(QLatin1String("Qwen3.5")) || id.contains(QLatin1String("parlwise-refiner"));
}

QString LlamaCppCatalog::buildChatPrompt(const QString& system, const QString& user,
                                         const std::optional<QString>& loadedModelID) {
  // With system "S", user "U" and no suppression, the result is
  // "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n".
  QString prompt = QStringLiteral("<|im_start|>system\n") + system + QStringLiteral("<|im_end|>\n<|im_start|>user\n") +
                   user + QStringLiteral("<|im_end|>\n");
  prompt += suppressesThinking(loadedModelID) ? QStringLiteral("<|im_start|>assistant\n<think>\n\n</think>\n\n")
                                              : QStringLiteral("<|im_start|>assistant\n");
  return prompt;
}

}  // namespace parlwise
