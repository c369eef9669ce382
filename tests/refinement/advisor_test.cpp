// The setup advisor (rules, answers of real tiny models, the disk check) and the system
// language model provider, absent and installed.
#include <gtest/gtest.h>

#include <QDir>

#include "AnsweringModel.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "catalog/EngineRegistry.h"
#include "asr/Qwen3ModelFiles.h"
#include "refinement/FoundationModelService.h"
#include "refinement/LLMService.h"
#include "coordination/ModelDiagnosticService.h"
#include "refinement/SystemLanguageModel.h"

using namespace parlwise;
using test::await;

namespace {

// Every answering model in these tests is written under this id, and its "llamacpp/" prefix is
// also the branch downloadModelsOf takes for language models in a mode's list.
const QString kModel = "llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M";
// memoryGB 15.6 is shown as "16 GB" in both the user prompt and the rule explanations, so those
// texts round the memory to whole gigabytes.
const DeviceInfo kDevice{.modelName = "ThinkPad X1", .osVersion = "Debian GNU/Linux 13", .memoryGB = 15.6};

// GoogleTest's ASSERT_* macros only work in functions that return void, so this wrapper lets the
// helper below assert that each file was written.
void writeFile(const QString& path) { ASSERT_TRUE(test::writeFile(path)); }

// The model files a mode needs, present in the caches.
void downloadModelsOf(AppMode mode) {
  // Each required id is written in one of three layouts: by its "llamacpp/" prefix, by having a
  // row in the engine registry, or as a plain cache folder.
  for (const QString& id : requiredModelIDs(mode)) {
    if (id.startsWith("llamacpp/")) {
      // writeAnsweringModel returns an empty string on success, and the answer text "x" does not
      // matter here because only the files' presence is checked.
      ASSERT_EQ(test::writeAnsweringModel(id, "x"), "");
    } else {
      // Speech models known to the registry get a checkpoint stub in their Qwen3 model directory,
      // and continue skips the cache-folder layout below.
      if (EngineRegistry::rowForModel(id)) {
        ASSERT_TRUE(test::writeCheckpointStub(qwen3ModelDirectory(id)));
        continue;
      }
      // Any other id is written as a config.json and a model.safetensors in the language-model
      // cache folder; value() is taken unchecked, so each such id needs a folder.
      const QString folder = LLMService::modelCacheDirectory(id).value();
      writeFile(folder + "/config.json");
      writeFile(folder + "/model.safetensors");
    }
  }
}

// This is the path the provider looks at under the temporary home's data folder; the unavailable
// reason below names it as parlwise/system-language-model.gguf.
QString systemModelPath(const test::TemporaryHome& home) {
  return home.dataHome() + "/" + SystemLanguageModel::kRelativePath;
}

}  // namespace

TEST(SetupAdvisor, PromptsAreTheFixedTexts) {
  const ModelDiagnosticService advisor;
  EXPECT_EQ(ModelDiagnosticService::userPrompt(UsageType::business, PriorityType::accuracy, kDevice),
            "Device: ThinkPad X1\nRAM: 16 GB\nOS: Debian GNU/Linux 13\nUsage: business\nPriority: accuracy");
  const QStringList lines = advisor.systemPrompt().split('\n');
  ASSERT_EQ(lines.size(), 15);
  EXPECT_EQ(lines[9], R"({"mode":"plainText|balance|bestQuality","keigo":true|false,"explanation":"2-3 sentence explanation"})");
  EXPECT_EQ(lines[14], "- Write explanation in the user's system language");
}

