/*
 * Wraps a voice-activity model with a probability threshold: each model frame whose speech
 * probability reaches the threshold counts as speech. containsSpeech blocks on the model's worker
 * and only counts frames. trim awaits the same probabilities and then cuts the samples to the span
 * from the first to the last speech frame, plus padding.
 */
#include "dictation/VADService.h"

#include <algorithm>
#include <cmath>

#include "foundation/Log.h"

PARLWISE_DEFINE_LOG(lcVAD, "VAD")

namespace parlwise {

QCoro::Task<std::shared_ptr<VADService>> VADService::load(float threshold, SileroVADModel::ProgressHandler progress) {
  auto loading = SileroVADModel::load(coreml::ComputeUnits::cpuAndNeuralEngine, std::move(progress));
  auto model = co_await std::move(loading);
  qCInfo(lcVAD, "VAD model loaded successfully");
  co_return std::make_shared<VADService>(threshold, std::move(model));
}

VADService::VADService(float threshold, std::shared_ptr<SileroVADModel> model)
    : threshold_(threshold), model_(std::move(model)) {}

// With minSpeechFrames_ at 1, a single frame at or above threshold_ is enough.
bool VADService::containsSpeech(const std::vector<float>& samples) const {
  const std::vector<float> probabilities = model_->speechProbabilitiesBlocking(samples);
  const auto speechFrames = std::count_if(probabilities.begin(), probabilities.end(),
                                          [this](float p) { return p >= threshold_; });
  qCInfo(lcVAD, "VAD: speech frames %ld/%ld", long(speechFrames), long(probabilities.size()));
  return speechFrames >= minSpeechFrames_;
}

// Takes the samples by value, so an untrimmed result can be moved out instead of copied.
QCoro::Task<std::vector<float>> VADService::trim(std::vector<float> samples) const {
  auto running = model_->speechProbabilitiesOnWorker(samples);
  const std::vector<float> probabilities = co_await std::move(running);

  const int64_t sampleCount = int64_t(samples.size());
  int64_t speechFrames = 0, first = -1, last = -1;
  for (int64_t i = 0; i < int64_t(probabilities.size()); ++i) {
    // NaN compares false, so it is never speech.
    if (probabilities[i] >= threshold_) {
      ++speechFrames;
      if (first < 0) first = i;
      last = i;
    }
  }
  if (speechFrames < minSpeechFrames_) {
    qCInfo(lcVAD, "VAD: no speech detected in %ld samples", long(sampleCount));
    co_return std::vector<float>{};
  }

  const int64_t frame = SileroVADModel::kFrameSamples;
  // Frame indices become sample offsets: speech in frames 3 to 5 gives start 3·frame − 2400 and
  // end 6·frame + 2400, each clamped to the recording.
  const int64_t start = std::max<int64_t>(0, first * frame - paddingSamples_);
  const int64_t end = std::min<int64_t>(sampleCount, (last + 1) * frame + paddingSamples_);
  std::vector<float> result = (start == 0 && end == sampleCount)
                                  ? std::move(samples)
                                  : std::vector<float>(samples.begin() + start, samples.begin() + end);
  // Truncated, so keeping 24000 of 48000 samples logs 50 and keeping 47999 logs 0.
  const long removedPercent =
      long(std::trunc((1.0f - float(result.size()) / float(sampleCount)) * 100.0f));
  qCInfo(lcVAD, "VAD: speech frames %ld/%ld, trimmed %ld\u2013%ld from %ld samples (%ld%% removed)", long(speechFrames),
         long(probabilities.size()), long(start), long(end), long(sampleCount), removedPercent);
  co_return result;
}

}  // namespace parlwise
