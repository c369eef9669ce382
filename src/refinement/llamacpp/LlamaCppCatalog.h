#pragma once
// The GGUF models the llama.cpp engine knows, where their files live, and the ChatML prompt
// the engine wraps every request in. Usable without an engine (the engine inherits these).
#include <QString>

#include <optional>
#include <vector>

namespace parlwise {

struct LlamaCppModelInfo {
  QString id;  // "llamacpp/" + model name
  QString hfRepoID;
  QString ggufFilename;
  QString label;
  QString diskSize;
  QString activeMemory;
};

class LlamaCppCatalog {
 public:
  static const std::vector<LlamaCppModelInfo>& catalog();
  static std::optional<LlamaCppModelInfo> modelInfo(const QString& id);
  // Caches folder / "models" / owner / name.
  static QString repositoryDirectory(const QString& repoID);
  // The row's file is whole (isGgufDownloadComplete).
  static bool isModelDownloaded(const QString& id);

  // Qwen3.5 and the own refiner get a pre-closed think block so they answer without reasoning.
  static bool suppressesThinking(const std::optional<QString>& loadedModelID);
  static QString buildChatPrompt(const QString& system, const QString& user,
                                 const std::optional<QString>& loadedModelID);
};

}  // namespace parlwise
