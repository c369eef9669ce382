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
#include "diagnostics/MultilingualTestService.h"
#include "diagnostics/TestLanguages.h"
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

// The model was idle-unloaded and its file is gone with nothing on the hub: the first
// language's reload fails and its row says so; the run goes on (without a model now, so the
// sentences come back as they are), and a second run meanwhile changes nothing.
TEST(MultilingualTest, OneRunAtATimeAndFailuresStayInTheirRows) {
  test::TemporaryHome home;
  ASSERT_EQ(test::writeAnsweringModel(kModel, " Ok."), "");
  ManualClock clock;
  LLMService llm(clock);
  await(llm.loadModel(kModel, true));
  clock.advance(LLMService::kIdleUnloadDelay);
  ASSERT_FALSE(llm.engine());
  const auto row = LlamaCppCatalog::modelInfo(kModel);
  ASSERT_TRUE(QFile::remove(LlamaCppCatalog::repositoryDirectory(row->hfRepoID) + "/" + row->ggufFilename));
  QTemporaryDir empty;
  test::LoopbackHttpServer hub;
  test::serveFolderAsHubRepository(hub, row->hfRepoID, "main", empty.path());

  MultilingualTestService service;
  test::LogCapture log;
  auto running = service.run(llm);
  ASSERT_TRUE(service.isRunning());
  const int index = service.progressIndex();
  await(service.run(llm));  // returns at once
  EXPECT_TRUE(service.isRunning());
  EXPECT_EQ(service.progressIndex(), index);
  await(std::move(running));
  EXPECT_FALSE(service.isRunning());
  ASSERT_EQ(service.results().size(), 46);
  const auto& failed = service.results()[0];
  EXPECT_TRUE(failed.error);
  EXPECT_TRUE(failed.output.isEmpty());
  EXPECT_EQ(failed.refineTime, 0);
  EXPECT_FALSE(failed.detectedLang);
  EXPECT_EQ(log.countStartingWith("[ML] ar: ❌ error="), 1);
  for (qsizetype i = 1; i < service.results().size(); ++i) {
    EXPECT_FALSE(service.results()[i].error) << service.results()[i].langCode.toStdString();
    EXPECT_EQ(service.results()[i].output, service.results()[i].input);
  }
}

// "Clear" may empty the list while the run waits for the model: the run goes on through every
// language without writing into rows that are gone, and a cleared list stays empty.
TEST(MultilingualTest, ClearingDuringARunLeavesTheEmptiedListAlone) {
  test::TemporaryHome home;
  ASSERT_EQ(test::writeAnsweringModel(kModel, " Ok."), "");
  LLMService llm;
  await(llm.loadModel(kModel, true));
  MultilingualTestService service;
  test::LogCapture log;
  auto running = service.run(llm);
  ASSERT_TRUE(service.isRunning());
  ASSERT_TRUE(test::waitUntil([&] { return service.progressIndex() >= 3; }));
  service.clearResults();
  EXPECT_TRUE(service.results().isEmpty());
  // Without a model the remaining languages come back at once.
  llm.unloadModel(true);
  await(std::move(running));
  EXPECT_FALSE(service.isRunning());
  EXPECT_TRUE(service.results().isEmpty());
  EXPECT_EQ(service.progressIndex(), 46);
  EXPECT_EQ(log.countStartingWith("[ML] zh-Hant: "), 1) << "the run reached the last language";
}

// The recogniser on the table's own sentences: each is found in its own language, except
// Croatian, which CLD2 takes for Bosnian on this one short sentence (the script still passes).
TEST(MultilingualTest, TheRecogniserFindsEachSentencesOwnLanguage) {
  QStringList missed;
  for (const TestLanguage& l : multilingualTestLanguages()) {
    const auto detected = detectDominantLanguage(l.sentence);
    if (!languageCodesMatch(detected, l.code)) missed << l.code + "=" + detected.value_or("nil");
    EXPECT_TRUE(scriptMatchesLanguage(l.sentence, l.scripts)) << l.code.toStdString();
  }
  EXPECT_EQ(missed.join(' ').toStdString(), "hr=bs");
  EXPECT_EQ(detectDominantLanguage(QString::fromUtf8("嗯今天我想谈一下昨天的会议")), "zh-Hans");
  EXPECT_EQ(detectDominantLanguage(QString::fromUtf8("嗯今天我想談一下昨天的會議")), "zh-Hant");
}
