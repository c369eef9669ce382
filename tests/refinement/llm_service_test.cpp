// The language-model service's catalog questions and its load while no runtime is built.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "refinement/LLMModelInfo.h"
#include "refinement/LLMService.h"

using namespace parlwise;

TEST(LLMServiceMigrateModelID, Table) {
  const QString refiner = QStringLiteral("llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M");
  const struct {
    QString stored;
    QString migrated;
  } cases[] = {
      {"", ""},
      {"apple-intelligence", "apple-intelligence"},
      // In the catalog, though it starts with the retired prefix "mlx-community/Qwen3-1".
      {"mlx-community/Qwen3-1.7B-4bit", "mlx-community/Qwen3-1.7B-4bit"},
      {"mlx-community/Qwen3-4B-4bit", refiner},
      {"mlx-community/Qwen3-4B-4bit-DWQ", refiner},
      {"mlx-community/Qwen3-0.6B-4bit", refiner},
      {"mlx-community/Qwen3-8B-4bit", refiner},
      {"mlx-community/sarashina2.2-3b", refiner},
      {"mlx-community/calm3-22b-chat", refiner},
      {"parlwise/refiner-1.7b-v0.1", refiner},
      {"parlwise/refiner-1.7b-v0.2", "parlwise/refiner-1.7b-v0.2"},
      {"mlx-community/Qwen3-4B-Instruct-2507-4bit", "mlx-community/Qwen3-4B-Instruct-2507-4bit"},
      {"someone/unknown-model", "someone/unknown-model"},
  };
  for (const auto& c : cases) EXPECT_EQ(LLMService::migrateModelID(c.stored), c.migrated) << c.stored.toStdString();
}

TEST(LLMServiceModelCacheDirectory, NestsTheIdentifierUnderModels) {
  test::TemporaryHome home;
  EXPECT_EQ(LLMService::modelCacheDirectory("mlx-community/Qwen3-1.7B-4bit"),
            home.cacheHome() + "/models/mlx-community/Qwen3-1.7B-4bit");
  EXPECT_EQ(LLMService::modelCacheDirectory("llamacpp/Qwen3.5-9B-Q4_K_M"),
            home.cacheHome() + "/models/llamacpp/Qwen3.5-9B-Q4_K_M");
}

TEST(ParseSizeString, Table) {
  const struct {
    QString text;
    uint64_t bytes;
  } cases[] = {
      {"2.3 GB", 2'300'000'000},      {"12.7 GB", 12'700'000'000}, {"4 GB", 4'000'000'000},
      {" \t~1 gb ", 1'000'000'000},   {"512 kb", 512'000},         {"~400MB", 400'000'000},
      {"1 TB", 1'000'000'000'000},    {"", 0},                     {"2 GiB", 0},
      {"GB", 0},                      {"1.2.3 GB", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSizeString(c.text), c.bytes) << c.text.toStdString();
}

TEST(LLMServiceLoad, FailsWithAReadableErrorAndLeavesNoModelLoaded) {
  test::TemporaryHome home;
  LLMService service;
  int loadingChanges = 0;
  QObject::connect(&service, &LLMService::isLoadingChanged, [&] { ++loadingChanges; });
  for (const QString id : {"llamacpp/Qwen3.5-9B-Q4_K_M", "mlx-community/Qwen3-1.7B-4bit"}) {
    try {
      test::await(service.loadModel(id, true));
      FAIL() << "loaded without a runtime";
    } catch (const LLMServiceError& e) {
      EXPECT_EQ(e.code(), LLMServiceError::Code::runtimeUnavailable);
      EXPECT_EQ(e.description(), "The language-model runtime is not part of this build yet.");
    }
    EXPECT_FALSE(service.loadedModelID());
    EXPECT_FALSE(service.isLoading());
    EXPECT_EQ(service.error(), "The language-model runtime is not part of this build yet.");
  }
  EXPECT_EQ(loadingChanges, 4);
}
