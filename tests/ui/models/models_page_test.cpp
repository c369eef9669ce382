// The Models page in the real settings window on the rigs' X server, driven by mouse clicks:
// a tiny crafted Qwen3-ASR checkpoint is downloaded from a loopback hub with its progress on
// screen, chosen and loaded, a dictation goes through it, the built-in engine is chosen back,
// the storage section deletes the model, and the diagnosis wizard recommends a mode; a refused
// download is retried from its row.
#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

#include "LoopbackHttpServer.h"
#include "LoopbackHub.h"
#include "ReferenceScripts.h"
#include "SettingsShell.h"
#include "SpeechFixtures.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "dictation/HintPromptService.h"
#include "foundation/AnalyticsClient.h"
#include "foundation/ModelDownloadTask.h"
#include "foundation/SettingsManager.h"
#include "refinement/LLMService.h"
#include "coordination/MLXEngineCoordinator.h"
#include "coordination/PresetSwitchService.h"
#include "ui/models/ModelsSettingsModel.h"
#include "ui/settings/SettingsWindowController.h"

using namespace parlwise;
using namespace parlwise::ui;
using namespace std::chrono_literals;
using parlwise::test::click;
using parlwise::test::findItem;
using parlwise::test::screenshot;
using parlwise::test::waitForItem;
using parlwise::test::waitUntil;

namespace {

// Hub repository the checkpoints are served under; each row's object names are this ID behind a
// prefix, as in "download_" + kRepo.
const QString kRepo = QStringLiteral("mlx-community/Qwen3-ASR-0.6B-4bit");
// The crafted checkpoint is built with this sentence, and the dictation step expects it back.
const QString kSentence = QStringLiteral("The quick brown fox jumps over the lazy dog.");

// Scrolls the page so that the item is on screen (clicks land where the X server sees it).
void scrollIntoView(QQuickWindow* window, const QString& name) {
  // Maps the item's top into the Flickable's content coordinates and sets contentY so the item
  // sits a third of the way down the view, clamped to [0, contentHeight - height]. Example: item
  // at y 900, view 600 high, content 1200 high: 900 - 200 = 700, clamped to 600.
  QQuickItem* item = waitForItem(window, name);
  QQuickItem* scroll = findItem(window, "modelsScroll");
  ASSERT_TRUE(item && scroll);
  // The scroll view's contentItem is the Flickable; that Flickable's own contentItem is what item
  // positions are measured against.
  auto* flick = scroll->property("contentItem").value<QQuickItem*>();
  ASSERT_TRUE(flick);
  auto* content = flick->property("contentItem").value<QQuickItem*>();
  const double y = item->mapToItem(content, QPointF(0, 0)).y();
  // Content no taller than the view gives maxY 0, so nothing scrolls.
  const double maxY = std::max(0.0, flick->property("contentHeight").toDouble() - flick->height());
  flick->setProperty("contentY", std::clamp(y - flick->height() / 3, 0.0, maxY));
  // The short wait lets the scene update before a click is sent at the new position.
  QTest::qWait(100);
}

// Scrolls first because the click goes through the X server, which only reaches what is on screen;
// returns click's result.
bool clickVisible(QQuickWindow* window, const QString& name) {
  scrollIntoView(window, name);
  return click(window, name);
}

// Empty when waitForItem finds no item.
QString text(QQuickWindow* window, const QString& name) {
  QQuickItem* item = waitForItem(window, name);
  return item ? item->property("text").toString() : QString();
}

// The settings window at its Models page over services of this process.
struct ModelsWindow : test::SettingsShellParts {
  // Kept here so the window lives as long as the test's ModelsWindow.
  std::unique_ptr<SettingsWindowController> controller;

  // Replaces the Models page factory with one built on this shell's services, passing a null and
  // an empty slot as they stand, shows the window at the Models section and returns null unless it
  // gets exposed.
  QQuickWindow* open() {
    SettingsServices services = settingsServices();
    services.makeModelsPage = [this]() -> QObject* {
      return new ModelsSettingsModel({settings, state, asr, llm, mlx, nullptr, {}});
    };
    controller = std::make_unique<SettingsWindowController>(std::move(services));
    controller->show(SettingsSection::models);
    QQuickWindow* window = controller->window();
    return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
  }
};

class ModelsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here clicks through the X server, so each is skipped without the rigs.
    if (!test::rigsAvailable()) GTEST_SKIP() << "needs the rigs' X server";
  }
};

