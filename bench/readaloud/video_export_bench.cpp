// Time to export 60 s of speech as the still-image MP4: the picture, the two H.264 frames and
// the AAC encoding of the sound, from the WAV on disk to the finished file.
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cmath>

#include "readaloud/export/TTSVideoExporter.h"
#include "tts/records/TTSWav.h"

namespace {

// A tone whose pitch and loudness wander like a voice, so the encoder has work to do.
QString writeSpeechLikeWAV(const QString& path, double seconds) {
  constexpr int rate = 24000;
  std::vector<float> samples(static_cast<size_t>(seconds * rate));
  double phase = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = double(i) / rate;
    phase += 2 * M_PI * (160 + 60 * std::sin(2 * M_PI * 0.7 * t)) / rate;
    samples[i] = float(0.4 * std::sin(phase) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
  }
  parlwise::writeWAV(samples, rate, path);
  return path;
}

void BM_ExportSixtySecondsOfSpeech(benchmark::State& state) {
  QTemporaryDir dir;
  const QString wav = writeSpeechLikeWAV(dir.filePath("speech.wav"), 60);
  const QString text = QStringLiteral("読み上げのベンチマークです。The export of one minute of speech.");
  for (auto _ : state) {
    QCoro::waitFor(parlwise::TTSVideoExporter::exportVideo({text, wav, dir.filePath("out.mp4")}));
  }
  state.counters["mp4_bytes"] = double(QFileInfo(dir.filePath("out.mp4")).size());
}
BENCHMARK(BM_ExportSixtySecondsOfSpeech)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
