#pragma once
// Repairs, once per application version, settings that name a speech engine, speech model or
// language model this version no longer has, and says what it changed.
#include <optional>

#include "foundation/MigrationNotice.h"

namespace parlwise {

class SettingsManager;

// What the fallbacks may use on this machine, as the platform layers decide it.
struct MigrationCapabilities {
  bool speechAnalyzerAvailable = false;       // retired speech choices fall back to "apple_v2", else ""
  bool systemLanguageModelAvailable = false;  // retired language models become "apple-intelligence", else refinement goes off
};

namespace ModelMigrationService {

// Compares QCoreApplication::applicationVersion() with "lastMigrationCheckedVersion".
std::optional<MigrationNotice> runIfNeeded(SettingsManager& settings, const MigrationCapabilities& capabilities);
std::optional<ASRMigrationEvent> migrateASR(SettingsManager& settings, const MigrationCapabilities& capabilities);
std::optional<LLMMigrationEvent> migrateLLM(SettingsManager& settings, const MigrationCapabilities& capabilities);

}  // namespace ModelMigrationService
}  // namespace parlwise
