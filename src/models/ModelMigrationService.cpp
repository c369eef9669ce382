/*
 * Checks the saved speech and language-model choices against this build's catalogs once per
 * application version, and replaces retired ones with a fallback chosen from
 * MigrationCapabilities. runIfNeeded decides whether to run, calls migrateASR and then migrateLLM,
 * stamps the current version into settings and wraps the two optional events into a notice. Each
 * migration returns nothing when the stored choice is empty, is the fallback id itself or is still
 * listed. Otherwise it writes the fallback to settings before reporting what it changed.
 */
#include "models/ModelMigrationService.h"

#include <QCoreApplication>

#include "catalog/EngineRegistry.h"
#include "foundation/Log.h"
#include "foundation/SettingsManager.h"
#include "catalog/LLMModelInfo.h"

PARLWISE_DEFINE_LOG(lcModelMigration, "ModelMigration")

namespace parlwise::ModelMigrationService {
namespace {

// Linear search on the rows' `id` field. It works for any iterable of rows with an `id` member,
// such as the available and archived language-model lists.
template <typename Catalog>
bool catalogHas(const Catalog& catalog, const QString& id) {
  for (const auto& row : catalog)
    if (row.id == id) return true;
  return false;
}

}  // namespace

std::optional<MigrationNotice> runIfNeeded(SettingsManager& settings, const MigrationCapabilities& capabilities) {
  const QString current = QCoreApplication::applicationVersion();
  const QString previous = settings.lastMigrationCheckedVersion();
  // An empty stored version means no check has run yet, so migration runs. Only an exact match
  // with the current version skips it.
  if (!previous.isEmpty() && previous == current) {
    qCDebug(lcModelMigration, "Migration already checked for version %s", qUtf8Printable(current));
    return std::nullopt;
  }
  qCInfo(lcModelMigration, "Running model migration (previous: %s → current: %s)",
         qUtf8Printable(previous.isEmpty() ? QStringLiteral("none") : previous), qUtf8Printable(current));
  auto asrEvent = migrateASR(settings, capabilities);
  auto llmEvent = migrateLLM(settings, capabilities);
  // Recorded only after both migrations have written their changes, so a later call with the same
  // version returns nothing.
  settings.setLastMigrationCheckedVersion(current);
  return MigrationNotice::make(std::move(asrEvent), std::move(llmEvent));
}

std::optional<ASRMigrationEvent> migrateASR(SettingsManager& settings, const MigrationCapabilities& capabilities) {
  const QString engine = settings.selectedASREngine();
  // No engine is chosen, or the engine is the fallback engine itself, so there is nothing to
  // check.
  if (engine.isEmpty() || engine == "apple_v2") return std::nullopt;

  std::optional<QString> retiredModel;
  // For a known engine, only its model can be retired. An engine id the registry doesn't know
  // counts as a removed engine, and retiredModel stays empty.
  if (const EngineRow* row = EngineRegistry::rowForEngineID(engine)) {
    const QString model = settings.selectedASRModelName();
    // An empty model name under a known engine is left as it is.
    if (model.isEmpty()) return std::nullopt;
    if (row->model(model)) return std::nullopt;
    retiredModel = model;
  }

  // Without SpeechAnalyzer the stored engine becomes empty, and the notice names "Original".
  const QString fallbackEngine = capabilities.speechAnalyzerAvailable ? QStringLiteral("apple_v2") : QString();
  const QString fallbackName = capabilities.speechAnalyzerAvailable ? QStringLiteral("Original V2") : QStringLiteral("Original");
  settings.setSelectedASREngine(fallbackEngine);
  // The retired model name must not carry over to the fallback engine, so it is cleared.
  settings.setSelectedASRModelName(QString());
  if (retiredModel) {
    qCInfo(lcModelMigration, "ASR model '%s' (engine: %s) is removed. Fallback to %s", qUtf8Printable(*retiredModel),
           qUtf8Printable(engine), qUtf8Printable(fallbackName));
    return ASRMigrationEvent::modelRemoved(engine, *retiredModel, fallbackName);
  }
  qCInfo(lcModelMigration, "ASR engine '%s' is removed. Fallback to %s", qUtf8Printable(engine),
         qUtf8Printable(fallbackName));
  return ASRMigrationEvent::engineRemoved(engine, fallbackName);
}

std::optional<LLMMigrationEvent> migrateLLM(SettingsManager& settings, const MigrationCapabilities& capabilities) {
  // With refinement off, a stale model id is left untouched.
  if (!settings.useLLMRefinement()) return std::nullopt;
  const QString id = settings.selectedLLMModelID();
  if (id == "apple-intelligence") return std::nullopt;
  // Archived models still count as present, so only ids found in neither list are replaced. An
  // empty id with refinement on always falls through and is migrated.
  if (!id.isEmpty() && (catalogHas(llmAvailableModels(), id) || catalogHas(llmArchivedModels(), id))) return std::nullopt;

  if (capabilities.systemLanguageModelAvailable) {
    settings.setSelectedLLMModelID(QStringLiteral("apple-intelligence"));
    qCInfo(lcModelMigration, "LLM model '%s' is removed. Fallback to Foundation Models", qUtf8Printable(id));
    return LLMMigrationEvent::migratedToFoundationModels(id);
  }
  // With no fallback available, refinement is switched off and the id cleared, so the next run
  // stops at the useLLMRefinement check.
  settings.setUseLLMRefinement(false);
  settings.setSelectedLLMModelID(QString());
  qCInfo(lcModelMigration, "LLM model '%s' is removed and Foundation Models unavailable. Disabled refinement",
         qUtf8Printable(id));
  return LLMMigrationEvent::disabledRefinement(id);
}

}  // namespace parlwise::ModelMigrationService
