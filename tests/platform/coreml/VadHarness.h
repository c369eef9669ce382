#pragma once
// Runs the voice-activity fixture models over a WAV file the way the dictation pipeline
// feeds them: frames with the previous frame's last 64 samples as context and the
// recurrent state carried from frame to frame.
#include <QFile>
#include <QString>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/coreml/Model.h"

namespace parlwise::coreml::test {

// 16-bit PCM mono WAV samples scaled to [-1, 1).
inline std::vector<float> readWav(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray all = f.readAll();
  int pos = 12;
  while (pos + 8 <= all.size()) {
    uint32_t size;
    std::memcpy(&size, all.constData() + pos + 4, 4);
    if (all.mid(pos, 4) == "data") {
      std::vector<float> out(std::min<size_t>(size, size_t(all.size() - pos - 8)) / 2);
      for (size_t i = 0; i < out.size(); ++i) {
        int16_t s;
        std::memcpy(&s, all.constData() + pos + 8 + i * 2, 2);
        out[i] = float(s) / 32768.0f;
      }
      return out;
    }
    pos += 8 + int(size) + int(size & 1);
  }
  return {};
}

inline std::vector<float> readProbabilities(const QString& path) {
  QFile f(path);
  std::vector<float> out;
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (!line.trimmed().isEmpty()) out.push_back(line.trimmed().toFloat());
  return out;
}

// One probability per frame of `frameSize` samples; a short last frame is filled with
// copies of its last sample.
inline std::vector<float> runVad(Model& model, const std::vector<float>& samples, size_t frameSize) {
  constexpr size_t kContext = 64;
  std::vector<float> context(kContext, 0.0f), hidden(128, 0.0f), cell(128, 0.0f), probs;
  MultiArray audio({1, int64_t(kContext + frameSize)}, MultiArrayDataType::Float32);
  MultiArray h({1, 128}, MultiArrayDataType::Float32), c({1, 128}, MultiArrayDataType::Float32);
  for (size_t start = 0; start < samples.size(); start += frameSize) {
    std::vector<float> frame(samples.begin() + long(start), samples.begin() + long(std::min(samples.size(), start + frameSize)));
    frame.resize(frameSize, frame.back());
    std::vector<float> in = context;
    in.insert(in.end(), frame.begin(), frame.end());
    audio.assignFloats(in);
    h.assignFloats(hidden);
    c.assignFloats(cell);
    const FeatureProvider out = model.prediction({{"audio_input", audio}, {"hidden_state", h}, {"cell_state", c}});
    probs.push_back(out.multiArray("vad_output")->floatAt(0));
    hidden = out.multiArray("new_hidden_state")->toFloats();
    cell = out.multiArray("new_cell_state")->toFloats();
    context.assign(frame.end() - kContext, frame.end());
  }
  return probs;
}

// 1 - prod(1 - p) over groups of `group` consecutive values.
inline std::vector<float> combine(const std::vector<float>& p, size_t group) {
  std::vector<float> out;
  for (size_t i = 0; i < p.size(); i += group) {
    double none = 1.0;
    for (size_t k = i; k < std::min(p.size(), i + group); ++k) none *= 1.0 - p[k];
    out.push_back(float(1.0 - none));
  }
  return out;
}

struct Agreement {
  double share = 0;      // of frames with the same decision at 0.5
  double meanAbsDiff = 0;
};

inline Agreement compare(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = std::min(a.size(), b.size());
  Agreement r;
  if (n == 0) return r;
  size_t same = 0;
  for (size_t i = 0; i < n; ++i) {
    same += (a[i] >= 0.5f) == (b[i] >= 0.5f);
    r.meanAbsDiff += std::fabs(double(a[i]) - b[i]);
  }
  r.share = double(same) / double(n);
  r.meanAbsDiff /= double(n);
  return r;
}

inline std::string modelPath(const char* folder) { return parlwise::test::fixture(QString("coreml/") + folder).toStdString(); }

}  // namespace parlwise::coreml::test
