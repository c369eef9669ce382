// The multilingual refinement self-test over a real tiny model: all 46 rows in table order,
// the language recogniser on the answers, one run at a time, and failures kept per row.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "AnsweringModel.h"
#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "LoopbackHub.h"
#include "TestSupport.h"
#include "foundation/async/Clock.h"
#include "refinement/LLMService.h"
#include "refinement/MultilingualTestService.h"
#include "refinement/TestLanguages.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"

using namespace parlwise;
using test::await;

namespace {
const QString kModel = "llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M";
}

TEST(MultilingualTest, WithoutAModelTheRowsDescribeTheSentencesThemselves) {
  test::TemporaryHome home;
  LLMService llm;
  MultilingualTestService service;
  test::LogCapture log;
  await(service.run(llm));
  const QList<MultilingualTestService::Result>& rows = service.results();
  ASSERT_EQ(rows.size(), 46);
  EXPECT_EQ(service.progressIndex(), 46);
  EXPECT_EQ(service.progressTotal(), 46);
  EXPECT_FALSE(service.isRunning());
  for (qsizetype i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].langCode, multilingualTestLanguages()[i].code);
    EXPECT_EQ(rows[i].output, rows[i].input);
    EXPECT_TRUE(rows[i].scriptMatch) << rows[i].langCode.toStdString();
    EXPECT_FALSE(rows[i].error);
  }
  for (const char* code : {"ja", "ru", "de", "ko", "th", "el", "he"}) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.langCode == code; });
    EXPECT_TRUE(row->languageMatch) << code << " detected " << row->detectedLang.value_or("nil").toStdString();
  }
  EXPECT_EQ(rows[8].langName, "English");
  EXPECT_EQ(log.countStartingWith("[ML] ja: ✅ detected=ja time="), 1);
}

TEST(MultilingualTest, OneRunAtATimeAndFailuresStayInTheirRows) {
  test::TemporaryHome home;
  ASSERT_EQ(test::writeAnsweringModel(kModel, " Ok."), "");
  ManualClock clock;
  LLMService llm(clock);
  await(llm.loadModel(kModel, true));
  MultilingualTestService service;
  auto running = service.run(llm);
  ASSERT_TRUE(service.isRunning());
  await(service.run(llm));  // returns at once
  EXPECT_TRUE(service.isRunning());
  await(std::move(running));
  EXPECT_FALSE(service.isRunning());
  ASSERT_EQ(service.results().size(), 46);
  EXPECT_GT(service.results()[0].refineTime, 0);
  EXPECT_FALSE(service.results()[45].error);

  // Idle-unloaded, its file gone and nothing on the hub: every reload fails, each row says so.
  clock.advance(LLMService::kIdleUnloadDelay);
  ASSERT_FALSE(llm.engine());
  const auto row = LlamaCppCatalog::modelInfo(kModel);
  ASSERT_TRUE(QFile::remove(LlamaCppCatalog::repositoryDirectory(row->hfRepoID) + "/" + row->ggufFilename));
  QTemporaryDir empty;
  test::LoopbackHttpServer hub;
  test::serveFolderAsHubRepository(hub, row->hfRepoID, "main", empty.path());
  test::LogCapture log;
  await(service.run(llm));
  ASSERT_EQ(service.results().size(), 46);
  for (const auto& r : service.results()) {
    EXPECT_TRUE(r.error) << r.langCode.toStdString();
    EXPECT_TRUE(r.output.isEmpty());
    EXPECT_EQ(r.refineTime, 0);
  }
  EXPECT_EQ(log.countStartingWith("[ML] zh-Hant: ❌ error="), 1);
}
