// The once-per-version model migration over real settings in a temporary home.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <memory>

#include "TestSupport.h"
#include "foundation/AnalyticsService.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "models/ModelMigrationService.h"

using namespace parlwise;
using namespace parlwise::test;

namespace {

// The five persisted values a case writes before migrating and expects to read back afterwards, in
// the order of the case tables' brace lists: version, engine, model, refinement, LLM ID.
struct Stored {
  QString version;
  QString engine;
  QString model;
  bool refinement = false;
  QString llm;
};

// One home and settings per case, written through the settings object as the user would.
class Settings {
 public:
  // Writes every stored value through the public setters. home_ is declared before store_, so the
  // temporary home already exists when configHome() is read, and store_ exists before settings_ is
  // built on it.
  explicit Settings(const Stored& s)
      : store_(std::make_unique<UserDefaultsStore>(home_.configHome() + "/defaults.json")),
        settings_(std::make_unique<SettingsManager>(*store_, AnalyticsService::shared())) {
    settings_->setLastMigrationCheckedVersion(s.version);
    settings_->setSelectedASREngine(s.engine);
    settings_->setSelectedASRModelName(s.model);
    settings_->setUseLLMRefinement(s.refinement);
    settings_->setSelectedLLMModelID(s.llm);
  }
  // Dereferencing gives the manager itself, which is how the test hands it to runIfNeeded.
  SettingsManager& operator*() { return *settings_; }
  SettingsManager* operator->() { return settings_.get(); }
  // What a fresh start reads back from the file.
  std::unique_ptr<SettingsManager> reloaded() {
    // The new store is kept in a member because the returned manager is built on *store2_, so the
    // store must outlive it. Reading the same file again shows what was actually saved, not just
    // what is in memory.
    store2_ = std::make_unique<UserDefaultsStore>(home_.configHome() + "/defaults.json");
    return std::make_unique<SettingsManager>(*store2_, AnalyticsService::shared());
  }

 private:
  // Declared first, so it is built before the stores open their file and destroyed after them.
  TemporaryHome home_;
  std::unique_ptr<UserDefaultsStore> store_;
  std::unique_ptr<SettingsManager> settings_;
  std::unique_ptr<UserDefaultsStore> store2_;
};

// Turns an ASR event into the text the case table expects, for example
// "engineRemoved(whisperkit,Original)". Any event that is not EngineRemoved is read as
// ModelRemoved, and std::get throws if it holds anything else.
QString describe(const std::optional<ASRMigrationEvent>& e) {
  if (!e) return "none";
  if (auto* r = std::get_if<ASRMigrationEvent::EngineRemoved>(&e->value))
    return "engineRemoved(" + r->previousEngine + "," + r->fallbackTo + ")";
  const auto& m = std::get<ASRMigrationEvent::ModelRemoved>(e->value);
  return "modelRemoved(" + m.previousEngine + "," + m.previousModel + "," + m.fallbackTo + ")";
}

// Only migratedToFoundationModels prints "migrated(", and every other kind prints "disabled(". An
// empty previous ID gives "migrated()", as in the empty-model case.
QString describe(const std::optional<LLMMigrationEvent>& e) {
  if (!e) return "none";
  return (e->kind == LLMMigrationEvent::Kind::migratedToFoundationModels ? "migrated(" : "disabled(") + e->previousID + ")";
}

}  // namespace

