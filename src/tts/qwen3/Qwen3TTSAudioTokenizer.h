#pragma once
// The speech codec of the local synthesis model: the decoder turns 16 codebooks of codes per
// 80 ms frame into 24 kHz mono samples, the encoder turns a reference recording into codes,
// and the speaker encoder turns it into one speaker vector. Each runs as a model package on
// the ML Program runtime, compiled once beside its package. Every call blocks: run it on a
// worker. Nothing here serialises callers; predictions of one model are serialised by it.
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace parlwise {

namespace coreml {
class Model;
}
class Qwen3TTSSpeakerMelExtractor;

using Qwen3TTSCodes = std::vector<std::vector<int32_t>>;  // 16 rows (codebook 0..15), one id per 80 ms frame
struct Qwen3TTSAudio {
  std::vector<float> samples;
  int sampleRate = 24000;
};

class Qwen3TTSAudioTokenizer {
 public:
  static constexpr int kSampleRate = 24000;
  static constexpr int kSamplesPerFrame = 1920;
  static constexpr int kCodebooks = 16;
  static constexpr int kEncoderSamples = 345600;  // 14.4 s
  static constexpr int kEncoderFrames = 180;
  static constexpr int kWindowFrames = 500;
  static constexpr int kWindowHopFrames = 460;
  static constexpr int kCrossfadeSamples = 40 * kSamplesPerFrame;

  // Finds, compiles (once) and loads the decoder; the other two load on first use. Throws
  // TTSError(engineUnavailable) for a missing package, coreml::CoreMLError for a bad one.
  static std::unique_ptr<Qwen3TTSAudioTokenizer> load(const QString& weightsDir);
  ~Qwen3TTSAudioTokenizer();

  // frames × 1920 samples: one window up to 500 frames, else 500-frame windows every 460
  // frames, each crossfaded into the one before over 40 frames. Not 16 rows or no frame: none.
  Qwen3TTSAudio decode(const Qwen3TTSCodes& codes);
  // One window of at most 500 frames, decoded alone (no crossfade); more throws
  // TTSError(invalidResponse) "streaming chunk too large: N frames".
  Qwen3TTSAudio decodeStreamingChunk(const Qwen3TTSCodes& codes);
  // Codes of the first 14.4 s (at 24 kHz after resampling), one frame per full 80 ms.
  Qwen3TTSCodes encode(const std::vector<float>& samples, int sampleRate);
  // The speaker encoder's vector for the first 16 s of log-mel frames, unscaled.
  std::vector<float> speakerEmbedding(const std::vector<float>& samples, int sampleRate);

  // weightsDir/name, else the package repository's folder/name, else <cache root>/coreml/name:
  // the first that exists. Throws TTSError(engineUnavailable) when none does.
  static QString locatePackage(const QString& name, const QString& weightsDir);
  // A ".mlmodelc" as given; else the compiled copy beside the package, compiled and moved there
  // when missing (never checked for staleness).
  static QString compiledModelPath(const QString& packagePath);
  // Mono samples at any positive rate to 24 kHz in one conversion; nothing for no samples or a
  // rate below 1. Throws TTSError(invalidResponse) when the resampler fails.
  static std::vector<float> resampleTo24kHz(const std::vector<float>& samples, int sourceSampleRate);

 private:
  Qwen3TTSAudioTokenizer(std::unique_ptr<coreml::Model> decoder, QString weightsDir, QString compiledDecoder);
  coreml::Model& encoderModel();
  coreml::Model& speakerEncoderModel();
  const Qwen3TTSSpeakerMelExtractor& speakerMelExtractor();
  std::vector<float> decodeWindow(const Qwen3TTSCodes& codes, int startFrame, int frameCount);
  // The frames from `startFrame` in a window of `windowFrames`, zeros after them.
  std::vector<float> runWindow(const Qwen3TTSCodes& codes, int startFrame, int frameCount, int windowFrames);
  void judgeShortWindows(const Qwen3TTSCodes& codes, int startFrame, int frameCount, const std::vector<float>& full);

  std::unique_ptr<coreml::Model> decoder_;
  std::unique_ptr<coreml::Model> encoder_;
  std::unique_ptr<coreml::Model> speakerEncoder_;
  std::unique_ptr<Qwen3TTSSpeakerMelExtractor> speakerMelExtractor_;
  QString weightsDir_;
  QString compiledDecoder_;
  std::mutex lazyLoads_;  // the encoder, speaker encoder and extractor are made on first use
  // A causal decoder gives a frame's samples from it and the frames before alone, so a window
  // just longer than the frames given yields the full window's samples at a fraction of its
  // cost. The first decode shorter than a window also runs one of exactly its frames and
  // compares; shorter windows are used once they agree. The verdict is kept beside the
  // decoder (Qwen3TTSWindowVerdict.h), so later loads of the same decoder skip the check.
  enum class ShortWindows { untried, agree, refused };
  std::atomic<ShortWindows> shortWindows_{ShortWindows::untried};
  std::mutex shortWindowsCheck_;
};

}  // namespace parlwise
