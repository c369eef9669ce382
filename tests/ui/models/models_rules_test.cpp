// The Models page's rules without a window: row states, modes, storage and deletion on real
// cache folders (GGUF files among them), the speech and language-model lists, presets, the
// options section and the diagnosis.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

#include "LoopbackHttpServer.h"
#include "LoopbackHub.h"
#include "ScriptedSpeechEngine.h"
#include "TestSupport.h"
#include "foundation/AppConstants.h"
#include "foundation/DownloadManifest.h"
#include "TinyGgufModel.h"
#include "app/state/AppState.h"
#include "asr/ASRBenchmarkService.h"
#include "asr/Qwen3ModelFiles.h"
#include "asr/cohere/CohereModelFiles.h"
#include "asr/cohere/CohereTranscribeEngine.h"
#include "foundation/AnalyticsClient.h"
#include "foundation/AppConstants.h"
#include "foundation/ModelDownloadTask.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"
#include "refinement/LLMService.h"
#include "coordination/MLXEngineCoordinator.h"
#include "coordination/ModelDiagnosticService.h"
#include "refinement/llamacpp/LlamaCppCatalog.h"
#include "ui/models/ModelDiagnosticModel.h"
#include "ui/models/ModelRowPresentation.h"
#include "ui/models/ModelsSettingsModel.h"

using namespace parlwise;
using namespace parlwise::ui;

namespace {

// Catalog identifiers the tests share. kBalanceQwen and kRefiner are exactly the pair that
// missingModelsForMode(balance) reports when the disk is empty. kQ4 and kQ8 are two quantisations
// of one repository, so their GGUF files land in the same folder.
const QString kSmallQwen = "mlx-community/Qwen3-ASR-0.6B-4bit";
const QString kBalanceQwen = "mlx-community/Qwen3-ASR-1.7B-8bit";
const QString kRefiner = "llamacpp/parlwise-refiner-2b-v1.0-Q4_K_M";
const QString kQ4 = "llamacpp/Qwen3-4B-Instruct-2507-Q4_K_M";
const QString kQ8 = "llamacpp/Qwen3-4B-Instruct-2507-Q8_0";
const QString kMlx = "mlx-community/Qwen3-1.7B-4bit";

// Parent folders are created first so the open succeeds inside a fresh temporary home. The content
// is filler, so the file's size is exactly `bytes`. Because this helper returns void, a failed
// ASSERT returns from the helper only, not from the calling test.
void writeFile(const QString& path, qint64 bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(QByteArray(bytes, 'x'));
}

// Complete weights of a Qwen3-ASR checkpoint in its cache folder.
// Returns the folder's size once checked (its download record written).
quint64 placeQwenWeights(const QString& repo, qint64 bytes = 4000) {
  // EXPECT is used here instead of ASSERT because gtest's ASSERT macros need a void function. The
  // second check confirms the stub counts as complete weights, which is the same test
  // StoredSpeechEngine uses to decide that a model is downloaded.
  const QString folder = qwen3ModelDirectory(repo);
  EXPECT_TRUE(test::writeCheckpointStub(folder, bytes));
  EXPECT_TRUE(safetensorsWeightsComplete(folder));
  return directorySize(folder);
}

// The storage path is read through value(), so callers pass only identifiers for which LLMService
// returns a path.
QString ggufPath(const QString& id) { return LLMService::modelStoragePath(id).value(); }

// A GGUF file of `bytes` recorded as a finished download, whatever its content.
void placeDownloadedGguf(const QString& id, qint64 bytes) {
  // The manifest entry names the file and its size in the file's own folder, so storage treats
  // filler bytes as a finished download. The Balance test depends on this: the refiner counts as
  // present, yet its load fails.
  writeFile(ggufPath(id), bytes);
  const QFileInfo file(ggufPath(id));
  download_manifest::record(file.absolutePath(), {{file.fileName(), bytes}});
}

// A tiny real GGUF model where the catalog row's file goes.
QString placeTinyGguf(const QString& id) {
  // The catalog row's folder is created first. Callers compare the returned string with "" before
  // using the model.
  QDir().mkpath(QFileInfo(ggufPath(id)).absolutePath());
  return test::writeTinyGguf(ggufPath(id));
}

// A speech engine whose files are real folders: present when the weights are complete.
class StoredSpeechEngine : public test::ScriptedSpeechEngine, public SpeechModelStore {
 public:
  // The id is recorded before the optional failure is thrown, so both a failed attempt and its
  // retry appear in `downloads`. Progress and cancellation are ignored.
  QCoro::Task<> downloadModel(QString id, ParallelHubDownloader::ProgressHandler, CancellationToken) override {
    downloads << id;
    if (downloadFailure) throw std::runtime_error(*downloadFailure);
    co_return;
  }
  // Presence is decided by the weight folder alone, so placeQwenWeights is enough to make a model
  // count as downloaded. Deleting removes the whole folder, and the model stops counting.
  bool isModelDownloaded(const QString& id) const override {
    return safetensorsWeightsComplete(qwen3ModelDirectory(id));
  }
  void deleteModel(const QString& id) override { QDir(qwen3ModelDirectory(id)).removeRecursively(); }

  // Every id passed to downloadModel, in call order, whether or not it failed.
  QStringList downloads;
  // When set, each download throws this message; the retry test resets it to let the second
  // attempt succeed.
  std::optional<std::string> downloadFailure;
};

// Members are initialised in declaration order. The temporary home comes first, so settings and
// caches resolve inside it, and `model` comes last because it holds references to the services
// above it. Destruction runs in reverse, so the page model goes before the services it refers to.
struct Page {
  test::TemporaryHome home;
  SettingsManager settings;
  AppState state;
  std::shared_ptr<StoredSpeechEngine> qwen = std::make_shared<StoredSpeechEngine>();
  // The real Cohere engine: whether its model is present is a question of its folders alone.
  std::shared_ptr<CohereTranscribeEngine> cohere = std::make_shared<CohereTranscribeEngine>();
  ASRBenchmarkService asr{ASRBenchmarkService::Engines{{ASREngine::qwen, qwen}, {ASREngine::cohere, cohere}}};
  LLMService llm;
  // The memory reading always returns 0 and the limit is 64 << 30 = 68,719,476,736 bytes, so this
  // coordinator has room for a second model. The memory test builds one with a limit of 1 to get
  // the opposite.
  MLXEngineCoordinator coordinator{llm, asr, {[] { return uint64_t(0); }, uint64_t(64) << 30}};
  // Paths the page asked to open, in order; the prompt-editor check reads the first one back.
  QStringList opened;
  std::unique_ptr<ModelsSettingsModel> model = make();