// The object may sit inside prose. A missing or non-boolean keigo reads as false, and the
// explanation is kept untrimmed. An unknown mode, a missing explanation, braces in the wrong
// order, an empty object or no JSON at all give no result.
TEST(SetupAdvisor, AnswersAreReadOnlyWhenTheyHoldAUsableObject) {
  const struct {
    QString answer;
    std::optional<DiagnosticResult> result;
  } cases[] = {
      {R"(Sure! {"mode":"balance","keigo":true,"explanation":" Fits. "} Hope that helps)",
       DiagnosticResult{AppMode::balance, true, " Fits. "}},
      {R"({"mode":"bestQuality","explanation":"x"})", DiagnosticResult{AppMode::bestQuality, false, "x"}},
      {R"({"mode":"plainText","keigo":"yes","explanation":"x"})", DiagnosticResult{AppMode::plainText, false, "x"}},
      {R"({"mode":"develop","explanation":"x"})", std::nullopt},
      {R"({"mode":"fast","explanation":"x"})", std::nullopt},
      {R"({"mode":"balance","keigo":true})", std::nullopt},
      {R"(} then {)", std::nullopt},
      {R"({})", std::nullopt},
      {"no json here", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ModelDiagnosticService::parseDiagnosticAnswer(c.answer), c.result) << c.answer.toStdString();
}

// Neither a loaded model nor a provider is given, so the rules decide. Both higher modes are
// already on disk, so the disk check keeps every rule choice. Creative picks plainText, business
// picks keigo, and for business, accuracy gives bestQuality while speed gives balance.
TEST(SetupAdvisor, WithoutAModelTheRulesDecideAndModesOnDiskStay) {
  test::TemporaryHome home;
  downloadModelsOf(AppMode::bestQuality);
  downloadModelsOf(AppMode::balance);
  LLMService llm;
  ModelDiagnosticService advisor;
  const struct {
    UsageType usage;
    PriorityType priority;
    AppMode mode;
    bool keigo;
  } cases[] = {
      {UsageType::creative, PriorityType::accuracy, AppMode::plainText, false},
      {UsageType::business, PriorityType::accuracy, AppMode::bestQuality, true},
      {UsageType::business, PriorityType::speed, AppMode::balance, true},
      {UsageType::casual, PriorityType::balanced, AppMode::balance, false},
  };
  // The same advisor and service are reused across cases, so each diagnosis must not depend on the
  // one before.
  for (const auto& c : cases) {
    const DiagnosticResult r = await(advisor.diagnose(c.usage, c.priority, kDevice, llm));
    EXPECT_EQ(r.mode, c.mode) << rawValue(c.usage).toStdString();
    EXPECT_EQ(r.keigo, c.keigo) << rawValue(c.usage).toStdString();
    EXPECT_EQ(r.explanation, ModelDiagnosticService::recommendationExplanation(c.mode, 15.6));
  }
  EXPECT_EQ(ModelDiagnosticService::recommendationExplanation(AppMode::plainText, 15.6),
            "Plain Text Mode is recommended for your device (16 GB RAM). Fast transcription without any model "
            "downloads.");
}

// The home moves onto a small tmpfs with nothing downloaded. The rules' bestQuality for business
// and accuracy does not fit, nor does balance, so the result drops to plainText, while keigo and a
// single log line naming both modes remain.
TEST(SetupAdvisor, ModesWhoseDownloadsDoNotFitAreLowered) {
  test::TemporaryHome home;
  test::SmallTmpfs small;
  if (!small.mounted()) GTEST_SKIP() << small.failure().toStdString();
  const test::ScopedHome onSmallDisk(small.path());
  LLMService llm;
  ModelDiagnosticService advisor;
  test::LogCapture log;
  const DiagnosticResult lowered = await(advisor.diagnose(UsageType::business, PriorityType::accuracy, kDevice, llm));
  EXPECT_EQ(lowered.mode, AppMode::plainText);
  EXPECT_TRUE(lowered.keigo);
  EXPECT_EQ(lowered.explanation, "A lighter mode was selected due to limited storage space. Free up disk space to "
                                 "use higher quality modes.");
  EXPECT_EQ(log.count("Downgraded bestQuality → plainText due to disk space"), 1);
}

// A home of its own: folder listings are kept for a second, so folders read above would still look empty.
TEST(SetupAdvisor, WithTheBalanceModelsOnDiskTheBestModeDropsOneStep) {
  test::TemporaryHome home;
  test::SmallTmpfs small;
  if (!small.mounted()) GTEST_SKIP() << small.failure().toStdString();
  const test::ScopedHome onSmallDisk(small.path());
  // With the balance models already on the small disk, only what bestQuality adds has to fit; it
  // does not, so the mode drops exactly one step instead of to plainText.
  downloadModelsOf(AppMode::balance);
  EXPECT_EQ(ModelDiagnosticService::modeFittingDiskSpace(AppMode::bestQuality), AppMode::balance);
}

// The tiny models answer by a table of token successions, so each answer repeats no token.
TEST(SetupAdvisor, TheSystemModelIsAskedFirstThenTheLoadedModel) {
  test::TemporaryHome home;
  downloadModelsOf(AppMode::balance);
  // The explanation comes before the mode and a space follows the colon, so the parser accepts any
  // key order and spacing.
  ASSERT_EQ(test::writeAnsweringModel(kModel, R"({"explanation":"M","mode": "balance"})"), "");
  LLMService llm;
  await(llm.loadModel(kModel, true));
  ModelDiagnosticService advisor;
  // This provider finds no system model, so the advisor asks the loaded language model, and its
  // balance answer is the result.
  FoundationModelService absent;
  EXPECT_EQ(await(advisor.diagnose(UsageType::creative, PriorityType::speed, kDevice, llm, &absent)),
            (DiagnosticResult{AppMode::balance, false, "M"}));

  // The same tiny model written at the system path makes a newly created provider available. Its
  // plainText answer then wins over the loaded model's balance answer.
  ASSERT_EQ(test::writeAnsweringModel(kModel, R"({"explanation":"S","mode": "plainText"})", systemModelPath(home)), "");
  FoundationModelService system;
  EXPECT_EQ(await(advisor.diagnose(UsageType::creative, PriorityType::speed, kDevice, llm, &system)),
            (DiagnosticResult{AppMode::plainText, false, "S"}));
}

// Without a system model, refine and refineStreaming return the input unchanged, the streaming
// callback still receives the full text, and chat gives no answer.
TEST(SystemLanguageModel, AbsentItReportsWhyAndEveryPathKeepsTheText) {
  test::TemporaryHome home;
  test::LogCapture log;
  FoundationModelService service;
  EXPECT_FALSE(service.isAvailable());
  EXPECT_EQ(service.unavailableReason(),
            "No system language model is installed (parlwise/system-language-model.gguf in the data folders).");
  EXPECT_EQ(await(service.refine("hello world", {}, "en", {})), "hello world");
  QString partial;
  EXPECT_EQ(await(service.refineStreaming("hello world", {}, "en", {}, [&](const QString& t) { partial = t; })),
            "hello world");
  EXPECT_EQ(partial, "hello world");
  EXPECT_FALSE(await(service.chat("s", "u", 10)));

  // Installed later in the same process: the first answer holds.
  ASSERT_EQ(test::writeAnsweringModel(kModel, "Hi.", systemModelPath(home)), "");
  // Availability is settled once per service object, so a model installed afterwards is not seen.
  // The unavailability line is logged once, and no processing time is recorded.
  EXPECT_FALSE(service.isAvailable());
  EXPECT_EQ(log.count("[FM] Apple Intelligence is not available"), 1);
  EXPECT_EQ(service.lastProcessingTime(), 0);
}

TEST(SystemLanguageModel, InstalledItRefinesCleansAndKeepsPromptsOutOfTheLog) {
  test::TemporaryHome home;
  // The raw answer has a leading space and a label. refine drops both, which leaves 13 characters
  // ("Hello, world."), the length the log line reports.
  ASSERT_EQ(test::writeAnsweringModel(kModel, " Corrected: Hello, world.", systemModelPath(home)), "");
  FoundationModelService service;
  ASSERT_TRUE(service.isAvailable());
  EXPECT_EQ(service.providerName(), "System Model");
  test::LogCapture log;
  EXPECT_EQ(await(service.refine("hello world", {"Parlwise"}, "en", {})), "Hello, world.");
  EXPECT_EQ(log.countStartingWith("[FM] Output length: 13, time: "), 1);
  // The log gets the output length and the time but no line of the system prompt.
  EXPECT_EQ(log.countStartingWith("[FM] systemPrompt:"), 0);
  EXPECT_GT(service.lastProcessingTime(), 0);
  // chat only trims the answer and keeps the "Corrected:" label that refine removes.
  EXPECT_EQ(await(service.chat("s", "u", 10)), "Corrected: Hello, world.");
}

TEST(SystemLanguageModel, AnswersLoseLabelsAndMarkers) {
  // A "Corrected:" label, including the Japanese one with its full-width colon, is removed before
  // a "Transcription:" label, so both go in that order but only the first goes in the reverse
  // order. A bare label becomes empty, and text between the markers is taken and trimmed.
  const std::pair<QString, QString> cases[] = {
      {"Corrected: The text.", "The text."},
      {"修正後：本文です。", "本文です。"},
      {"Corrected: Transcription: Both go.", "Both go."},
      {"Transcription: Corrected: Second stays.", "Corrected: Second stays."},
      {"Transcription", ""},
      {"修正後", ""},
      {"---TRANSCRIPTION---\n Inside. \n---END---", "Inside."},
  };
  for (const auto& [answer, cleaned] : cases)
    EXPECT_EQ(FoundationModelService::cleanAnswer(answer), cleaned) << answer.toStdString();
}
