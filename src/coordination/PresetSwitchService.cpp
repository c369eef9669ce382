/*
 * Switches between saved model presets. cycleToNextPreset only moves the active preset in
 * settings. applyPreset and the debounced path check downloads, then load the speech engine and
 * then the language model through the MLX coordinator, reporting to the host. The host's
 * isPresetSwitching flag stops applyPreset from overlapping itself. A new debounced request
 * cancels the one still waiting.
 */
#include "coordination/PresetSwitchService.h"

#include <QPointer>

#include "asr/ASRBenchmarkService.h"
#include "catalog/EngineRegistry.h"
#include "asr/Qwen3ModelFiles.h"
#include "foundation/JsonCoding.h"
#include "foundation/Log.h"
#include "foundation/SettingsManager.h"
#include "models/ModelFiles.h"
#include "refinement/LLMService.h"
#include "coordination/MLXEngineCoordinator.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"

PARLWISE_DEFINE_LOG(lcPresetSwitch, "PresetSwitch")

namespace parlwise {
namespace {

// This ID needs no download and is never loaded here; choosing it unloads the MLX language model
// instead.
const QString kSystemLanguageModelID = QStringLiteral("apple-intelligence");

// An empty engine ID also counts as the platform engine.
bool isPlatformSpeechEngine(const QString& engine) { return engine.isEmpty() || engine == QLatin1String("apple_v2"); }

ModelPreset withMigratedModelID(ModelPreset preset) {
  // Download checks and settings see the ID as migrateModelID returns it, not the stored one.
  preset.llmModelID = LLMService::migrateModelID(preset.llmModelID);
  return preset;
}

QString describe(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

PresetSwitchService::PresetSwitchService(SettingsManager& settingsManager, ASRBenchmarkService& asrService,
                                         LLMService& llmService, PresetSwitchHost& appState,
                                         MLXEngineCoordinator& mlxCoordinator, Clock& clock, QObject* parent)
    : QObject(parent),
      settingsManager_(settingsManager),
      asrService_(asrService),
      llmService_(llmService),
      appState_(appState),
      mlxCoordinator_(mlxCoordinator),
      clock_(clock) {}

std::optional<ModelPreset> PresetSwitchService::cycleToNextPreset() {
  const QList<ModelPreset> presets = settingsManager_.modelPresets();
  if (presets.isEmpty()) return std::nullopt;
  // A preset skipped for missing files is where the next press goes on from, while the
  // settings still name the preset it was skipped from.
  const QString active = settingsManager_.activePresetID();
  // Example: presets A, B and C, with A active and B's models missing. One press returns B but
  // keeps A in settings and records the pair (A, B). The next press starts from B and reaches C.
  // Once settings no longer name A, the record is ignored.
  const QString from = skippedPreset_ && skippedPreset_->first == active ? skippedPreset_->second : active;
  qsizetype next = 0;
  // An ID that is not found leaves next at 0, so the first preset follows. The modulo wraps the
  // last preset back to the first.
  for (qsizetype i = 0; i < presets.size(); ++i) {
    if (json::uuidText(presets[i].id) == from) {
      next = (i + 1) % presets.size();
      break;
    }
  }
  const ModelPreset migrated = withMigratedModelID(presets[next]);
  // Settings that name a preset whose models are missing would name an engine nothing loads.
  if (validateModelsDownloaded(migrated)) {
    skippedPreset_.emplace(active, json::uuidText(presets[next].id));
    qCInfo(lcPresetSwitch, "Cycled to a preset whose models are missing; settings kept: %s",
           qPrintable(log::redact(presets[next].name)));
    // Both branches return the stored preset rather than the migrated copy, and nothing is loaded
    // here.
    return presets[next];
  }
  skippedPreset_.reset();
  settingsManager_.applyPreset(migrated);
  return presets[next];
}

QCoro::Task<std::optional<QString>> PresetSwitchService::applyPreset(ModelPreset preset) {
  // A call made while a switch is running returns nullopt at once, with no message.
  if (appState_.isPresetSwitching()) co_return std::nullopt;
  appState_.setIsPresetSwitching(true);
  const ModelPreset migrated = withMigratedModelID(std::move(preset));
  if (auto message = validateModelsDownloaded(migrated)) {
    appState_.setIsPresetSwitching(false);
    co_return message;
  }
  // Settings are written before loading, so they name this preset even if a load below fails.
  settingsManager_.applyPreset(migrated);
  QPointer<PresetSwitchService> self(this);
  co_await switchASREngine(migrated);
  if (!self) co_return std::nullopt;
  co_await switchLLM(migrated);
  if (!self) co_return std::nullopt;
  finishSwitch(migrated);
  appState_.setIsPresetSwitching(false);
  co_return std::nullopt;
}

void PresetSwitchService::scheduleDebouncedApply(ModelPreset preset, Clock::Duration delay,
                                                 std::function<void()> onStart,
                                                 std::function<void(std::optional<QString>)> onComplete) {
  // Only the newest request survives: cancelling the previous token makes that request stop after
  // its sleep without switching.
  if (debounceTask_) debounceTask_->cancellation.cancel();
  CancellationToken cancellation;
  debounceTask_.emplace(DebounceTask{
      cancellation,
      runDebouncedApply(std::move(preset), delay, cancellation, std::move(onStart), std::move(onComplete))});
}

QCoro::Task<> PresetSwitchService::runDebouncedApply(ModelPreset preset, Clock::Duration delay,
                                                     CancellationToken cancellation, std::function<void()> onStart,
                                                     std::function<void(std::optional<QString>)> onComplete) {
  QPointer<PresetSwitchService> self(this);
  auto debounce = sleepFor(clock_, delay, lifetime_, cancellation);
  co_await debounce;
  // Checked after the sleep, so a request replaced during the delay does nothing.
  if (cancellation.isCancelled()) co_return;
  // A missing model is reported through onComplete; onStart is not called and isPresetSwitching is
  // not touched.
  if (auto message = validateModelsDownloaded(preset)) {
    if (onComplete) onComplete(message);
    co_return;
  }
  if (onStart) onStart();
  appState_.setIsPresetSwitching(true);
  co_await switchASREngine(preset);
  if (!self) co_return;
  co_await switchLLM(preset);
  if (!self) co_return;
  finishSwitch(preset);
  // onComplete runs before the switching flag is cleared.
  if (onComplete) onComplete(std::nullopt);
  appState_.setIsPresetSwitching(false);
}

void PresetSwitchService::finishSwitch(const ModelPreset& preset) {
  appState_.setStatusMessage(tr("Ready"));
  qCInfo(lcPresetSwitch, "Applied preset: %s", qPrintable(log::redact(preset.name)));
}

std::optional<QString> PresetSwitchService::validateModelsDownloaded(const ModelPreset& preset) const {
  const QString notDownloaded = tr("Model not downloaded");
  const EngineRow* speech = EngineRegistry::rowForEngineID(preset.asrEngine);
  // Only the Qwen MLX engine's weights are checked on disk; other speech engines pass this check.
  if (speech && speech->engine == ASREngine::qwen) {
    try {
      if (!safetensorsWeightsComplete(qwen3ModelDirectory(preset.asrModelName))) return notDownloaded;
    } catch (const Qwen3DownloadError&) {
      return notDownloaded;
    }
  }
  if (preset.useLLMRefinement && !preset.llmModelID.isEmpty()) {
    const QString& id = preset.llmModelID;
    if (id == kSystemLanguageModelID) return std::nullopt;
    if (!LLMService::isModelDownloaded(id)) return notDownloaded;
  }
  return std::nullopt;
}

QCoro::Task<> PresetSwitchService::switchASREngine(ModelPreset preset) {
  const QString& engine = preset.asrEngine;
  if (isPlatformSpeechEngine(engine)) {
    asrService_.unloadQwen();
    asrService_.unloadCohere();
    appState_.setIsModelLoaded(true);
    co_return;
  }
  // The coordinator loads the MLX-side engines; the Core ML one is left to the models page.
  const EngineRow* row = EngineRegistry::rowForEngineID(engine);
  // Unknown engine IDs and the Core ML engine leave the loaded models and isModelLoaded as they
  // are.
  if (!row || row->engine == ASREngine::qwenCoreML) co_return;
  const bool qwen = row->engine == ASREngine::qwen;
  QPointer<PresetSwitchService> self(this);
  try {
    // Errors derived from std::exception, including a refused or declined coordinator load, are
    // logged here and set isModelLoaded to false instead of propagating.
    co_await mlxCoordinator_.loadASR(row->engine, preset.asrModelName);
    if (!self) co_return;
    // Reports loaded only when the speech service ends up with an active engine.
    appState_.setIsModelLoaded(asrService_.activeEngine().has_value());
  } catch (const std::exception& e) {
    if (!self) co_return;
    if (qwen)
      qCCritical(lcPresetSwitch, "Failed to load Qwen ASR: %s", qPrintable(log::redact(describe(e))));
    else
      qCCritical(lcPresetSwitch, "Failed to load Cohere ASR: %s", qPrintable(log::redact(describe(e))));
    appState_.setIsModelLoaded(false);
  }
}

QCoro::Task<> PresetSwitchService::switchLLM(ModelPreset preset) {
  const QString& id = preset.llmModelID;
  if (!preset.useLLMRefinement || id.isEmpty() || id == kSystemLanguageModelID) {
    llmService_.unloadModel(true);
    co_return;
  }
  // The model already loaded is not reloaded, and any earlier load error on the host is left as it
  // was.
  if (llmService_.loadedModelID() == id) co_return;
  QPointer<PresetSwitchService> self(this);
  try {
    co_await mlxCoordinator_.loadLLM(id);
    if (!self) co_return;
    appState_.setLlmLoadError(std::nullopt);
  } catch (const std::exception& e) {
    if (!self) co_return;
    const QString description = describe(e);
    qCCritical(lcPresetSwitch, "Failed to load LLM: %s", qPrintable(log::redact(description)));
    // The error text stays on the host until a later successful load clears it.
    appState_.setLlmLoadError(description);
  }
}

}  // namespace parlwise
