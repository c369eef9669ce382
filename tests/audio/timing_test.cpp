// The waits of both recognition services on a manual clock, with a recogniser whose results
// the test hands out. Capture runs on the rigs' microphone (silence).
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "AudioTestSupport.h"
#include "FakeRecognizer.h"
#include "ManualDrive.h"
#include "TestSupport.h"
#include "audio/AppleSpeechAnalyzerService.h"
#include "audio/AppleSpeechService.h"
#include "foundation/async/Cancellation.h"
#include "platform/speech/SpeechModelInventory.h"

namespace parlwise {
namespace {

using namespace std::chrono_literals;
using test::drive;

// Each test drives a manual clock. The scripted recognizer records every task the factory creates,
// and last() is the newest of them.
class Timing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs";
  }
  ManualClock clock;
  std::shared_ptr<test::ScriptedRecognizer> recognizer = std::make_shared<test::ScriptedRecognizer>();
};

// With a final result at 0.2 s, stop returns that text then. With none, stop waits 0.5 s and
// returns the last partial. The upper bounds leave room for the 10 ms drive step.
TEST_F(Timing, ClassicStopWaitsHalfASecondForTheFinalResult) {
  struct Case { std::optional<double> finalAt; double minSeconds; double maxSeconds; QString text; };
  for (const Case& c : {Case{0.2, 0.2, 0.26, "hello world"}, Case{std::nullopt, 0.5, 0.56, "hello"}}) {
    SCOPED_TRACE(c.finalAt.value_or(-1));
    AppleSpeechService service(clock, test::factoryFor(recognizer));
    QStringList partials;
    service.setOnPartialResult([&](const QString& t) { partials << t; });
    service.startRecording("en", true, std::nullopt);
    recognizer->last()->partial("hello");
    QCoreApplication::processEvents();
    bool delivered = false;
    auto task = recognizer->last();
    // Drive advances the clock in 10 ms steps and calls back with the elapsed seconds t. It
    // returns the value or error and how long the task took.
    const auto r = drive(service.stopRecording(), clock, 10ms, [&](double t) {
      if (c.finalAt && !delivered && t >= *c.finalAt) {
        task->final("hello world");
        delivered = true;
      }
    });
    EXPECT_EQ(r.value.value_or("?"), c.text);
    EXPECT_GE(r.seconds, c.minSeconds);
    EXPECT_LE(r.seconds, c.maxSeconds);
    EXPECT_FALSE(service.isRecognizing()) << "stop tears down";
    EXPECT_TRUE(task->cancelled);
  }
}

// A start at 0.1 s, inside the 0.5 s wait, must survive the stop that finishes afterwards. The new
// task is not cancelled, so the test tears the service down itself.
TEST_F(Timing, ClassicStopLeavesARecordingStartedDuringItsWait) {
  AppleSpeechService service(clock, test::factoryFor(recognizer));
  service.startRecording("en", false, std::nullopt);
  bool restarted = false;
  const auto r = drive(service.stopRecording(), clock, 10ms, [&](double t) {
    if (!restarted && t >= 0.1) {
      service.startRecording("en", false, std::nullopt);
      restarted = true;
    }
  });
  EXPECT_TRUE(r.value);
  EXPECT_TRUE(service.isRecognizing());
  EXPECT_FALSE(recognizer->last()->cancelled);
  service.tearDown();
}

// Stop returns the text shown when it was called. A partial arriving during the wait is ignored,
// and the request is cleared.
TEST_F(Timing, ExternalBufferStopReturnsTheTextShownWhenCalled) {
  AppleSpeechService service(clock, test::factoryFor(recognizer));
  service.startExternalBufferRecognition("en", true);
  ASSERT_TRUE(service.recognitionRequest());
  recognizer->last()->partial("live text");
  QCoreApplication::processEvents();
  auto stopping = service.stopExternalBufferRecognition();
  recognizer->last()->partial("live text and more");  // arrives during the wait
  const auto r = drive(std::move(stopping), clock);
  EXPECT_EQ(r.value.value_or("?"), "live text");
  EXPECT_FALSE(service.recognitionRequest());
}

// Volatile text follows the last final result: "hello world" plus " how". A final had already
// arrived when stop was called, and stop returns in under 0.05 s; compare the next test.
TEST_F(Timing, AnalyzerJoinsFinalAndVolatileTextAndStopsWithoutWaiting) {
  AppleSpeechAnalyzerService service(clock, test::factoryFor(recognizer));
  QStringList partials;
  service.onPartialResult = [&](const QString& t) { partials << t; };
  ASSERT_FALSE(drive(service.startRecording("en"), clock).error);
  auto task = recognizer->last();
  task->partial("hel");
  task->partial("hello");
  task->final("hello world");
  task->partial(" how");
  EXPECT_EQ(partials, QStringList({"hel", "hello", "hello world", "hello world how"}));
  const auto r = drive(service.stopRecording(), clock);
  EXPECT_EQ(r.value.value_or("?"), "hello world how");
  EXPECT_LT(r.seconds, 0.05);
  EXPECT_FALSE(service.isRunning());
}

