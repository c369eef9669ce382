// From the first synthesized chunk handed to the playback to the first sound out of the sink:
// the chunk's first bytes taken by the sink, and the sink's processed time moving. Needs a
// sound server (run it inside tests/support/with-rigs.sh). Target: under 150 ms.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cmath>

#include "foundation/UserDefaultsStore.h"
#include "readaloud/playback/TTSPlayback.h"

using namespace parlwise;

namespace {

std::vector<float> chunk(int sampleRate, double seconds) {
  std::vector<float> out(static_cast<size_t>(sampleRate * seconds));
  for (size_t i = 0; i < out.size(); ++i) out[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * i / sampleRate));
  return out;
}

bool spinUntil(const std::function<bool()>& done, qint64 timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
  return done();
}

void BM_FirstChunkToFirstSound(benchmark::State& state, float rate) {
  QTemporaryDir dir;
  UserDefaultsStore store(dir.filePath("defaults.json"));
  TTSPlayback playback(store);
  playback.setRate(rate);
  const std::vector<float> samples = chunk(24000, 0.24);
  double firstBytesMs = 0;
  for (auto _ : state) {
    if (!playback.startStreaming(24000, 0)) {
      state.SkipWithError("no sound output");
      return;
    }
    bool taken = false;
    QObject::connect(&playback, &TTSPlayback::outputStarted, &playback, [&] { taken = true; },
                     Qt::SingleShotConnection);
    QElapsedTimer t;
    t.start();
    playback.enqueueStreamingSamples(samples);
    spinUntil([&] { return taken; }, 5000);
    firstBytesMs += t.nsecsElapsed() / 1e6;
    if (!spinUntil([&] { return playback.playedSeconds() > 0; }, 5000)) {
      state.SkipWithError("the sink did not advance");
      return;
    }
    state.SetIterationTime(t.nsecsElapsed() / 1e9);
    playback.stop();
  }
  state.counters["firstBytesToSinkMs"] = benchmark::Counter(firstBytesMs, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK_CAPTURE(BM_FirstChunkToFirstSound, rate_1_0, 1.0f)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_FirstChunkToFirstSound, rate_1_5, 1.5f)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
