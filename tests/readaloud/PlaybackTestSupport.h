#pragma once
// Sound for the playback tests: tone WAVs, and recording back whatever the rigs' speaker plays.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <vector>

namespace parlwise::test {

std::vector<float> tone(double frequency, double seconds, int sampleRate, float amplitude = 0.5f);

// Records the rigs' null speaker (its monitor) as mono 16-bit at `sampleRate` while it lives.
class SpeakerRecorder {
 public:
  explicit SpeakerRecorder(int sampleRate);
  ~SpeakerRecorder();
  bool started() const { return started_; }
  // What has been recorded up to now; recording goes on.
  std::vector<float> soFar() const;
  // Stops and returns the samples.
  std::vector<float> finish();

 private:
  QProcess process_;
  QByteArray data_;
  int sampleRate_;
  bool started_ = false;
};

struct ToneMeasurement {
  double seconds = 0;          // of the 20 ms frames that hold the tone
  double dominantFrequency = 0;
};

// Finds where the tone of `frequency` sounds and its actual dominant frequency (in 1 % steps
// around it), ignoring other sounds the shared speaker may carry.
ToneMeasurement measureTone(const std::vector<float>& samples, int sampleRate, double frequency);

}  // namespace parlwise::test
