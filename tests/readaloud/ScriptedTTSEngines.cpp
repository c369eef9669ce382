/*
 * Backs the scripted engines. Gates park coroutines until a test opens them, NextTurn hops back
 * through the event loop, tone results are real WAV files, and the ReadAloudEngines callbacks log
 * each call into the fixture's vectors before answering. Every callback captures `this`, so the
 * ScriptedTTSEngines must outlive whatever service holds the callbacks. A gate is consulted when a
 * call reaches it, while prepareGate and failPrepare are copied into each local engine at its
 * creation.
 */
#include "ScriptedTTSEngines.h"

#include <QCoreApplication>
#include <QDir>
#include <thread>

#include "models/ModelFiles.h"
#include "tts/records/TTSWav.h"

#include "PlaybackTestSupport.h"

namespace parlwise::test {

// Sets open_ before resuming anyone, so coroutines that reach the gate afterwards pass straight
// through; a gate never closes again. Resuming from a moved-out local list keeps the loop off
// waiters_ while resumed coroutines run.
void Gate::open() {
  open_ = true;
  auto waiters = std::move(waiters_);
  for (auto h : waiters) h.resume();
}

// Posted as a queued call to the application object, so the coroutine continues on the event-loop
// thread after events already queued, for instance those posted by the download's reporter thread.
// A QCoreApplication must exist.
void NextTurn::await_suspend(std::coroutine_handle<> h) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
}

// The static serial gives each file its own name across calls, as tts-gemini-1.wav then
// tts-gemini-2.wav. At the default 0.3 s the result holds 7200 samples.
TTSResult toneResult(const QString& folder, const QString& tag, double seconds) {
  static int serial = 0;
  TTSResult result;
  result.sampleRate = 24000;
  result.samples = tone(440, seconds, result.sampleRate);
  result.wavURL = QDir(folder).filePath(QStringLiteral("tts-%1-%2.wav").arg(tag).arg(++serial));
  writeWAV(result.samples, result.sampleRate, result.wavURL);
  TTSRequest request{QStringLiteral("x"), QStringLiteral("en"), {}, {}, {}};
  result.metrics = TTSMetrics::make(TTSEngineID::gemini, QStringLiteral("scripted"), request, result.sampleRate,
                                    static_cast<long long>(result.samples.size()), 0.1);
  return result;
}

// Each sample becomes two bytes in host order, so 0.2 s at 24000 Hz gives 4800 samples, or 9600
// bytes.
QByteArray tonePCM16(double seconds, int sampleRate) {
  QByteArray pcm;
  for (float x : tone(440, seconds, sampleRate)) {
    const qint16 v = pcm16FromFloat(x);
    pcm.append(reinterpret_cast<const char*>(&v), 2);
  }
  return pcm;
}

// Emits only on a real change, so repeated setState calls with an equal state send no signal.
void ScriptedLocalEngine::setState(Qwen3TTSEngine::LoadState s) {
  if (state_ == s) return;
  state_ = std::move(s);
  emit loadStateChanged();
}

// Counts every call, even when already loaded, which returns at once with no state change.
// Otherwise the state goes to loading, waits at the gate, and then either fails and throws or
// becomes ready; after a failure loaded_ stays false, so the next prepare runs the whole sequence
// again.
QCoro::Task<> ScriptedLocalEngine::prepare() {
  ++prepareCalls;
  if (loaded_) co_return;
  setState(Qwen3TTSEngine::LoadState::loading(QStringLiteral("Loading")));
  if (prepareGate) {
    Gate::Wait wait{*prepareGate};
    co_await wait;
  }
  if (failPrepare) {
    setState(Qwen3TTSEngine::LoadState::failed(QStringLiteral("weights missing")));
    throw TTSError::engineUnavailable(QStringLiteral("weights missing"));
  }
  loaded_ = true;
  setState(Qwen3TTSEngine::LoadState::ready());
}

// Counts and goes idle whether or not anything was loaded.
QCoro::Task<> ScriptedLocalEngine::unload() {
  ++unloadCalls;
  loaded_ = false;
  setState(Qwen3TTSEngine::LoadState::idle());
  co_return;
}

// The request and its token are recorded before the gate, so a test can inspect or cancel a call
// while it is held.
QCoro::Task<TTSResult> ScriptedLocalEngine::synthesize(TTSRequest request, CancellationToken cancel) {
  requests.push_back(request);
  cancels.push_back(cancel);
  if (synthesisGate) {
    Gate::Wait wait{*synthesisGate};
    co_await wait;
  }
  co_return toneResult(folder_, QStringLiteral("qwen3-tts"));
}

