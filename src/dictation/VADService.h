#pragma once
// Finds the span of a recording that holds speech, so the speech model decodes less and
// speechless recordings are skipped.
#include <QCoro/QCoroTask>
#include <memory>
#include <vector>

#include "dictation/SileroVADModel.h"

namespace parlwise {

class VADService {
 public:
  static constexpr int kPaddingSamples = 2400;
  static constexpr int kMinSpeechFrames = 1;

  // Loads (downloading when needed) the model with the CPU and Neural Engine compute units.
  static QCoro::Task<std::shared_ptr<VADService>> load(float threshold, SileroVADModel::ProgressHandler progress = {});

  VADService(float threshold, std::shared_ptr<SileroVADModel> model);

  float threshold() const { return threshold_; }
  int paddingSamples() const { return paddingSamples_; }
  int minSpeechFrames() const { return minSpeechFrames_; }

  // The samples from the first to the last speech frame, widened by the padding; empty when
  // there is no speech. Runs the model on its worker and selects on the caller's thread.
  QCoro::Task<std::vector<float>> trim(std::vector<float> samples) const;
  // Whether any frame holds speech; blocks on the model's worker, so never on the main thread.
  bool containsSpeech(const std::vector<float>& samples) const;

 private:
  const float threshold_;
  const int paddingSamples_ = kPaddingSamples;
  const int minSpeechFrames_ = kMinSpeechFrames;
  const std::shared_ptr<SileroVADModel> model_;
};

}  // namespace parlwise
