// Reference audio to the codec's 24 kHz, in one conversion over libsoxr.
#include <soxr.h>

#include "tts/records/TTSRecords.h"
#include "tts/qwen3/Qwen3TTSAudioTokenizer.h"

namespace parlwise {

std::vector<float> Qwen3TTSAudioTokenizer::resampleTo24kHz(const std::vector<float>& samples, int sourceSampleRate) {
  if (sourceSampleRate < 1 || samples.empty()) return {};
  // Room for the whole converted signal plus what the filter releases at the end.
  const auto capacity = uint32_t(double(kSampleRate) / double(sourceSampleRate) * double(samples.size()) + 1024.0);
  std::vector<float> out;
  try {
    out.resize(capacity);
  } catch (const std::bad_alloc&) {
    throw TTSError::invalidResponse(QStringLiteral("failed to allocate dst audio buffer"));
  }
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  size_t produced = 0;
  const soxr_error_t error = soxr_oneshot(double(sourceSampleRate), double(kSampleRate), 1, samples.data(), samples.size(),
                                          nullptr, out.data(), out.size(), &produced, &io, &quality, nullptr);
  if (error) throw TTSError::invalidResponse(QStringLiteral("AVAudioConverter failed: ") + QString::fromUtf8(error));
  out.resize(produced);
  return out;
}

}  // namespace parlwise
