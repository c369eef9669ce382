#include "PlaybackTestSupport.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "TestSupport.h"
#include "tts/records/TTSWav.h"

namespace parlwise::test {

std::vector<float> tone(double frequency, double seconds, int sampleRate, float amplitude) {
  std::vector<float> out(static_cast<size_t>(seconds * sampleRate));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / sampleRate));
  return out;
}

SpeakerRecorder::SpeakerRecorder(int sampleRate) : sampleRate_(sampleRate) {
  QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { data_ += process_.readAllStandardOutput(); });
  process_.start(QStringLiteral("parec"), {QStringLiteral("--device=parlwise_speaker.monitor"),
                                           QStringLiteral("--format=s16le"), QStringLiteral("--rate=%1").arg(sampleRate),
                                           QStringLiteral("--channels=1"), QStringLiteral("--raw"),
                                           QStringLiteral("--latency-msec=10")});
  // Recording has begun once the first bytes (silence of the null sink) arrive.
  started_ = process_.waitForStarted(10000) && waitUntil([this] { return data_.size() > sampleRate_ / 5; },
                                                         std::chrono::seconds(20));
}

SpeakerRecorder::~SpeakerRecorder() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

std::vector<float> SpeakerRecorder::soFar() const { return floatSamplesFromPCM16(data_); }

std::vector<float> SpeakerRecorder::finish() {
  // A little more, so that the sound server's tail is in the recording.
  const qsizetype until = data_.size() + sampleRate_;
  waitUntil([&] { return data_.size() >= until; }, std::chrono::seconds(20));
  process_.kill();
  process_.waitForFinished(5000);
  data_ += process_.readAllStandardOutput();
  return floatSamplesFromPCM16(data_);
}

namespace {
double goertzelPower(const float* x, size_t n, double frequency, int sampleRate) {
  const double w = 2 * std::numbers::pi * frequency / sampleRate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}
}  // namespace

ToneMeasurement measureTone(const std::vector<float>& samples, int sampleRate, double frequency) {
  ToneMeasurement m;
  const size_t frame = sampleRate / 50;
  std::vector<double> power;
  for (size_t f = 0; f + frame <= samples.size(); f += frame)
    power.push_back(goertzelPower(samples.data() + f, frame, frequency, sampleRate));
  // A tone of amplitude a gives a power of a²/4; 0.01 is well under the 0.0625 of a = 0.5.
  std::vector<double> sounding;
  std::optional<size_t> first, last;
  for (size_t i = 0; i < power.size(); ++i)
    if (power[i] > 0.01) {
      if (!first) first = i * frame;
      last = (i + 1) * frame;
      sounding.push_back(power[i]);
    }
  if (!first) return m;
  // Sounding time, not the span: a loaded machine's underruns put gaps into the span, and a frame
  // that a gap cuts counts for the part of it that sounds (its amplitude, the root of its power).
  std::nth_element(sounding.begin(), sounding.begin() + sounding.size() / 2, sounding.end());
  const double full = sounding[sounding.size() / 2];
  double frames = 0;
  for (const double p : power)
    if (p > full * 1e-3) frames += std::min(1.0, std::sqrt(p / full));
  m.seconds = frames * double(frame) / sampleRate;
  double best = -1;
  const size_t n = *last - *first;
  for (double f = frequency * 0.7; f <= frequency * 1.3; f += frequency / 100) {
    const double p = goertzelPower(samples.data() + *first, n, f, sampleRate);
    if (p > best) {
      best = p;
      m.dominantFrequency = f;
    }
  }
  return m;
}

}  // namespace parlwise::test