TEST(ModelMigrationService, RepairsRetiredChoicesOncePerVersion) {
  // "2.0" is the running version. Stored version "2.0" means the case is already checked and
  // nothing may change; every other case must end with "2.0" recorded.
  QCoreApplication::setApplicationVersion("2.0");
  // In the table, modern falls back a retired qwen model to "Original V2" / apple_v2 and fills an
  // empty LLM ID with apple-intelligence. Classic falls back to "Original" with an empty engine,
  // and turns refinement off when the LLM is retired.
  const MigrationCapabilities modern{true, true};
  const MigrationCapabilities classic{false, false};
  struct Case {
    const char* name;
    Stored before;
    MigrationCapabilities caps;
    QString asr, llm;  // the events, "none" for absent
    Stored after;
  };
  // The same catalog name is kept under the qwen engine but reported as removed under the cohere
  // engine.
  const QString qwenRow = "mlx-community/Qwen3-ASR-0.6B-4bit";
  const std::vector<Case> cases = {
      {"same version: nothing", {"2.0", "qwen", "retired/model", true, "gone"}, modern, "none", "none",
       {"2.0", "qwen", "retired/model", true, "gone"}},
      {"first start with defaults records the version", {"", "", "", false, ""}, modern, "none", "none",
       {"2.0", "", "", false, ""}},
      {"catalog model kept", {"", "qwen", qwenRow, false, ""}, modern, "none", "none", {"2.0", "qwen", qwenRow, false, ""}},
      {"retired qwen model, speech analyser present", {"1.0", "qwen", "mlx-community/Qwen3-ASR-9B", false, ""}, modern,
       "modelRemoved(qwen,mlx-community/Qwen3-ASR-9B,Original V2)", "none", {"2.0", "apple_v2", "", false, ""}},
      {"core ml without a model", {"1.0", "qwen_coreml", "", false, ""}, modern, "none", "none",
       {"2.0", "qwen_coreml", "", false, ""}},
      {"core ml catalog row", {"1.0", "qwen_coreml", "qwen3-asr-coreml-1.7b", false, ""}, classic, "none", "none",
       {"2.0", "qwen_coreml", "qwen3-asr-coreml-1.7b", false, ""}},
      {"cohere model of the qwen catalog is retired", {"1.0", "cohere", qwenRow, false, ""}, classic,
       "modelRemoved(cohere," + qwenRow + ",Original)", "none", {"2.0", "", "", false, ""}},
      {"retired engine, classic recogniser", {"1.0", "whisperkit", "large-v3", false, ""}, classic,
       "engineRemoved(whisperkit,Original)", "none", {"2.0", "", "", false, ""}},
      {"system language model kept", {"1.0", "", "", true, "apple-intelligence"}, classic, "none", "none",
       {"2.0", "", "", true, "apple-intelligence"}},
      {"archived language model kept", {"1.0", "", "", true, "parlwise/refiner-1.7b-v0.2"}, classic, "none", "none",
       {"2.0", "", "", true, "parlwise/refiner-1.7b-v0.2"}},
      {"empty language model with refinement on", {"1.0", "", "", true, ""}, modern, "none", "migrated()",
       {"2.0", "", "", true, "apple-intelligence"}},
      {"retired language model, refinement off: untouched", {"1.0", "", "", false, "gone/model"}, classic, "none", "none",
       {"2.0", "", "", false, "gone/model"}},
      {"both retired, no system model", {"1.0", "qwen", "old", true, "parlwise/refiner-1.7b-v0.1"}, classic,
       "modelRemoved(qwen,old,Original)", "disabled(parlwise/refiner-1.7b-v0.1)", {"2.0", "", "", false, ""}},
  };
  // Each case gets a fresh Settings and therefore its own temporary home, so no case sees
  // another's file.
  for (const auto& c : cases) {
    Settings settings(c.before);
    std::vector<bool> refinementSwitches;
    // Registered after the constructor's writes, so only changes made by the migration itself are
    // recorded.
    settings->setOnUseLLMRefinementChanged([&](bool on) { refinementSwitches.push_back(on); });

    // No notice at all reads as "none" for both events below.
    const auto notice = ModelMigrationService::runIfNeeded(*settings, c.caps);

    EXPECT_EQ(describe(notice ? notice->asrEvent() : std::nullopt), c.asr) << c.name;
    EXPECT_EQ(describe(notice ? notice->llmEvent() : std::nullopt), c.llm) << c.name;
    const auto stored = settings.reloaded();
    EXPECT_EQ(stored->lastMigrationCheckedVersion(), c.after.version) << c.name;
    EXPECT_EQ(stored->selectedASREngine(), c.after.engine) << c.name;
    EXPECT_EQ(stored->selectedASRModelName(), c.after.model) << c.name;
    EXPECT_EQ(stored->useLLMRefinement(), c.after.refinement) << c.name;
    EXPECT_EQ(stored->selectedLLMModelID(), c.after.llm) << c.name;
    // Exactly one false notification is expected when refinement goes from on to off, as in "both
    // retired, no system model". Cases that keep refinement on, like "same version", expect none.
    const bool switchedOff = c.before.refinement && !c.after.refinement;
    EXPECT_EQ(refinementSwitches, switchedOff ? std::vector<bool>{false} : std::vector<bool>{}) << c.name;
  }
}
