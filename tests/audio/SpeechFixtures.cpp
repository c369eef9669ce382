/*
 * Renders the shared test sentences once per process and splits samples into capture-sized
 * buffers. spokenSentences() keeps its temporary directory and its results in function statics, so
 * later calls return the same list. Each sentence is spoken by espeak-ng, converted by sox to 16
 * kHz mono 16-bit, and read back.
 */
#include "SpeechFixtures.h"

#include <memory>

#include "AudioTestSupport.h"
#include "TestSupport.h"

namespace parlwise::test {

const std::vector<SpokenSentence>& spokenSentences() {
  static std::unique_ptr<QTemporaryDir> dir;
  static std::vector<SpokenSentence> sentences;
  if (!sentences.empty()) return sentences;
  dir = std::make_unique<QTemporaryDir>();
  const QStringList texts = {"Please send the quarterly report to Anna", "The meeting moves to Thursday afternoon",
                             "Remind me to buy milk and bread"};
  for (int i = 0; i < texts.size(); ++i) {
    SpokenSentence s{texts[i], dir->filePath(QString("sentence%1.wav").arg(i)), {}};
    // sox without dither: the same text gives the same samples on every run.
    const QString raw = s.wav + ".espeak.wav";
    if (runCommand("espeak-ng", {"-v", "en-us", "-s", "130", "-w", raw, s.text}) == 0 &&
        runCommand("sox", {raw, "-D", "-r", "16000", "-c", "1", "-b", "16", s.wav}) == 0)
      s.samples = readWavMono(s.wav);
    sentences.push_back(std::move(s));
  }
  return sentences;
}

std::vector<PcmBuffer> toBuffers(const std::vector<float>& samples, size_t frames) {
  std::vector<PcmBuffer> out;
  for (size_t i = 0; i < samples.size(); i += frames) {
    PcmBuffer b(targetAudioFormat(), uint32_t(frames));
    // The last buffer takes the remainder; for example, 2500 samples in 1024-frame buffers give
    // 1024, 1024 and 452.
    b.samples.assign(samples.begin() + long(i), samples.begin() + long(std::min(samples.size(), i + frames)));
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace parlwise::test
