/*
 * Answers the Models page's disk questions from the engine registry and the language model cache
 * listing, and deletes through the two services. Speech models are walked per registry row and
 * catalog entry, with each folder located per engine and measured by directorySize. Language
 * models come with their sizes from LLMService::cachedModels. The deletable lists skip the model
 * in use and any being downloaded, and the bulk deletions reuse those lists, so they keep the same
 * exclusions. Exceptions from folder lookup and deletion are swallowed, leaving "no folder" or an
 * unchanged disk.
 */
#include "ui/models/ModelStorage.h"

#include "asr/ASRBenchmarkService.h"
#include "catalog/EngineRegistry.h"
#include "asr/Qwen3ModelFiles.h"
#include "asr/TranscriptionEngine.h"
#include "asr/cohere/CohereModelFiles.h"
#include "asr/cohere/CohereTranscribeEngine.h"
#include "asr/qwen3coreml/Qwen3ASRCoreMLEngine.h"
#include "models/ModelFiles.h"
#include "foundation/AppConstants.h"
#include "foundation/ModelDownloadTask.h"
#include "refinement/LLMService.h"
#include "catalog/LLMModelInfo.h"

namespace parlwise::ui {

ModelStorage::ModelStorage(ASRBenchmarkService& asr, LLMService& llm) : asr_(asr), llm_(llm) {}

std::optional<QString> ModelStorage::speechModelFolder(const QString& modelID) const {
  const EngineRow* row = EngineRegistry::rowForModel(modelID);
  // An identifier in no registry row has no folder.
  if (!row) return std::nullopt;
  try {
    switch (row->engine) {
      case ASREngine::qwen: return qwen3ModelDirectory(modelID);
      case ASREngine::cohere: {
        // The Core ML bundle is what loads when it is complete; the weights count otherwise.
        if (CohereTranscribeEngine::isCoreMLModelCached()) return CohereTranscribeEngine::coreMLCacheDirectory();
        // Without the bundle, the weights folder counts only when directoryContainsFile finds
        // safetensors in it, so an empty folder reads as absent.
        const QString folder = cohereModelDirectory(modelID);
        if (directoryContainsFile(QStringLiteral("safetensors"), folder)) return folder;
        return std::nullopt;
      }
      case ASREngine::qwenCoreML: return Qwen3ASRCoreMLEngine::modelDirectory(modelID);
    }
  } catch (const std::exception&) {
  }
  // Also reached after a throw, so a model whose folder cannot be resolved counts as absent.
  return std::nullopt;
}

uint64_t ModelStorage::totalASRStorageBytes() const {
  uint64_t total = 0;
  for (const EngineRow& row : EngineRegistry::rows())
    for (const SpeechModelEntry& model : row.catalog)
      if (const auto folder = speechModelFolder(model.id)) total += directorySize(*folder);
  return total;
}

uint64_t ModelStorage::totalLLMStorageBytes() const {
  uint64_t total = 0;
  for (const auto& [id, bytes] : LLMService::cachedModels()) total += bytes;
  return total;
}

bool ModelStorage::isActiveASRModel(const QString& modelID) const {
  const auto active = asr_.activeEngine();
  // With no active engine, no speech model counts as in use.
  if (!active) return false;
  const TranscriptionEngine* engine = asr_.engine(*active);
  return engine && engine->loadedModelID() == modelID;
}

QList<DeletableModel> ModelStorage::deletableASRModels() const {
  QList<DeletableModel> out;
  for (const EngineRow& row : EngineRegistry::rows())
    for (const SpeechModelEntry& model : row.catalog) {
      // Only downloaded models qualify, and never the one loaded in the active engine.
      if (!asr_.isModelDownloaded(model.id) || isActiveASRModel(model.id)) continue;
      if (const ModelDownloadTask* task = asr_.downloadTask(model.id); task && task->isDownloading()) continue;
      const auto folder = speechModelFolder(model.id);
      // A model reported downloaded whose folder cannot be resolved is listed with 0 bytes.
      out.append({model.id, folder ? directorySize(*folder) : 0});
    }
  return out;
}

QList<DeletableModel> ModelStorage::deletableLLMModels() const {
  QList<DeletableModel> out;
  for (const auto& [id, bytes] : LLMService::cachedModels()) {
    // The loaded language model is never offered for deletion.
    if (llm_.loadedModelID() == id) continue;
    if (const ModelDownloadTask* task = llm_.downloadTask(id); task && task->isDownloading()) continue;
    out.append({id, bytes});
  }
  return out;
}

void ModelStorage::deleteModel(const QString& modelID) {
  // Registry membership decides the route. A speech identifier goes to the speech service and
  // returns there, even if that delete throws.
  if (EngineRegistry::rowForModel(modelID)) {
    try {
      asr_.deleteModel(modelID);
    } catch (const std::exception&) {
    }
    return;
  }
  // Only catalog rows are deleted from this page.
  if (!llmCatalogEntry(modelID) || !LLMService::isModelDownloaded(modelID)) return;
  // The loaded model is unloaded before its files go.
  if (llm_.loadedModelID() == modelID) llm_.unloadModel(true);
  try {
    LLMService::deleteModelCache(modelID);
  } catch (const std::exception&) {
  }
}

void ModelStorage::deleteAllDownloadedASRModels() {
  // Reusing the deletable list keeps the active and downloading models. A failure on one model
  // does not stop the rest.
  for (const DeletableModel& model : deletableASRModels()) {
    try {
      asr_.deleteModel(model.id);
    } catch (const std::exception&) {
    }
  }
}

void ModelStorage::deleteAllDownloadedLLMModels() {
  // No unload is needed here, because the deletable list already excludes the loaded model.
  for (const DeletableModel& model : deletableLLMModels()) {
    try {
      LLMService::deleteModelCache(model.id);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace parlwise::ui
