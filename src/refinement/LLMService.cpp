#include "refinement/LLMService.h"

#include <QCoreApplication>
#include <QDir>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "refinement/LLMModelInfo.h"
#include "refinement/ProcessMemory.h"

PARLWISE_DEFINE_LOG(lcLLMService, "LLMService")

namespace parlwise {
namespace {

const QString kDefaultRefinerID = QStringLiteral("llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M");

const QStringList& retiredModelIDPrefixes() {
  static const QStringList prefixes = {
      QStringLiteral("mlx-community/Qwen3-0"),       QStringLiteral("mlx-community/Qwen3-1"),
      QStringLiteral("mlx-community/Qwen3-8"),       QStringLiteral("mlx-community/Qwen3-4B-4bit"),
      QStringLiteral("mlx-community/sarashina"),     QStringLiteral("mlx-community/calm3"),
      QStringLiteral("parlwise/refiner-1.7b-v0.1"),
  };
  return prefixes;
}

bool inCatalog(const QString& modelID) {
  for (const auto* models : {&llmAvailableModels(), &llmArchivedModels()})
    for (const LLMModelInfo& m : *models)
      if (m.id == modelID) return true;
  return false;
}

float residentMB() { return static_cast<float>(static_cast<double>(residentMemoryBytes()) / (1024.0 * 1024.0)); }

}  // namespace

LLMServiceError::LLMServiceError(Code code) : code_(code) {
  switch (code) {
    case Code::runtimeUnavailable:
      description_ = QCoreApplication::translate("LLMServiceError", "The language-model runtime is not part of this build yet.");
      break;
  }
  what_ = description_.toStdString();
}

QString LLMService::migrateModelID(const QString& modelID) {
  if (modelID.isEmpty() || inCatalog(modelID) || modelID == QLatin1String("apple-intelligence")) return modelID;
  for (const QString& prefix : retiredModelIDPrefixes())
    if (modelID.startsWith(prefix)) return kDefaultRefinerID;
  return modelID;
}

QString LLMService::modelCacheDirectory(const QString& modelID) {
  const QString caches = paths::caches();
  if (caches.isEmpty()) qFatal("Caches directory unavailable");
  return QDir(caches).filePath(QStringLiteral("models/") + modelID);
}

QCoro::Task<> LLMService::loadModel(QString modelID, bool isExplicit, std::optional<int64_t> reloadGeneration) {
  Q_UNUSED(reloadGeneration);
  if (isExplicit) invalidateBackgroundReload();
  setIsLoading(true);
  setError(std::nullopt);
  unloadModel(false);
  setMemoryBeforeLoad(residentMB());

  // No language-model runtime is linked yet, so every load fails the same way.
  const LLMServiceError failure(LLMServiceError::Code::runtimeUnavailable);
  setError(failure.description());
  if (modelID.startsWith(QLatin1String("llamacpp/")))
    qCCritical(lcLLMService, "Failed to load llama.cpp model %s: %s", qPrintable(modelID),
               qPrintable(log::redact(failure.description())));
  else
    qCCritical(lcLLMService, "Failed to load model %s: %s", qPrintable(modelID),
               qPrintable(log::redact(failure.description())));
  setIsLoading(false);
  throw failure;
  co_return;
}

void LLMService::unloadModel(bool invalidatesBackgroundReload) {
  if (invalidatesBackgroundReload) invalidateBackgroundReload();
  setMemoryAfterLoad(0);
  setLoadedModelID(std::nullopt);
}

void LLMService::setLoadedModelID(const std::optional<QString>& id) {
  if (loadedModelID_ == id) return;
  loadedModelID_ = id;
  emit loadedModelIDChanged();
}

void LLMService::setIsLoading(bool loading) {
  if (isLoading_ == loading) return;
  isLoading_ = loading;
  emit isLoadingChanged();
}

void LLMService::setError(const std::optional<QString>& error) {
  if (error_ == error) return;
  error_ = error;
  emit errorChanged();
}

void LLMService::setMemoryBeforeLoad(float mb) {
  if (memoryBeforeLoad_ == mb) return;
  memoryBeforeLoad_ = mb;
  emit memoryBeforeLoadChanged();
}

void LLMService::setMemoryAfterLoad(float mb) {
  if (memoryAfterLoad_ == mb) return;
  memoryAfterLoad_ = mb;
  emit memoryAfterLoadChanged();
}

}  // namespace parlwise
