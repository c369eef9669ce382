#pragma once
// The compiled Silero voice-activity model: fetched from the model hub into the caches on
// first use, then run frame by frame, with its recurrent state, on a worker of its own.
#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/async/Worker.h"
#include "models/ParallelHubDownloader.h"
#include "platform/coreml/Model.h"

namespace parlwise {

class SileroVADError : public std::exception {
 public:
  enum class Code { missingOutput, downloadIncomplete };
  explicit SileroVADError(Code code) : code_(code) {}
  Code code() const { return code_; }
  QString description() const { return QString::fromUtf8(what()); }
  const char* what() const noexcept override;

 private:
  Code code_;
};

// An output by its name: the exact name first, else the first output (in the provider's
// order) whose lower-cased name contains the lower-cased wanted name; null when none.
const coreml::MultiArray* findModelOutput(const coreml::FeatureProvider& outputs, const std::string& name);

class SileroVADModel {
 public:
  using ProgressHandler = ParallelHubDownloader::ProgressHandler;

  static constexpr int kFrameSamples = 4096;
  static constexpr int kContextSamples = 64;
  static constexpr int kStateSize = 128;
  static constexpr const char* kRepository = "FluidInference/silero-vad-coreml";
  static constexpr const char* kModelFolderName = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

  struct Prediction {
    float probability = 0;
    std::vector<float> hidden;
    std::vector<float> cell;
  };

  // Downloads when needed, then loads the model off the main thread. Must be awaited on the
  // main thread (the download runs there).
  static QCoro::Task<std::shared_ptr<SileroVADModel>> load(coreml::ComputeUnits computeUnits,
                                                          ProgressHandler progress = {});
  // The complete cached model folder, downloading it first when a required file is missing.
  static QCoro::Task<QString> ensureModel(ProgressHandler progress = {});
  // <caches>/silero-vad
  static QString cacheDirectory();

  virtual ~SileroVADModel();
  SileroVADModel(const SileroVADModel&) = delete;
  SileroVADModel& operator=(const SileroVADModel&) = delete;

  // One probability per 4096-sample frame, the state starting from zero on every call.
  virtual std::vector<float> speechProbabilities(const std::vector<float>& samples);
  // One frame: 64 context samples then 4096 frame samples, and the two recurrent states.
  virtual Prediction predict(std::span<const float> audio, std::span<const float> hidden,
                             std::span<const float> cell);

  // speechProbabilities on the model's serial worker; returns on the caller's thread.
  QCoro::Task<std::vector<float>> speechProbabilitiesOnWorker(std::vector<float> samples);
  // The same from another thread, waiting for the worker; throws what the model throws.
  std::vector<float> speechProbabilitiesBlocking(const std::vector<float>& samples);

 protected:
  // A null model is for subclasses that script predict() or speechProbabilities().
  explicit SileroVADModel(std::shared_ptr<coreml::Model> model);

 private:
  std::shared_ptr<coreml::Model> model_;
  SerialWorker worker_;
};

}  // namespace parlwise