// With only volatile text, finalizing waits the full 2 s and then returns that text.
TEST_F(Timing, AnalyzerFinalizeIsBoundedByTwoSeconds) {
  test::LogCapture log;
  AppleSpeechAnalyzerService service(clock, test::factoryFor(recognizer));
  ASSERT_FALSE(drive(service.startRecording("en"), clock).error);
  recognizer->last()->partial("only volatile");
  const auto r = drive(service.stopRecording(), clock);
  EXPECT_EQ(r.value.value_or("?"), "only volatile");
  EXPECT_NEAR(r.seconds, 2.0, 0.06);
  EXPECT_TRUE(log.contains("Finalize timed out after 2.0s (isFinal never set)"));
}

// The next dictation may start while the last one waits for its final result: the stopping
// one keeps what was heard, and the new session runs.
TEST_F(Timing, AnalyzerStopReplacedByANewStartKeepsWhatItHeard) {
  AppleSpeechAnalyzerService service(clock, test::factoryFor(recognizer));
  ASSERT_FALSE(drive(service.startRecording("en"), clock).error);
  recognizer->last()->partial("first");
  bool restarted = false;
  // The restart comes 0.5 s into the up-to-2 s finalize wait. The stop still returns what it
  // heard, and the new session keeps running.
  const auto r = drive(service.stopRecording(), clock, 10ms, [&](double t) {
    if (!restarted && t >= 0.5) {
      restarted = true;
      // Drives the new start to completion from inside the outer drive's callback.
      EXPECT_FALSE(drive(service.startRecording("en"), clock).error);
    }
  });
  EXPECT_EQ(r.value.value_or("?"), "first");
  EXPECT_TRUE(service.isRunning());
}

// At 14.9 s nothing has fired. At 15.1 s the watchdog has aborted only the run that had no result
// at all. A run with an early partial keeps going, and its stop returns that partial.
TEST_F(Timing, AnalyzerWatchdogAbortsWhenNoResultComesInFifteenSeconds) {
  struct Case { bool resultArrives; };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.resultArrives);
    test::LogCapture log;
    AppleSpeechAnalyzerService service(clock, test::factoryFor(recognizer));
    int timeouts = 0;
    service.onFirstPartialTimeout = [&] { timeouts++; };
    ASSERT_FALSE(drive(service.startRecording("en"), clock).error);
    if (c.resultArrives) recognizer->last()->partial("a");
    // Advances the clock to just short of the 15-second limit.
    clock.advanceSeconds(14.9);
    EXPECT_EQ(timeouts, 0);
    clock.advanceSeconds(0.2);
    EXPECT_EQ(timeouts, c.resultArrives ? 0 : 1);
    EXPECT_EQ(service.isRunning(), c.resultArrives);
    EXPECT_EQ(log.contains("SpeechAnalyzer: abortRecognition (forced teardown)"), !c.resultArrives);
    const auto r = drive(service.stopRecording(), clock);
    EXPECT_EQ(r.value.value_or("?"), c.resultArrives ? "a" : "");
  }
}

// Starting again cancels the first task. Its later result is not forwarded, so only "second"
// reaches the callback.
TEST_F(Timing, AnalyzerSecondStartEndsTheFirstRecognition) {
  AppleSpeechAnalyzerService service(clock, test::factoryFor(recognizer));
  QStringList partials;
  service.onPartialResult = [&](const QString& t) { partials << t; };
  ASSERT_FALSE(drive(service.startRecording("en"), clock).error);
  auto first = recognizer->last();
  ASSERT_FALSE(drive(service.startRecording("en"), clock).error);
  EXPECT_TRUE(first->cancelled);
  first->partial("late result of the first");
  recognizer->last()->partial("second");
  EXPECT_EQ(partials, QStringList({"second"}));
  drive(service.stopRecording(), clock);
}

