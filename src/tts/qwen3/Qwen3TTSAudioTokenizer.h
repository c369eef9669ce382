#pragma once
// The audio codec of the local synthesis. Blocking calls: run them on a worker.
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace parlwise {

using Qwen3TTSCodes = std::vector<std::vector<int32_t>>;  // 16 rows (codebook 0..15), one id per 80 ms frame

struct Qwen3TTSAudio {
  std::vector<float> samples;
  int sampleRate = 24000;
};

class Qwen3TTSAudioTokenizer {
 public:
  static std::unique_ptr<Qwen3TTSAudioTokenizer> load(const QString& weightsDir);  // decoder loaded; throws
  Qwen3TTSAudio decode(const Qwen3TTSCodes& codes);                                // 500-frame windows, crossfades
  Qwen3TTSAudio decodeStreamingChunk(const Qwen3TTSCodes& codes);                  // <= 500 frames, alone
  Qwen3TTSCodes encode(const std::vector<float>& samples, int sampleRate);         // loads the encoder on first use
  std::vector<float> speakerEmbedding(const std::vector<float>& samples, int sampleRate);
  static QString locatePackage(const QString& name, const QString& weightsDir);  // throws TTSError engineUnavailable
};

}  // namespace parlwise