TEST_F(ModelsPage, DownloadChooseDictateSwitchDeleteAndDiagnose) {
  const QString tokenizer = qEnvironmentVariable("PARLWISE_QWEN3_TOKENIZER_PACKAGE");
  ASSERT_TRUE(QFile::exists(tokenizer + "/package.json")) << "the Qwen3 tokenizer package is missing";
  ModelsWindow w;
  QTemporaryDir work;
  const QString vocabulary = work.filePath("vocabulary");
  QByteArray output;
  // The helper script writes the tokenizer files from the package into vocabulary; a non-zero exit
  // fails the test with the script's output.
  ASSERT_EQ(test::runCommand("/usr/bin/python3",
                             {qEnvironmentVariable("PARLWISE_SOURCE_DIR") + "/tests/asr/qwen3_tokenizer_files.py",
                              tokenizer, vocabulary},
                             &output, 120000),
            0)
      << output.toStdString();
  const QString checkpoint = work.filePath("crafted");
  // The crafted checkpoint uses that vocabulary and kSentence, so the loaded engine can transcribe
  // the sentence back.
  test::runReference("make_qwen3_asr_checkpoint.py", {"--out", checkpoint, "--seed", "7", "--n-window-infer", "200",
                                                      "--bits", "4", "--crafted", "--tokenizer-dir", vocabulary,
                                                      "--sentence", kSentence});
  test::LoopbackHttpServer hub;
  // serveFolderAsHubRepository returns how many files it serves, so zero would mean an empty
  // checkpoint.
  ASSERT_GT(test::serveFolderAsHubRepository(hub, kRepo, "main", checkpoint), 0);
  // The weights arrive slowly enough for the progress to be seen.
  QFile weights(checkpoint + "/model.safetensors");
  ASSERT_TRUE(weights.open(QIODevice::ReadOnly));
  const QByteArray body = weights.readAll();
  // The weights route is replaced by HttpResponse::slow with a piece size of a 25th of the body,
  // never below one byte, and an 80 ms pace.
  hub.route("GET", ("/" + kRepo + "/resolve/main/model.safetensors").toUtf8(),
            test::HttpResponse::slow(body, std::max<qint64>(body.size() / 25, 1), 80ms));
  // Puts the Qwen3 model cache inside the temporary home, away from any real cache.
  qputenv("QWEN3_CACHE_DIR", (w.home.root() + "/qwen3-cache").toUtf8());

  SettingsManager& settings = w.settings;
  AppState& state = w.state;
  ASRBenchmarkService& asr = w.asr;
  // Starting from plainText makes the later click on mode_3 a real change.
  settings.setSelectedMode("plainText");
  QQuickWindow* window = w.open();
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitForItem(window, "mode_0"));
  screenshot(window, "models-page");

  // Develop Mode reveals the lists.
  ASSERT_TRUE(clickVisible(window, "mode_3"));
  // The fourth mode button selects develop, which shows the model lists with their download rows.
  ASSERT_TRUE(waitUntil([&] { return settings.selectedMode() == "develop"; }, 10s));
  ASSERT_TRUE(waitForItem(window, "download_" + kRepo));
  screenshot(window, "models-develop");

  ASSERT_TRUE(clickVisible(window, "download_" + kRepo));
  // Waits for more than a fifth of the download while the row shows its progress bar.
  ASSERT_TRUE(waitUntil([&] {
    const ModelDownloadTask* task = asr.downloadTask(kRepo);
    return task && task->progress() > 0.2 && findItem(window, "downloadProgress_" + kRepo);
  }, 60s));
  // "Preparing..." gives way to the speed once it is known, beside the byte counts.
  ASSERT_TRUE(waitUntil([&] {
    const QQuickItem* speed = findItem(window, "downloadSpeed_" + kRepo);
    return speed && speed->property("text").toString().endsWith("/s");
  }, 60s));
  EXPECT_TRUE(text(window, "downloadBytes_" + kRepo).contains(" / "));
  screenshot(window, "models-downloading");
  ASSERT_TRUE(waitUntil([&] { return asr.isModelDownloaded(kRepo); }, 120s));
  // A finished download leaves no error on its task.
  EXPECT_FALSE(asr.downloadTask(kRepo)->error().has_value());

  // The status symbol chooses and loads it at once: no engine was active.
  ASSERT_TRUE(waitUntil([&] { return text(window, "status_" + kRepo) == QString::fromUtf8("\u25CB"); }, 10s));
  // With no engine active, one click both chooses and loads; the settings then name the engine
  // "qwen" and this repository.
  ASSERT_TRUE(clickVisible(window, "status_" + kRepo));
  ASSERT_TRUE(waitUntil([&] { return asr.activeEngine() == ASREngine::qwen; }, 120s));
  EXPECT_EQ(settings.selectedASREngine(), "qwen");
  EXPECT_EQ(settings.selectedASRModelName(), kRepo);
  // The glyph switches to its loaded form only after loading.
  ASSERT_TRUE(waitUntil([&] { return text(window, "status_" + kRepo) == QString::fromUtf8("\u2714"); }, 30s));
  EXPECT_TRUE(state.isModelLoaded());
  screenshot(window, "models-loaded");

  // The warning before the prompt file opens speaks English, not its localisation keys.
  ASSERT_TRUE(clickVisible(window, "editPrompt"));
  ASSERT_TRUE(waitForItem(window, "openEditor"));
  // An empty list means no raw localisation key is visible in the dialog.
  EXPECT_EQ(test::visibleKeyTexts(window), QStringList{});
  screenshot(window, "models-prompt-edit-warning");
  ASSERT_TRUE(click(window, "promptEditCancel"));
  // Cancelling closes the warning without opening the editor.
  ASSERT_TRUE(waitUntil([&] { return !findItem(window, "openEditor"); }, 10s));

  // The next dictation goes through the chosen engine.
  const QString heard = test::await(asr.transcribe(test::spokenSentences().front().samples, "en"));
  EXPECT_EQ(heard.trimmed(), kSentence);

  // Back to the built-in engine, after the question.
  ASSERT_TRUE(clickVisible(window, "originalRow"));
  ASSERT_TRUE(waitForItem(window, "asrChangeConfirm"));
  screenshot(window, "models-change-question");
  ASSERT_TRUE(click(window, "asrChangeConfirm"));
  ASSERT_TRUE(waitUntil([&] { return !asr.activeEngine(); }, 10s));
  EXPECT_EQ(settings.selectedASREngine(), "");
  EXPECT_EQ(settings.selectedASRModelName(), "");

  // Storage: the model counts, and "delete all" removes it.
  const QString folder = w.home.root() + "/qwen3-cache";
  // Deleting all speech models asks for confirmation too.
  ASSERT_TRUE(clickVisible(window, "deleteAllSpeech"));
  ASSERT_TRUE(waitForItem(window, "deleteAllSpeechConfirm"));
  screenshot(window, "models-delete-all");
  ASSERT_TRUE(click(window, "deleteAllSpeechConfirm"));
  ASSERT_TRUE(waitUntil([&] { return !asr.isModelDownloaded(kRepo); }, 10s));
  // After deletion the row shows a third glyph, distinct from the downloaded and loaded ones.
  ASSERT_TRUE(waitUntil([&] { return text(window, "status_" + kRepo) == QString::fromUtf8("\u25CC"); }, 10s));

  // The wizard: plain text, any priority, gives Plain Text Mode.
  ASSERT_TRUE(clickVisible(window, "aiDiagnosis"));
  // Answers usage_2 and priority_0, then waits up to 30 s for the diagnosis to offer Apply.
  ASSERT_TRUE(click(window, "usage_2"));
  screenshot(window, "models-diagnosis-question");
  ASSERT_TRUE(click(window, "wizardNext"));
  ASSERT_TRUE(click(window, "priority_0"));
  ASSERT_TRUE(click(window, "wizardDiagnose"));
  ASSERT_TRUE(waitUntil([&] { return findItem(window, "wizardApply") != nullptr; }, 30s));
  EXPECT_EQ(text(window, "resultMode"), "Plain Text Mode");
  EXPECT_EQ(text(window, "resultKeigo"), "OFF");
  EXPECT_TRUE(text(window, "resultExplanation").startsWith("Plain Text Mode is recommended for your device ("));
  screenshot(window, "models-diagnosis-result");
  // Applying sets plainText, which removes the speech section from the page.
  ASSERT_TRUE(click(window, "wizardApply"));
  ASSERT_TRUE(waitUntil([&] { return settings.selectedMode() == "plainText"; }, 10s));
  ASSERT_TRUE(waitUntil([&] { return findItem(window, "speechSection") == nullptr; }, 10s));
  screenshot(window, "models-after-diagnosis");
  window->close();
}

