// After the release of a 10 s batch recording: the length and loudness gate, the real
// voice-activity model, and post-processing up to the paste request. Recognition is not
// part of it (the own model's time is its own).
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <sndfile.h>

#include "app/state/AppState.h"
#include "refinement/UnavailableRefinementProvider.h"
#include "dictation/HintPromptService.h"
#include "dictation/PasteBackend.h"
#include "dictation/PostProcessingPipeline.h"
#include "dictation/RecordingCoordinator.h"
#include "dictation/TextInjectionService.h"
#include "dictation/TranscriptionHistoryService.h"
#include "dictation/VADService.h"
#include "foundation/AnalyticsClient.h"
#include "foundation/AnalyticsService.h"
#include "foundation/SettingsManager.h"
#include "foundation/UserDefaultsStore.h"

using namespace parlwise;
using Steady = std::chrono::steady_clock;

namespace {

// Drives a coroutine to completion from synchronous code: a wrapper task stores the result, and
// the event loop is pumped with waits of up to 5 ms until the result appears. If the task never
// finishes, this never returns.
template <typename T>
T awaitTask(QCoro::Task<T> task) {
  std::optional<T> value;
  auto runner = [&]() -> QCoro::Task<> { value.emplace(co_await std::move(task)); };
  // The wrapper task is held in a local so it stays alive until the loop above sees its result.
  auto running = runner();
  while (!value) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 5);
  return std::move(*value);
}

// Notes when the paste is requested; the "application" fetches the text at once.
class TimedPasteBackend : public PasteBackend {
 public:
  // Set by sendPasteChord; the benchmark reads it after process returns and uses it as the end of
  // the timed interval.
  Steady::time_point requested;
  QString name() const override { return QStringLiteral("bench"); }
  bool pastePermitted() const override { return true; }
  QString permissionHint() const override { return {}; }
  ClipboardSnapshot snapshot() override { return {}; }
  bool setText(const QString&, bool) override { return true; }
  // Records the time, then emits textFetched from the event loop on a zero-delay timer, so the
  // signal arrives after this call has returned rather than inside it.
  bool sendPasteChord(PasteChord) override {
    requested = Steady::now();
    QTimer::singleShot(0, this, &PasteBackend::textFetched);
    return true;
  }
  void restore(const ClipboardSnapshot&) override {}
  QStringList frontApplicationIds() override { return {}; }
};

using NoRefinement = UnavailableRefinementProvider;

// Resizing to 160000 samples pads a shorter recording with zeros or cuts a longer one, giving 10 s
// at 16 kHz.
std::vector<float> tenSecondsOfSpeech(const QString& fixtures) {
  SF_INFO info{};
  SNDFILE* file = sf_open((fixtures + "/speech-jfk/speech_16k.wav").toUtf8().constData(), SFM_READ, &info);
  std::vector<float> samples(size_t(info.frames));
  if (file) {
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
  }
  samples.resize(160000, 0.0f);
  return samples;
}

void StopToPasteRequest10s(benchmark::State& state) {
  const QString fixtures = qEnvironmentVariable("PARLWISE_FIXTURES", QStringLiteral(PARLWISE_DEFAULT_FIXTURES));
  QTemporaryDir home;
  // Pointing the XDG homes at the temporary folder keeps the cache, data and config written during
  // the run out of the user's own folders.
  qputenv("XDG_CACHE_HOME", home.filePath("cache").toUtf8());
  qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
  // The cached model is the fixture itself, linked into the cache.
  QDir().mkpath(SileroVADModel::cacheDirectory());
  // QFile::link does not create missing parent folders, which is why the cache directory is made
  // first.
  QFile::link(fixtures + "/coreml/" + SileroVADModel::kModelFolderName,
              SileroVADModel::cacheDirectory() + "/" + SileroVADModel::kModelFolderName);
  // The model is loaded once, before the loop, so its load time is not part of any iteration.
  const auto vad = awaitTask(VADService::load(0.75f));

  UserDefaultsStore store(home.filePath("defaults.json"));
  AnalyticsClient client;
  AnalyticsService analytics(client, store, Clock::system());
  SettingsManager settings(store, analytics);
  // Refinement and clipboard copy are switched off in the settings that the pipeline is given
  // below.
  settings.setUseLLMRefinement(false);
  settings.setCopyToClipboard(false);
  AppState appState;
  HintPromptService dictionary(analytics);
  // Kept as a raw pointer so requested can be read later; ownership passes to the injection
  // service on the next line, which must outlive every use of paste.
  auto* paste = new TimedPasteBackend;
  TextInjectionService injection(std::unique_ptr<PasteBackend>(paste), Clock::system());
  TranscriptionHistoryService history;
  NoRefinement llm;
  PostProcessingPipeline pipeline(
      {settings, dictionary, llm, nullptr, injection, history, nullptr, &appState.dictation(), analytics, Clock::system()});

  const std::vector<float> recording = tenSecondsOfSpeech(fixtures);
  double gateAndVAD = 0;
  // Each iteration runs the level gate, the VAD trim and post-processing; the reported time runs
  // from start to the paste request, not to the return of process.
  for (auto _ : state) {
    const auto start = Steady::now();
    benchmark::DoNotOptimize(levelGate(recording));
    const auto kept = awaitTask(vad->trim(recording));
    benchmark::DoNotOptimize(kept.size());
    const auto trimmed = Steady::now();
    awaitTask(pipeline.process(QStringLiteral("And so my fellow Americans"), QStringLiteral("en")));
    // With manual time, work that process does after the paste chord is not counted.
    state.SetIterationTime(std::chrono::duration<double>(paste->requested - start).count());
    gateAndVAD += std::chrono::duration<double, std::milli>(trimmed - start).count();
  }
  // Mean gate-plus-VAD time per iteration in milliseconds, taken over the fixed 20 iterations.
  state.counters["gate_and_vad_ms"] = benchmark::Counter(gateAndVAD / double(state.iterations()));
}
BENCHMARK(StopToPasteRequest10s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