QString ScriptedTTSEngines::repoFolder(const QString& repoID) const {
  return dir.filePath(QStringLiteral("repos/") + sanitizedRepoFolderName(repoID));
}

ReadAloudEngines ScriptedTTSEngines::engines() {
  ReadAloudEngines e;
  // Only a raw pointer is kept for the test. Ownership leaves with the returned unique_ptr.
  e.makeLocalEngine = [this](Qwen3TTSModelSize size) {
    auto engine = std::make_unique<ScriptedLocalEngine>(size, dir.path());
    engine->prepareGate = prepareGate;
    engine->failPrepare = failPrepare;
    localEngines.push_back(engine.get());
    return engine;
  };
  // The gate comes before the error, so a held call throws only once its gate opens.
  e.cloudSynthesize = [this](TTSRequest request, QString model, QString voice,
                             CancellationToken cancel) -> QCoro::Task<TTSResult> {
    calls.push_back({QStringLiteral("single"), request, model, voice, cancel});
    if (cloudGate) {
      Gate::Wait wait{*cloudGate};
      co_await wait;
    }
    if (cloudError) throw *cloudError;
    co_return toneResult(dir.path(), QStringLiteral("gemini"));
  };
  // Shared by the streaming and live callbacks. The sample rate is announced just before the first
  // chunk, and once more when announceSampleRateTwice is set. The gate holds the stream after that
  // first chunk, and every chunk is 0.2 s of 24 kHz PCM whatever streamSampleRate says. With
  // streamChunks at 0, neither callback is called.
  const auto stream = [this](ReadAloudEngines::SampleRateCallback onSampleRate,
                             std::function<void(int, const QByteArray&)> onChunk) -> QCoro::Task<TTSResult> {
    for (int i = 0; i < streamChunks; ++i) {
      if (i == 0) {
        onSampleRate(streamSampleRate);
        if (announceSampleRateTwice) onSampleRate(streamSampleRate);
      }
      onChunk(i, tonePCM16(0.2));
      if (i == 0 && cloudGate) {
        Gate::Wait wait{*cloudGate};
        co_await wait;
      }
    }
    if (cloudError) throw *cloudError;
    co_return toneResult(dir.path(), QStringLiteral("gemini-stream"));
  };
  e.cloudSynthesizeStreaming = [this, stream](TTSRequest request, QString model, QString voice, int parallelism,
                                              int target, int max, ReadAloudEngines::SampleRateCallback onSampleRate,
                                              ReadAloudEngines::IndexedChunkCallback onChunk, CancellationToken cancel) {
    // The kind records the numbers, as "streaming 2/160/240".
    calls.push_back(
        {QStringLiteral("streaming %1/%2/%3").arg(parallelism).arg(target).arg(max), request, model, voice, cancel});
    return stream(onSampleRate, onChunk);
  };
  e.liveSynthesize = [this, stream](TTSRequest request, QString voice, ReadAloudEngines::SampleRateCallback onSampleRate,
                                    ReadAloudEngines::ChunkCallback onChunk, CancellationToken cancel) {
    calls.push_back({QStringLiteral("live"), request, QString(), voice, cancel});
    // Live chunks carry no index, so the adapter drops it.
    return stream(onSampleRate, [onChunk](int, const QByteArray& pcm) { onChunk(pcm); });
  };
  e.localRepoDirectory = [this](const QString& repoID) {
    const QString folder = repoFolder(repoID);
    QDir().mkpath(folder);
    return folder;
  };
  // Progress is reported from a thread of its own, joined before going on. NextTurn then lets
  // anything that thread posted to the event loop run before the download's gate and outcome.
  e.downloadRepository = [this](QString repoID, QStringList patterns, QString destination,
                                ReadAloudEngines::ProgressCallback progress) -> QCoro::Task<> {
    downloads.push_back({repoID, patterns, destination});
    std::thread reporter([progress, reports = progressReports] {
      for (double f : reports) progress(f, 1000.0);
    });
    reporter.join();
    NextTurn turn;
    co_await turn;
    const size_t index = downloads.size() - 1;
    // A download is held only when the vector has a non-null gate at its number.
    if (index < downloadGates.size() && downloadGates[index]) {
      Gate::Wait wait{*downloadGates[index]};
      co_await wait;
    }
    if (failRepo == repoID) throw std::runtime_error("connection reset");
  };
  e.logAnalyticsEvent = [this](const QString& name, const QVariantMap& params) { events.emplace_back(name, params); };
  return e;
}

}  // namespace parlwise::test