TEST_F(Timing, AnalyzerStartThatOutlivesItsDictationNeverCaptures) {
  AppleSpeechAnalyzerService service(clock, test::factoryFor(recognizer));
  // The installed check runs on a worker; it can answer before the start even suspends.
  std::optional<QCoro::Task<void>> starting;
  // Up to 50 tries to obtain a start that has to wait.
  for (int attempt = 0; attempt < 50 && !starting; ++attempt) {
    auto task = service.startRecording("en");
    if (!task.isReady()) {
      starting.emplace(std::move(task));
    } else {
      drive(service.stopRecording(), clock);
      recognizer->tasks.clear();
    }
  }
  ASSERT_TRUE(starting) << "the start never had to wait";
  // Stop during the pending start returns empty text. The start then ends with a cancellation
  // error and creates no recognition task.
  const auto stopped = drive(service.stopRecording(), clock);
  EXPECT_EQ(stopped.value.value_or("?"), "");
  const auto started = drive(std::move(*starting), clock);
  ASSERT_TRUE(started.error);
  EXPECT_THROW(std::rethrow_exception(started.error), CancellationError);
  EXPECT_FALSE(service.isRunning());
  EXPECT_TRUE(recognizer->tasks.empty());
}

TEST_F(Timing, AnalyzerWithoutInstalledModelFailsBeforeCapturing) {
  QTemporaryDir empty;
  const QString root = SpeechModelInventory::modelRoot();
  SpeechModelInventory::setModelRoot(empty.path());
  test::LogCapture log;
  AppleSpeechAnalyzerService service(clock, test::factoryFor(recognizer));
  const auto r = drive(service.startRecording("en"), clock);
  // The model root is restored before any assertion, so a failing check cannot leave the shared
  // root pointing at the temporary directory.
  SpeechModelInventory::setModelRoot(root);
  ASSERT_TRUE(r.error);
  EXPECT_THROW(std::rethrow_exception(r.error), AppleSpeechError);
  // "en" is looked up as the "en-US" locale.
  EXPECT_TRUE(log.contains("SpeechAnalyzer model not installed for locale: en-US"));
  EXPECT_TRUE(recognizer->tasks.empty());
  // value_or(true) makes a missing result fail too, not only a true one.
  EXPECT_FALSE(drive(AppleSpeechAnalyzerService::isModelInstalled("ja"), clock).value.value_or(true));
}

// An installed language downloads nothing and logs nothing. A missing language, or an empty model
// root, fails with an asset error that names the locale or the package. The download is logged as
// started but never as complete.
TEST(SpeechAssets, InstalledPackagesAreTheAnalyzersAssets) {
  ManualClock clock;
  auto installed = [&](const char* language) {
    return drive(AppleSpeechAnalyzerService::isModelInstalled(language), clock).value.value_or(false);
  };
  EXPECT_TRUE(installed("en"));
  EXPECT_FALSE(installed("ja"));
  EXPECT_FALSE(installed("zh-Hans"));

  AppleSpeechAnalyzerService service;
  struct Case { const char* language; bool emptyRoot; bool throws; bool logs; const char* mentions; };
  for (const Case c : {Case{"en", false, false, false, ""}, Case{"ja", false, true, true, "ja-JP"},
                       Case{"en", true, true, true, "pocketsphinx-en-us"}}) {
    SCOPED_TRACE(c.language);
    QTemporaryDir empty;
    const QString root = SpeechModelInventory::modelRoot();
    if (c.emptyRoot) SpeechModelInventory::setModelRoot(empty.path());
    test::LogCapture log;
    const auto r = drive(service.downloadModel(c.language), clock);
    SpeechModelInventory::setModelRoot(root);
    EXPECT_EQ(bool(r.error), c.throws);
    if (r.error) {
      try {
        std::rethrow_exception(r.error);
      } catch (const SpeechAssetError& e) {
        EXPECT_TRUE(e.description().contains(c.mentions)) << e.description().toStdString();
      }
    }
    EXPECT_EQ(log.lines().filter("Downloading SpeechAnalyzer model for").size(), c.logs ? 1 : 0);
    EXPECT_EQ(log.lines().filter("download complete").size(), 0);
  }
}

TEST(ClassicRecognizer, LanguagesWithoutAModelAreUnavailable) {
  if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs";
  QTemporaryDir empty;
  const QString root = SpeechModelInventory::modelRoot();
  AppleSpeechService service;
  // Japanese and Chinese have no model, and neither does English under an empty root. Each start
  // throws and leaves the service idle with no request.
  EXPECT_THROW(service.startRecording("ja", true, std::nullopt), AppleSpeechError);
  EXPECT_THROW(service.startExternalBufferRecognition("zh", true), AppleSpeechError);
  SpeechModelInventory::setModelRoot(empty.path());
  EXPECT_THROW(service.startRecording("en", true, std::nullopt), AppleSpeechError);
  SpeechModelInventory::setModelRoot(root);
  EXPECT_FALSE(service.isRecognizing());
  EXPECT_FALSE(service.recognitionRequest());
}

}  // namespace
}  // namespace parlwise