// A download the hub refuses shows its error with "Retry"; clicking it reports the failure's
// category, clears the error and fetches the model.
TEST_F(ModelsPage, RetryAfterAFailedDownloadFetchesTheModel) {
  ModelsWindow w;
  qputenv("QWEN3_CACHE_DIR", (w.home.root() + "/qwen3-cache").toUtf8());
  const QString analytics = w.home.dataHome() + "/analytics.jsonl";
  // Analytics go to a file in the temporary home so the retry event can be read back; collection
  // is switched off after reading.
  AnalyticsClient::shared().configure(analytics, true);
  QTemporaryDir served;
  // A 64 KiB body of filler bytes stands as the weights; nothing loads them in this test.
  const QByteArray weights(64 * 1024, 'w');
  for (const auto& [name, body] : {std::pair<QString, QByteArray>{"config.json", "{}"}, {"model.safetensors", weights}}) {
    QFile file(served.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(body);
  }
  test::LoopbackHttpServer hub;
  // Two files in the folder, so two served.
  ASSERT_EQ(test::serveFolderAsHubRepository(hub, kRepo, "main", served.path()), 2);
  // The first request for the weights is refused; the row's error must then mention HTTP 503.
  test::refuseFileOnce(hub, kRepo, "main", "model.safetensors", weights);

  w.settings.setSelectedMode("develop");
  QQuickWindow* window = w.open();
  ASSERT_TRUE(window);
  ASSERT_TRUE(clickVisible(window, "download_" + kRepo));
  ASSERT_TRUE(waitForItem(window, "retryDownload_" + kRepo));
  EXPECT_TRUE(text(window, "error_" + kRepo).contains("HTTP 503")) << text(window, "error_" + kRepo).toStdString();
  EXPECT_FALSE(w.asr.isModelDownloaded(kRepo));
  screenshot(window, "models-download-failed");

  // Retrying from the row clears the error and fetches the refused file.
  ASSERT_TRUE(clickVisible(window, "retryDownload_" + kRepo));
  ASSERT_TRUE(waitUntil([&] { return w.asr.isModelDownloaded(kRepo); }, 60s));
  ASSERT_TRUE(waitUntil([&] { return findItem(window, "retryDownload_" + kRepo) == nullptr; }, 10s));
  EXPECT_FALSE(w.asr.downloadTask(kRepo)->error().has_value());
  // The row returns to the downloaded, inactive glyph.
  ASSERT_TRUE(waitUntil([&] { return text(window, "status_" + kRepo) == QString::fromUtf8("\u25CB"); }, 10s));
  screenshot(window, "models-download-retried");
  window->close();

  QFile events(analytics);
  ASSERT_TRUE(events.open(QIODevice::ReadOnly));
  const QByteArray log = events.readAll();
  AnalyticsClient::shared().setCollectionEnabled(false);
  const QList<QByteArray> lines = log.split('\n');
  // The retry event carries the failure's category, "network", but not the error text.
  const auto retry = std::find_if(lines.begin(), lines.end(), [](const QByteArray& l) { return l.contains("model_download_retry"); });
  ASSERT_NE(retry, lines.end()) << log.toStdString();
  EXPECT_TRUE(retry->contains("\"network\"")) << retry->toStdString();
  EXPECT_FALSE(retry->contains("HTTP 503")) << "the error text stays out of the event";
}

// A model that downloaded but will not load shows why on its own row, beside its delete
// button, and "Download Again" there fetches a fresh copy that loads.
TEST_F(ModelsPage, ALoadFailureShowsOnTheModelsRowAndDownloadAgainMendsIt) {
  ModelsWindow w;
  qputenv("QWEN3_CACHE_DIR", (w.home.root() + "/qwen3-cache").toUtf8());
  QTemporaryDir work;
  const QString checkpoint = work.filePath("tiny");
  // Built without --crafted, unlike the first test's checkpoint.
  test::runReference("make_qwen3_asr_checkpoint.py", {"--out", checkpoint, "--seed", "7", "--n-window-infer", "200",
                                                      "--bits", "4"});
  test::LoopbackHttpServer hub;
  ASSERT_GT(test::serveFolderAsHubRepository(hub, kRepo, "main", checkpoint), 0);
  // Downloaded through the service directly, not through the page.
  w.asr.downloadModel(kRepo);
  ASSERT_TRUE(waitUntil([&] { return !w.asr.downloadTask(kRepo)->isDownloading(); }, 120s));
  ASSERT_TRUE(w.asr.isModelDownloaded(kRepo));
  // Damaged on disk afterwards, its size unchanged: the weights header no longer fits.
  {
    // The first eight bytes of a safetensors file hold its header length; overwriting them in
    // place keeps the file size, so the model still counts as downloaded.
    QFile weights(w.home.root() + "/qwen3-cache/models/" + kRepo + "/model.safetensors");
    ASSERT_TRUE(weights.open(QIODevice::ReadWrite));
    weights.write(QByteArray(8, char(0x7f)));
  }
  ASSERT_TRUE(w.asr.isModelDownloaded(kRepo));

  w.settings.setSelectedMode("develop");
  QQuickWindow* window = w.open();
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitUntil([&] { return text(window, "status_" + kRepo) == QString::fromUtf8("\u25CB"); }, 10s));
  // Clicking the status tries to load the damaged model, which fails and shows its reason and the
  // retry action on the row.
  ASSERT_TRUE(clickVisible(window, "status_" + kRepo));
  ASSERT_TRUE(waitUntil([&] { return findItem(window, "retryDownload_" + kRepo) != nullptr &&
                                     findItem(window, "retryDownload_" + kRepo)->isVisible(); }, 60s));
  const QString shown = text(window, "error_" + kRepo);
  EXPECT_TRUE(shown.startsWith("Model load failed: ")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("safetensors")) << shown.toStdString();
  EXPECT_EQ(text(window, "retryDownload_" + kRepo), "Download Again");
  // The delete action must stay visible beside the error.
  QQuickItem* remove = findItem(window, "delete_" + kRepo);
  ASSERT_TRUE(remove);
  EXPECT_TRUE(remove->isVisible()) << "the row's delete action is gone";
  QQuickItem* message = findItem(window, "error_" + kRepo);
  // The error text's rectangle in scene coordinates must lie wholly inside the window.
  const QRectF onWindow = message->mapRectToScene(QRectF(0, 0, message->width(), message->height()));
  EXPECT_TRUE(QRectF(0, 0, window->width(), window->height()).contains(onWindow)) << "the reason lies outside the window";
  EXPECT_FALSE(w.state.isModelLoaded());
  scrollIntoView(window, "error_" + kRepo);
  screenshot(window, "models-load-failed");

  // Clearing the log lets requestCount below count only the fresh download.
  hub.clearRequests();
  ASSERT_TRUE(clickVisible(window, "retryDownload_" + kRepo));
  ASSERT_TRUE(waitUntil([&] {
    const ModelDownloadTask* task = w.asr.downloadTask(kRepo);
    return task && !task->isDownloading() && w.asr.isModelDownloaded(kRepo);
  }, 120s));
  EXPECT_FALSE(w.asr.downloadTask(kRepo)->error().has_value());
  // Exactly one new request for the weights: the re-download fetches a fresh copy.
  EXPECT_EQ(hub.requestCount(("/" + kRepo + "/resolve/main/model.safetensors").toUtf8()), 1);
  // The retry action may be removed or merely hidden; either counts.
  ASSERT_TRUE(waitUntil([&] { return findItem(window, "retryDownload_" + kRepo) == nullptr ||
                                     !findItem(window, "retryDownload_" + kRepo)->isVisible(); }, 10s));
  ASSERT_TRUE(waitUntil([&] { return text(window, "status_" + kRepo) == QString::fromUtf8("\u25CB"); }, 10s));
  // The fresh copy loads, and the glyph reaches its loaded form.
  ASSERT_TRUE(clickVisible(window, "status_" + kRepo));
  ASSERT_TRUE(waitUntil([&] { return w.asr.activeEngine() == ASREngine::qwen; }, 120s));
  ASSERT_TRUE(waitUntil([&] { return text(window, "status_" + kRepo) == QString::fromUtf8("\u2714"); }, 30s));
  screenshot(window, "models-load-mended");
  window->close();
}

}  // namespace