  // Builds a page model over this Page's services. Its open callback appends to `opened` instead
  // of launching anything.
  std::unique_ptr<ModelsSettingsModel> make() {
    return std::make_unique<ModelsSettingsModel>(ModelsPageServices{
        settings, state, asr, llm, coordinator, nullptr, [this](const QString& p) { opened << p; }});
  }
  // Linear search by the "id" key. When no row matches it returns an empty map, so a lookup on a
  // missing row yields invalid QVariants and the comparison fails instead of crashing.
  QVariantMap row(const QVariantList& rows, const QString& id) {
    for (const QVariant& r : rows)
      if (r.toMap()["id"] == id) return r.toMap();
    return {};
  }
};

TEST(ModelRow, StatesPickOneBlockAndOneAction) {
  struct Case {
    const char* name;
    ModelRowInput in;
    ModelRowPresentation out;
  } cases[] = {
      {"not downloaded", {}, {ModelRowBlock::sizeLine, ModelRowAction::download, 0.6, false, false}},
      {"downloading", {.hasTask = true, .taskDownloading = true}, {ModelRowBlock::download, ModelRowAction::none, 0.6, false, false}},
      {"failed", {.hasTask = true, .taskError = QString("boom")},
       {ModelRowBlock::sizeLine, ModelRowAction::download, 0.6, true, false, true}},
      {"failed while cached", {.isCached = true, .hasDeleteAction = true, .hasTask = true, .taskError = QString("boom")},
       {ModelRowBlock::sizeLine, ModelRowAction::remove, 1.0, true, true, true}},
      {"idle task is no task", {.hasTask = true}, {ModelRowBlock::sizeLine, ModelRowAction::download, 0.6, false, false}},
      {"downloaded with load", {.isCached = true, .hasLoadAction = true, .hasDeleteAction = true},
       {ModelRowBlock::sizeLine, ModelRowAction::load, 1.0, false, true}},
      {"downloaded, delete only", {.isCached = true, .hasDeleteAction = true},
       {ModelRowBlock::sizeLine, ModelRowAction::remove, 1.0, false, true}},
      {"downloaded, no actions", {.isCached = true}, {ModelRowBlock::sizeLine, ModelRowAction::none, 1.0, false, true}},
      {"loading", {.isCached = true, .isLoadingToMemory = true, .hasDeleteAction = true},
       {ModelRowBlock::load, ModelRowAction::none, 1.0, false, true}},
      {"loaded", {.isCached = true, .isLoaded = true, .hasDeleteAction = true},
       {ModelRowBlock::sizeLine, ModelRowAction::none, 1.0, false, false}},
      {"loaded while loading shows the size line", {.isCached = true, .isLoaded = true, .isLoadingToMemory = true},
       {ModelRowBlock::sizeLine, ModelRowAction::none, 1.0, false, false}},
      {"downloading beats loading", {.isCached = true, .isLoadingToMemory = true, .hasTask = true, .taskDownloading = true},
       {ModelRowBlock::download, ModelRowAction::none, 1.0, false, true}},
  };
  // The case name is streamed into the failure message so a failing row identifies itself.
  for (const auto& c : cases) EXPECT_EQ(presentModelRow(c.in), c.out) << c.name;

  // All three symbol outcomes for the two flags: (true, false) gives the filled checkmark, (false,
  // true) a plain circle, and (false, false) a dashed circle.
  EXPECT_EQ(modelStatusSymbol(true, false), "checkmark.circle.fill");
  EXPECT_EQ(modelStatusSymbol(false, true), "circle");
  EXPECT_EQ(modelStatusSymbol(false, false), "circle.dashed");
  // A speed of 0 shows a placeholder instead of "0 MB/s". 2,500,000 bytes per second shows "2.5
  // MB/s", so units are decimal.
  EXPECT_EQ(downloadSpeedText(0), "Preparing...");
  EXPECT_EQ(downloadSpeedText(2'500'000), "2.5 MB/s");
  // A total of 0 gives an empty string. 999,999,999 of 1,000,000,000 gives "1000 MB / 1.0 GB": the
  // done part is in whole megabytes and the total in gigabytes with one decimal.
  EXPECT_EQ(downloadBytesText(5, 0), "");
  EXPECT_EQ(downloadBytesText(999'999'999, 1'000'000'000), "1000 MB / 1.0 GB");
}

// From the taps, mode rows are indexed 0 Plain Text, 1 Balance and 3 Develop.
TEST(ModelsModes, TappingFollowsTheSelectedModeAndTheMissingModels) {
  Page p;
  p.settings.setSelectedMode("bogus");
  p.settings.setSelectedASREngine("cohere");
  // A stored value that names no mode shows Balance, and tapping Balance does nothing.
  EXPECT_TRUE(p.model->modeRows()[1].toMap()["selected"].toBool());
  // The row shown as selected is tapped, and nothing is written, so the unknown stored value
  // survives.
  p.model->tapMode(1);
  EXPECT_EQ(p.settings.selectedMode(), "bogus");
  EXPECT_FALSE(p.model->alerts()["modeDownload"].toBool());

  // Develop writes the mode alone.
  p.model->tapMode(3);
  // Develop writes only the mode; the speech engine stays as it was set before.
  EXPECT_EQ(p.settings.selectedMode(), "develop");
  EXPECT_EQ(p.settings.selectedASREngine(), "cohere");
  EXPECT_TRUE(p.model->isDevelopMode());

  // Balance with nothing on disk asks first; "Cancel" changes nothing.
  EXPECT_EQ(missingModelsForMode(AppMode::balance), (QStringList{kBalanceQwen, kRefiner}));
  // With models missing, tapping Balance writes nothing yet; it raises the download alert and
  // holds Balance as pending.
  p.model->tapMode(1);
  EXPECT_TRUE(p.model->alerts()["modeDownload"].toBool());
  EXPECT_EQ(p.model->pendingMode(), AppMode::balance);
  // Cancelling clears the pending mode and leaves the previous mode in force.
  p.model->cancelModeDownload();
  EXPECT_EQ(p.settings.selectedMode(), "develop");
  EXPECT_FALSE(p.model->pendingMode());

  // Plain Text never asks, unloads the engines and ends ready.
  p.settings.setUseLLMRefinement(true);
  // A stale status message is set so the check below shows that the mode task replaces it.
  p.state.setStatusMessage("Busy");
  // Plain Text clears the speech engine and turns refinement off right away. Unloading runs as a
  // background task, so the checks that follow wait for it to finish.
  p.model->tapMode(0);
  EXPECT_EQ(p.settings.selectedMode(), "plainText");
  EXPECT_EQ(p.settings.selectedASREngine(), "");
  EXPECT_FALSE(p.settings.useLLMRefinement());
  ASSERT_TRUE(test::waitUntil([&] { return !p.model->isModeTaskRunning(); }));
  EXPECT_TRUE(p.state.isModelLoaded());
  EXPECT_EQ(p.state.statusMessage(), "Ready");
}

TEST(ModelsModes, BalanceWithItsModelsOnDiskWritesItsDefaultsAndLoads) {
  Page p;
  // Complete speech weights plus a recorded refiner file leave nothing missing for Balance, so the
  // tap below loads instead of asking.
  placeQwenWeights(kBalanceQwen);
  placeDownloadedGguf(kRefiner, 1000);  // present, though no real model: its load fails
  EXPECT_TRUE(missingModelsForMode(AppMode::balance).isEmpty());
  p.settings.setSelectedMode("plainText");
  // The hook keeps the Qwen load suspended, polling every 5 ms, until `release` is set. This lets
  // the checks observe the row in its loading state and confirm that taps are ignored while the
  // task runs.
  bool release = false;
  p.qwen->beforeLoad = [&]() -> QCoro::Task<> {
    while (!release) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  };
  // The mode's defaults are written at once, before the load completes: the Qwen engine, the
  // Balance checkpoint, the refiner and refinement on.
  p.model->tapMode(1);
  EXPECT_FALSE(p.model->alerts()["modeDownload"].toBool());
  EXPECT_EQ(p.settings.selectedASREngine(), "qwen");
  EXPECT_EQ(p.settings.selectedASRModelName(), kBalanceQwen);
  EXPECT_EQ(p.settings.selectedLLMModelID(), kRefiner);
  EXPECT_TRUE(p.settings.useLLMRefinement());
  EXPECT_TRUE(p.model->modeRows()[1].toMap()["loading"].toBool());
  // Taps are ignored while the mode task runs.
  p.model->tapMode(0);
  EXPECT_EQ(p.settings.selectedMode(), "balance");
  release = true;
  ASSERT_TRUE(test::waitUntil([&] { return !p.model->isModeTaskRunning(); }));
  // The held load ran exactly once, for the Balance checkpoint, and ended with Qwen active.
  EXPECT_EQ(p.qwen->loads, QStringList{kBalanceQwen});
  EXPECT_EQ(p.asr.activeEngine(), ASREngine::qwen);
  EXPECT_TRUE(p.state.isModelLoaded());
  EXPECT_EQ(p.state.statusMessage(), "Ready");
  // The refiner's failed load is reported where the text-formatting group shows it.
  EXPECT_TRUE(p.state.llmLoadError().has_value());
}

TEST(ModelsStorage, GgufFilesAreMeasuredListedAndDeletedWhereTheyAre) {
  Page p;
  // Q4 and Q8 have a combined size of 8,000,000 bytes. With the two 1,000,000-byte MLX files that
  // follow, the total is 10,000,000 bytes, shown in decimal units as "10 MB".
  placeDownloadedGguf(kQ4, 3'000'000);
  placeDownloadedGguf(kQ8, 5'000'000);
  writeFile(LLMService::modelCacheDirectory(kMlx).value() + "/config.json", 1'000'000);
  writeFile(LLMService::modelCacheDirectory(kMlx).value() + "/model.safetensors", 1'000'000);
  // Both quantisations share one repository folder.
  ASSERT_EQ(QFileInfo(ggufPath(kQ4)).absolutePath(), QFileInfo(ggufPath(kQ8)).absolutePath());

  // The MLX model is counted by its whole folder (2,000,000 bytes), while each GGUF is counted by
  // its own file even though both files share one folder.
  EXPECT_EQ(LLMService::cachedModels(),
            (QList<QPair<QString, quint64>>{{kMlx, 2'000'000}, {kQ4, 3'000'000}, {kQ8, 5'000'000}}));
  const ModelStorage& storage = p.model->modelStorage();
  EXPECT_EQ(storage.totalLLMStorageBytes(), 10'000'000u);
  EXPECT_EQ(p.model->storage()["text"], "10 MB");
  EXPECT_TRUE(p.model->storage()["canDeleteAllLLM"].toBool());

  // Rows show the file's own size, not the shared folder's.
  p.settings.setSelectedMode("develop");
  p.settings.setUseLLMRefinement(true);
  const QVariantMap q4 = p.row(p.model->llmRows(), kQ4);
  EXPECT_EQ(q4["diskSize"], "3 MB");
  EXPECT_EQ(q4["backend"], "llama.cpp");
  EXPECT_EQ(q4["statusSymbol"], "circle");

  // An interrupted transfer's part file goes with its model.
  const QString part = QFileInfo(ggufPath(kQ4)).absolutePath() + "/." + QFileInfo(ggufPath(kQ4)).fileName() + ".1f2e3d.incomplete";
  writeFile(part, 10);
  // Deletion needs the alert's confirmation; requestDelete alone removes nothing.
  p.model->requestDelete(kQ4);
  EXPECT_TRUE(p.model->alerts()["deleteModel"].toBool());
  p.model->confirmDelete();
  EXPECT_FALSE(QFile::exists(ggufPath(kQ4)));
  EXPECT_FALSE(QFile::exists(part));
  EXPECT_TRUE(QFile::exists(ggufPath(kQ8)));
  // The same storage reference now reports 10,000,000 − 3,000,000 = 7,000,000 bytes, so it
  // re-measures after a delete.
  EXPECT_EQ(storage.totalLLMStorageBytes(), 7'000'000u);

  // The last file takes its repository folder along.
  const QString repoFolder = QFileInfo(ggufPath(kQ8)).absolutePath();
  // Deleting all language models removes Q8 together with its now-empty repository folder, and the
  // MLX folder as well.
  p.model->requestDeleteAllLLM();
  p.model->confirmDeleteAllLLM();
  EXPECT_FALSE(QFileInfo::exists(repoFolder));
  EXPECT_FALSE(QFileInfo::exists(LLMService::modelCacheDirectory(kMlx).value()));
  EXPECT_EQ(storage.totalLLMStorageBytes(), 0u);
  EXPECT_FALSE(p.model->storage()["canDeleteAllLLM"].toBool());

  // An identifier of no catalog deletes nothing.
  writeFile(LLMService::modelCacheDirectory("someone/else").value() + "/model.safetensors", 10);
  p.model->requestDelete("someone/else");
  p.model->confirmDelete();
  EXPECT_TRUE(QFileInfo::exists(LLMService::modelCacheDirectory("someone/else").value()));
}

TEST(ModelsStorage, CohereCountsInTheSpeechTotalAndItsRowShowsItsOwnSize) {
  Page p;
  const QString cohereID = "orvelund/cohere-transcribe-03-2026-mlx-fp16";
  // A 2,000,000-byte stub; the helper returns the measured folder size, which is the baseline for
  // the Cohere checks.
  const quint64 qwen = placeQwenWeights(kSmallQwen, 2'000'000);
  const ModelStorage& storage = p.model->modelStorage();
  ASSERT_EQ(storage.totalASRStorageBytes(), qwen);

  // Weights in the repository folder: counted, and the row says how much they take.
  const QString weights = cohereModelDirectory(cohereID);
  // Complete weights are written into Cohere's repository folder. Folder listings are cached, so
  // the wait polls for up to ten seconds until the engine reports the model and the speech total
  // grows.
  ASSERT_TRUE(test::writeCheckpointStub(weights, 3'000'000));
  // Folder listings are cached for a second.
  ASSERT_TRUE(test::waitUntil([&] { return p.asr.isModelDownloaded(cohereID) && storage.totalASRStorageBytes() > qwen; },
                              std::chrono::seconds(10)));
  // Sizes are measured from the folder itself instead of assumed from the stub's argument.
  const quint64 cohere = directorySize(weights);
  EXPECT_EQ(storage.totalASRStorageBytes(), qwen + cohere);
  p.settings.setSelectedMode("develop");
  const QVariantMap row = p.row(p.model->speechRows(), cohereID);
  // The row's size uses formatByteCount, the same formatter the storage summary uses.
  EXPECT_EQ(row["diskSize"], formatByteCount(cohere)) << row["diskSize"].toString().toStdString();
  EXPECT_EQ(p.model->storage()["speech"], formatByteCount(qwen + cohere));

  // A complete Core ML bundle is what loads, so it is what the model takes.
  const QString bundle = CohereTranscribeEngine::coreMLCacheDirectory();
  writeFile(bundle + "/cohere_encoder.mlpackage/Manifest.json", 500'000);
  writeFile(bundle + "/cohere_decoder_stateful.mlpackage/Manifest.json", 200'000);
  writeFile(bundle + "/vocab.json", 300'000);
  EXPECT_EQ(storage.totalASRStorageBytes(), qwen + 1'000'000u);
  EXPECT_EQ(p.row(p.model->speechRows(), cohereID)["diskSize"], formatByteCount(1'000'000));
}

TEST(ModelsStorage, ModelsInUseAreNeverDeletable) {
  Page p;
  const quint64 small = placeQwenWeights(kSmallQwen, 2'000'000);
  const quint64 balance = placeQwenWeights(kBalanceQwen, 3'000'000);
  // Only a config file, so the weights are incomplete. It counts toward the speech total but is
  // never offered for deletion.
  writeFile(qwen3ModelDirectory("mlx-community/Qwen3-ASR-0.6B-8bit") + "/config.json", 1'000'000);  // partial
  const ModelStorage& storage = p.model->modelStorage();
  EXPECT_EQ(storage.totalASRStorageBytes(), small + balance + 1'000'000u);
  EXPECT_EQ(storage.deletableASRModels(), (QList<DeletableModel>{{kSmallQwen, small}, {kBalanceQwen, balance}}));

  // The active speech model stays, and keeps counting.
  test::await(p.asr.loadEngine(ASREngine::qwen, kSmallQwen));
  EXPECT_EQ(storage.deletableASRModels(), (QList<DeletableModel>{{kBalanceQwen, balance}}));
  p.model->requestDeleteAllASR();
  // Only the Balance checkpoint is removed. Folder listings are cached, so the check below polls
  // until it is reported gone.
  p.model->confirmDeleteAllASR();
  // Folder listings are cached for a second.
  ASSERT_TRUE(test::waitUntil([&] { return !p.asr.isModelDownloaded(kBalanceQwen); }, std::chrono::seconds(10)));
  EXPECT_TRUE(p.asr.isModelDownloaded(kSmallQwen));
  EXPECT_TRUE(storage.deletableASRModels().isEmpty());
  EXPECT_FALSE(p.model->storage()["canDeleteAllASR"].toBool());

  // A language model that is downloading is skipped; the loaded one too, until deleted alone,
  // which unloads it first.
  writeFile(ggufPath(kQ8), 1000);
  // A real tiny GGUF, so that loading it succeeds and Q4 becomes the loaded model.
  ASSERT_EQ(placeTinyGguf(kQ4), "");
  test::await(p.llm.loadModel(kQ4, true));
  ASSERT_EQ(p.llm.loadedModelID(), kQ4);
  // The hub is pointed at a local address so the MLX download starts but cannot complete. The
  // environment variable stays set for the rest of the process.
  qputenv("HF_ENDPOINT", "http://127.0.0.1:9/");
  auto downloading = [&] {
    const ModelDownloadTask* task = p.llm.downloadTask(kMlx);
    return task && task->isDownloading();
  };
  // A config file appears in the downloading model's folder, yet that model must still be skipped.
  p.llm.downloadModel(kMlx);
  writeFile(LLMService::modelCacheDirectory(kMlx).value() + "/config.json", 10);
  ASSERT_TRUE(downloading());
  // Q4 is excluded because it is loaded and the MLX model because it is downloading, which leaves
  // only Q8.
  EXPECT_EQ(storage.deletableLLMModels(), (QList<DeletableModel>{{kQ8, 1000}}));
  // Deleting the loaded model on its own is allowed; it is unloaded first, then its file is
  // removed.
  p.model->requestDelete(kQ4);
  p.model->confirmDelete();
  EXPECT_FALSE(p.llm.loadedModelID());
  EXPECT_FALSE(QFile::exists(ggufPath(kQ4)));
  // The unreachable hub ends the MLX download with an error instead of leaving it running.
  ASSERT_TRUE(test::waitUntil([&] { return !downloading(); }));
  EXPECT_TRUE(p.llm.downloadTask(kMlx)->error().has_value());
}

TEST(ModelsSpeech, RowsChoicesAndTheChangeQuestion) {
  Page p;
  placeQwenWeights(kSmallQwen);
  placeQwenWeights(kBalanceQwen);
  p.settings.setSelectedMode("develop");
  const QVariantList rows = p.model->speechRows();
  // Thirteen rows: ten Qwen3-ASR variants, then the Cohere model, a local-only row and the INT8
  // ANE variant.
  ASSERT_EQ(rows.size(), 13);
  EXPECT_EQ(rows[0].toMap()["label"], "Qwen3-ASR 0.6B 4-bit");
  EXPECT_EQ(rows[9].toMap()["label"], "Qwen3-ASR 1.7B bf16");
  EXPECT_EQ(rows[10].toMap()["id"], "orvelund/cohere-transcribe-03-2026-mlx-fp16");
  EXPECT_TRUE(rows[10].toMap()["label"].toString().startsWith("Cohere Transcribe"));
  EXPECT_TRUE(rows[11].toMap()["localOnly"].toBool());
  EXPECT_EQ(rows[12].toMap()["label"], "Qwen3-ASR 1.7B INT8 (ANE)");
  EXPECT_EQ(rows[1].toMap()["action"], "download");
  // A model not on disk shows an estimated size and offers a download; a cached one shows its
  // measured size, which rounds a few kilobytes down to "0 MB".
  EXPECT_EQ(rows[1].toMap()["diskSize"], "~450MB");
  EXPECT_EQ(rows[1].toMap()["statusSymbol"], "circle.dashed");
  EXPECT_EQ(rows[0].toMap()["action"], "delete");
  EXPECT_EQ(rows[0].toMap()["diskSize"], "0 MB");  // about 4 kB

  // An identifier no catalog holds writes nothing and loads nothing.
  const QString engineBefore = p.settings.selectedASREngine();
  // An identifier that no catalog holds leaves the engine setting and the loading state untouched.
  p.model->selectASRModel("nobody/model");
  EXPECT_EQ(p.settings.selectedASREngine(), engineBefore);
  EXPECT_TRUE(p.model->loadingASRModelID().isEmpty());

  // The status symbol of a model not on disk does nothing; a cached one loads at once while
  // no engine is active.
  p.model->tapSpeechStatus("mlx-community/Qwen3-ASR-0.6B-5bit");
  EXPECT_TRUE(p.qwen->loads.isEmpty());
  // With no engine active, a cached model is chosen and loaded without asking. The settings are
  // written before the load finishes, and the loading id clears when it ends.
  p.model->tapSpeechStatus(kSmallQwen);
  EXPECT_EQ(p.model->loadingASRModelID(), kSmallQwen);
  EXPECT_EQ(p.settings.selectedASREngine(), "qwen");
  EXPECT_EQ(p.settings.selectedASRModelName(), kSmallQwen);
  ASSERT_TRUE(test::waitUntil([&] { return p.model->loadingASRModelID().isEmpty(); }));
  EXPECT_EQ(p.asr.activeEngine(), ASREngine::qwen);
  EXPECT_EQ(p.state.statusMessage(), "Ready");
  const QVariantMap loaded = p.row(p.model->speechRows(), kSmallQwen);
  EXPECT_EQ(loaded["statusSymbol"], "checkmark.circle.fill");
  EXPECT_EQ(loaded["action"], "none");

  // With an engine active, choices ask first; "Original" with its own message.
  p.model->tapSpeechStatus(kBalanceQwen);
  EXPECT_TRUE(p.model->alerts()["asrChange"].toBool());
  EXPECT_EQ(p.model->alerts()["asrChangeMessage"],
            "Load the selected model? This may take a moment and use additional memory.");
  p.model->dismissAlerts();
  EXPECT_EQ(p.qwen->loads.size(), 1);
  // "Original" asks with its own message; confirming clears both speech settings, deactivates the
  // engine and still reports a model as loaded.
  p.model->clickOriginal();
  EXPECT_EQ(p.model->alerts()["asrChangeMessage"], "Switch to the built-in engine? The current model will be unloaded.");
  p.model->confirmASRChange();
  EXPECT_EQ(p.settings.selectedASREngine(), "");
  EXPECT_EQ(p.settings.selectedASRModelName(), "");
  EXPECT_FALSE(p.asr.activeEngine());
  EXPECT_TRUE(p.state.isModelLoaded());
  EXPECT_TRUE(p.model->originalSelected());

  // A failed load leaves the choice named, the banner up, and Retry loads it again.
  p.qwen->loadFailure = "weights are broken";
  p.model->tapSpeechStatus(kBalanceQwen);
  ASSERT_TRUE(test::waitUntil([&] { return p.model->loadingASRModelID().isEmpty(); }));
  EXPECT_EQ(p.settings.selectedASRModelName(), kBalanceQwen);
  EXPECT_EQ(p.model->asrError(), "weights are broken");
  EXPECT_FALSE(p.state.isModelLoaded());
  p.qwen->loadFailure.reset();
  p.model->retryASRLoad();
  ASSERT_TRUE(test::waitUntil([&] { return p.model->loadingASRModelID().isEmpty(); }));
  EXPECT_EQ(p.asr.activeEngine(), ASREngine::qwen);
}

TEST(ModelsLanguageModels, ListsSwitchAndArchive) {
  Page p;
  p.settings.setSelectedMode("develop");
  p.settings.setUseLLMRefinement(true);
  QVariantList rows = p.model->llmRows();
  // Seventeen rows by default. Turning the shared archive switch on appends twelve archived rows
  // after them, making 29. The switch lives in a shared store, so it is reset afterwards.
  ASSERT_EQ(rows.size(), 17);
  EXPECT_EQ(rows[1].toMap()["backend"], "MLX");
  // Row 1 is an MLX model that is not on disk, so its size is the catalog's figure.
  EXPECT_EQ(rows[1].toMap()["diskSize"], "1.0 GB");
  EXPECT_EQ(p.row(rows, "mlx-community/Qwen3.5-2B-MLX-4bit")["isNew"], true);
  EXPECT_FALSE(p.model->showSystemModelRow());
  UserDefaultsStore::shared().set(QStringLiteral("showArchivedLLMModels"), true);
  rows = p.model->llmRows();
  ASSERT_EQ(rows.size(), 29);
  EXPECT_TRUE(rows[17].toMap()["isArchived"].toBool());
  EXPECT_FALSE(rows[16].toMap()["isArchived"].toBool());
  UserDefaultsStore::shared().set(QStringLiteral("showArchivedLLMModels"), false);

  // A model not on disk cannot be chosen by its symbol; Retry without a selection does nothing.
  p.settings.setSelectedLLMModelID("");
  p.model->tapLLMStatus(kQ4);
  EXPECT_EQ(p.settings.selectedLLMModelID(), "");
  p.model->retryLLMLoad();
  EXPECT_FALSE(p.llm.isLoading());
  // Once a real GGUF is in place, the same tap selects Q4 and loads it.
  ASSERT_EQ(placeTinyGguf(kQ4), "");
  p.model->tapLLMStatus(kQ4);
  EXPECT_EQ(p.settings.selectedLLMModelID(), kQ4);
  ASSERT_TRUE(test::waitUntil([&] { return p.llm.loadedModelID() == kQ4; }));
  EXPECT_EQ(p.row(p.model->llmRows(), kQ4)["statusSymbol"], "checkmark.circle.fill");
}

TEST(ModelsOptions, ShownWithRefinementOrAnOwnEngine) {
  struct Case {
    bool refinement;
    const char* engine;
    bool shown;
  } cases[] = {{false, "", false}, {false, "apple_v2", false}, {false, "qwen", true},
               {false, "cohere", true}, {true, "", true}, {true, "apple_v2", true}};
  // One page is reused for all cases, so each case reads options() freshly after writing both
  // settings.
  Page p;
  for (const auto& c : cases) {
    p.settings.setUseLLMRefinement(c.refinement);
    p.settings.setSelectedASREngine(c.engine);
    const QVariantMap options = p.model->options();
    EXPECT_EQ(options["shown"].toBool(), c.shown) << c.engine << c.refinement;
    EXPECT_EQ(options["removeFillersEnabled"].toBool(), c.refinement);
  }
  const QVariantList languages = p.model->targetLanguageOptions();
  // Forty-six target languages. The indexes pin the list's order: position 2 is "zh-Hans", and
  // position 21 is Filipino, whose code "fil" is the one written below.
  ASSERT_EQ(languages.size(), 46);
  EXPECT_EQ(languages[2].toMap()["code"], "zh-Hans");
  EXPECT_EQ(languages[21].toMap()["label"], "Filipino");
  // setOption writes straight into settings under the option's key.
  p.model->setOption("translate", true);
  p.model->setOption("targetLanguage", "fil");
  EXPECT_TRUE(p.settings.llmTranslateToTarget());
  EXPECT_EQ(p.settings.llmTargetLanguage(), "fil");

  // The prompt warning installs the user's copy once and opens it; an edited copy stays.
  p.model->requestPromptEdit();
  EXPECT_TRUE(p.model->alerts()["promptEdit"].toBool());
  p.model->openPromptEditor();
  ASSERT_EQ(p.opened.size(), 1);
  QFile prompt(p.opened.first());
  ASSERT_TRUE(prompt.open(QIODevice::ReadWrite | QIODevice::Truncate));
  prompt.write("mine");
  prompt.close();
  p.model->openPromptEditor();
  ASSERT_TRUE(prompt.open(QIODevice::ReadOnly));
  EXPECT_EQ(prompt.readAll(), "mine");
}

TEST(ModelsPresets, TheNameFollowsTheCountAndTenIsTheLimit) {
  Page p;
  QList<ModelPreset> presets;
  // Nine presets whose names skip 2, so any numbering taken from names would differ from numbering
  // taken from the count.
  for (int i : {1, 3, 4, 5, 6, 7, 8, 9, 10}) {
    ModelPreset preset;
    preset.id = QUuid::createUuid();
    preset.name = QString("Preset %1").arg(i);
    presets << preset;
  }
  // With two presets the new one is called "Preset 3", the count plus one, even though that name
  // already exists.
  p.settings.setModelPresets(presets.mid(0, 2));
  p.model->addCurrentSettingsAsPreset();
  EXPECT_EQ(p.settings.modelPresets().last().name, "Preset 3");
  p.settings.setModelPresets(presets);
  EXPECT_TRUE(p.model->canAddPreset());
  EXPECT_EQ(p.model->presetLimitCaption(), "");
  // The ninth preset is added with the current speech engine copied in. That reaches ten, after
  // which adding is disabled and the caption names the limit.
  p.settings.setSelectedASREngine("qwen");
  p.model->addCurrentSettingsAsPreset();
  ASSERT_EQ(p.settings.modelPresets().size(), 10);
  EXPECT_EQ(p.settings.modelPresets().last().name, "Preset 10");
  EXPECT_EQ(p.settings.modelPresets().last().asrEngine, "qwen");
  EXPECT_FALSE(p.model->canAddPreset());
  EXPECT_EQ(p.model->presetLimitCaption(), "Maximum of 10 presets reached.");
}

TEST(ModelsMemory, ThePageShowsTheMemoryQuestionAndItsAnswerReachesTheLoad) {
  Page p;
  // A speech model is already loaded, so the language model below would be a second model.
  test::await(p.asr.loadEngine(ASREngine::qwen, kSmallQwen));
  // A machine where any second model is too much.
  MLXEngineCoordinator tight{p.llm, p.asr, {[] { return uint64_t(0); }, uint64_t(1)}};
  std::optional<ModelsSettingsModel> page;
  page.emplace(ModelsPageServices{p.settings, p.state, p.asr, p.llm, tight, nullptr, {}});
  EXPECT_EQ(tight.questionPresenter(), &*page);

  bool declined = false;
  // The coroutine reports whether the coordinator's load failed with the user-cancelled code. Any
  // other outcome leaves `declined` false.
  auto load = [&]() -> QCoro::Task<> {
    try {
      auto loading = tight.loadLLM(kQ4);
      co_await std::move(loading);
    } catch (const CoordinatorError& e) {
      declined = e.code() == CoordinatorError::Code::cancelledByUser;
    }
  };
  // The alert is checked right after the task is created, with no waiting, so the load must have
  // reached the memory question before returning.
  auto loading = load();
  ASSERT_TRUE(page->alerts()["memory"].toBool());
  EXPECT_TRUE(page->alerts()["memoryMessage"].toString().startsWith("Not enough memory to load this model."));
  // Answering no resolves the question; the load then fails as cancelled by the user and the alert
  // closes.
  page->answerMemoryQuestion(false);
  test::await(std::move(loading));
  EXPECT_TRUE(declined);
  EXPECT_FALSE(page->alerts()["memory"].toBool());

  // A closed page stops showing questions: the coordinator declines them itself.
  page.reset();
  EXPECT_EQ(tight.questionPresenter(), nullptr);
}

TEST(ModelsRetry, TheRetryEventCarriesACategoryNeverTheMessage) {
  // Absent and empty errors give "unknown". A disk-space message, a failed write, transfer
  // failures and timeouts, and HTTP status errors each get their own category; a glob with no
  // matches gives "other", and cancellation gives "cancelled".
  const std::pair<std::optional<QString>, const char*> cases[] = {
      {std::nullopt, "unknown"},
      {QString(""), "unknown"},
      {QString("Insufficient disk space. Required: 2.5 GB, Available: 1.0 GB"), "insufficient_disk_space"},
      {QString("Could not write /home/jane.doe/.cache/models/x: No space"), "file_system"},
      {QString("Failed to download: r: Download of https://hub/x failed: The request timed out."), "network"},
      {QString("Failed to download: r: No files matched globs: *.gguf"), "other"},
      {QString("HTTP 404 for https://hub/x"), "network"},
      {QString("The operation was cancelled."), "cancelled"},
  };
  for (const auto& [error, category] : cases) EXPECT_EQ(downloadErrorCategory(error), category);
}

// A failed download of either list offers "Retry", which reports a category (never the
// message), clears the error and downloads again; the real language-model download goes to a
// loopback hub that refuses the file once.
TEST(ModelsRetry, AFailedRowOffersRetryWhichReportsTheCategoryAndDownloadsAgain) {
  Page p;
  // Analytics go to a file inside the temporary home, so the retry events can be read back
  // afterwards.
  const QString analytics = p.home.dataHome() + "/analytics.jsonl";
  AnalyticsClient::shared().configure(analytics, true);
  const auto gguf = LlamaCppCatalog::modelInfo(kQ4).value();
  // The catalog's GGUF file is served as 2048 filler bytes. The hub refuses the first request for
  // it and serves the same bytes on the next, so the language-model download fails exactly once.
  QTemporaryDir served;
  QFile file(served.filePath(gguf.ggufFilename));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(2048, 'g'));
  file.close();
  test::LoopbackHttpServer hub;
  ASSERT_EQ(test::serveFolderAsHubRepository(hub, gguf.hfRepoID, "main", served.path()), 1);
  test::refuseFileOnce(hub, gguf.hfRepoID, "main", gguf.ggufFilename, QByteArray(2048, 'g'));
  // The speech failure message contains a path; the log check at the end confirms that no text
  // from it reaches the event.
  p.qwen->downloadFailure = "Could not write /home/jane.doe/.cache/qwen3-speech/model.safetensors: disk full";
  p.settings.setSelectedMode("develop");

  // Each case bundles the actions and lookups for one list, so that the loop runs the same
  // fail-then-retry sequence for both.
  struct Case {
    const char* name;
    QString id;
    std::function<void()> download, retry;
    std::function<QVariantList()> rows;
    std::function<ModelDownloadTask*()> task;
    const char* category;
  } cases[] = {
      {"speech", kSmallQwen, [&] { p.model->downloadSpeechModel(kSmallQwen); },
       [&] {
         // The failure is cleared before retrying so that the second attempt succeeds.
         p.qwen->downloadFailure.reset();
         p.model->retrySpeechDownload(kSmallQwen);
       },
       [&] { return p.model->speechRows(); }, [&] { return p.asr.downloadTask(kSmallQwen); }, "file_system"},
      {"language model", kQ4, [&] { p.model->downloadLLMModel(kQ4); }, [&] { p.model->retryLLMDownload(kQ4); },
       [&] { return p.model->llmRows(); }, [&] { return p.llm.downloadTask(kQ4); }, "network"},
  };
  for (const auto& c : cases) {
    // A download counts as stopped once its task exists and is no longer downloading. This is
    // checked after each start, because the task may not exist yet.
    auto stopped = [&] { return c.task() && !c.task()->isDownloading(); };
    c.download();
    ASSERT_TRUE(test::waitUntil(stopped)) << c.name;
    ASSERT_TRUE(c.task()->error()) << c.name;
    QVariantMap row = p.row(c.rows(), c.id);
    EXPECT_TRUE(row["retry"].toBool()) << c.name;
    // The row carries the task's full error text, unlike the analytics event.
    EXPECT_EQ(row["error"].toString(), *c.task()->error()) << c.name;

    c.retry();
    ASSERT_TRUE(test::waitUntil(stopped)) << c.name;
    EXPECT_FALSE(c.task()->error()) << c.name << ": " << c.task()->error().value_or("").toStdString();
    EXPECT_FALSE(p.row(c.rows(), c.id)["retry"].toBool()) << c.name;
  }
  // Two attempts reached the scripted engine, and the language model's file arrived on the second
  // attempt.
  EXPECT_EQ(p.qwen->downloads, (QStringList{kSmallQwen, kSmallQwen}));
  EXPECT_TRUE(QFile::exists(ggufPath(kQ4)));

  QFile events(analytics);
  ASSERT_TRUE(events.open(QIODevice::ReadOnly));
  const QByteArray log = events.readAll();
  // Collection is turned off after reading so later tests do not write to this file.
  AnalyticsClient::shared().setCollectionEnabled(false);
  QStringList retries;
  // Only the lines of the retry event are kept; each should name its model id and its quoted
  // category, in case order.
  for (const QByteArray& line : log.split('\n'))
    if (line.contains("model_download_retry")) retries << QString::fromUtf8(line);
  ASSERT_EQ(retries.size(), 2) << log.toStdString();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(retries[i].contains(cases[i].id)) << retries[i].toStdString();
    EXPECT_TRUE(retries[i].contains(QString("\"%1\"").arg(cases[i].category))) << retries[i].toStdString();
  }
  EXPECT_FALSE(log.contains("jane.doe")) << "the error text stays out of the event";
}

// --- diagnosis -----------------------------------------------------------------------------

TEST(ModelsDiagnosis, TheWizardStepsAndHandsItsResultToThePage) {
  Page p;
  p.settings.setSelectedMode("develop");
  p.settings.setLlmConvertToKeigo(true);
  // Opening the diagnosis raises its alert. Closing the wizard detaches it from the page, which
  // happens later, so the check waits.
  p.model->openDiagnostic();
  auto* wizard = qobject_cast<ModelDiagnosticModel*>(p.model->diagnostic());
  ASSERT_TRUE(wizard);
  EXPECT_TRUE(p.model->alerts()["diagnostic"].toBool());
  wizard->close();
  ASSERT_TRUE(test::waitUntil([&] { return !p.model->diagnostic(); }));
  // A wizard over a disk with room, on a 16 GB machine.
  ModelDiagnosticModel fresh(&p.llm, nullptr,
                             [&](AppMode mode, bool keigo) { p.model->applyDiagnosis(mode, keigo); },
                             std::make_unique<ModelDiagnosticService>([] { return uint64_t(1) << 42; }),
                             [] {
                               return DeviceInfo{.modelName = "Test Machine",
                                                 .osVersion = "Debian GNU/Linux 12 (bookworm)",
                                                 .memoryGB = 15.8};
                             });
  EXPECT_EQ(fresh.title(), "Model Diagnostic");
  // Without a usage answer, Next stays on step 0. Going back afterwards keeps the chosen answer.
  fresh.next();
  EXPECT_EQ(fresh.step(), 0);  // no answer yet
  fresh.chooseUsage(1);
  fresh.next();
  fresh.back();
  EXPECT_EQ(fresh.usageIndex(), 1);
  fresh.next();
  // Diagnose does nothing until a priority is chosen. With one, the result arrives asynchronously
  // at step 3.
  fresh.diagnose();
  EXPECT_EQ(fresh.step(), 1);  // no priority yet
  fresh.choosePriority(2);
  fresh.diagnose();
  ASSERT_TRUE(test::waitUntil([&] { return fresh.step() == 3; }));
  EXPECT_EQ(fresh.title(), "Diagnostic Result");
  const QVariantMap result = fresh.resultMap();
  EXPECT_EQ(result["mode"], "High Quality Mode");
  EXPECT_EQ(result["keigoText"], "OFF");
  EXPECT_EQ(result["explanation"],
            "High Quality Mode is recommended for your device (16 GB RAM). Dual AI models deliver the highest accuracy.");
  // 15.8 GB is shown rounded to 16 GB, followed by the OS version after a bullet separator.
  EXPECT_EQ(fresh.deviceDetails(), QString::fromUtf8("16 GB RAM  \u2022  Debian GNU/Linux 12 (bookworm)"));

  // Applying turns business style off and asks for the missing download.
  fresh.apply();
  EXPECT_FALSE(p.settings.llmConvertToKeigo());
  EXPECT_TRUE(p.model->alerts()["modeDownload"].toBool());
  EXPECT_EQ(p.model->pendingMode(), AppMode::bestQuality);
  p.model->cancelModeDownload();
  EXPECT_EQ(p.settings.selectedMode(), "develop");
}

}  // namespace
