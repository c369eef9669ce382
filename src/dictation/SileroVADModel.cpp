/*
 * Fetches, loads and runs a voice-activity model. ensureModel downloads the model folder into the
 * cache only when its two required files are absent. load loads the model on a worker thread; if a
 * folder that was already cached fails to load, it deletes the folder and downloads once more.
 * speechProbabilities walks the samples in fixed frames, and each prediction gets the previous
 * samples as context plus the hidden and cell state from the one before. That gives one
 * probability per frame. The blocking and worker variants run that walk on the model's own worker,
 * so callers choose between waiting and awaiting.
 */
#include "dictation/SileroVADModel.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstring>

#include "foundation/Log.h"
#include "foundation/Paths.h"

PARLWISE_DEFINE_LOG(lcSileroVAD, "SileroVAD")

namespace parlwise {

namespace {

// Only the presence of both files is checked, not their contents, which is why load retries a
// folder that does not load.
bool isComplete(const QString& modelFolder) {
  return QFileInfo::exists(modelFolder + QStringLiteral("/coremldata.bin")) &&
         QFileInfo::exists(modelFolder + QStringLiteral("/model.mil"));
}

// Shapes the values as a 1×N Float32 array and copies them as raw bytes.
coreml::MultiArray filledArray(std::span<const float> values) {
  coreml::MultiArray array({1, int64_t(values.size())}, coreml::MultiArrayDataType::Float32);
  std::memcpy(array.dataPointer(), values.data(), values.size_bytes());
  return array;
}

std::string lowered(std::string text) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::vector<float> firstValues(const coreml::MultiArray& array, int count) {
  std::vector<float> values(count);
  for (int i = 0; i < count; ++i) values[i] = array.floatAt(i);
  return values;
}

}  // namespace

// An exact name wins. Otherwise the first feature, in featureNames order, whose lower-cased name
// contains the lower-cased wanted name is taken, so "vad_output" would match "VAD_Output_0".
// Returns null when nothing matches.
const coreml::MultiArray* findModelOutput(const coreml::FeatureProvider& outputs, const std::string& name) {
  if (const auto* exact = outputs.multiArray(name)) return exact;
  const std::string wanted = lowered(name);
  for (const auto& candidate : outputs.featureNames()) {
    if (lowered(candidate).find(wanted) != std::string::npos) return outputs.multiArray(candidate);
  }
  return nullptr;
}

const char* SileroVADError::what() const noexcept {
  switch (code_) {
    case Code::missingOutput:
      return "SileroVADModel: expected model output (vad_output/new_hidden_state/new_cell_state) missing";
    case Code::downloadIncomplete:
      return "SileroVADModel: download completed but required files (coremldata.bin / model.mil) are missing";
  }
  return "SileroVADModel: unknown error";
}

SileroVADModel::SileroVADModel(std::shared_ptr<coreml::Model> model) : model_(std::move(model)) {}
SileroVADModel::~SileroVADModel() = default;

QString SileroVADModel::cacheDirectory() { return paths::caches() + QStringLiteral("/silero-vad"); }

QCoro::Task<QString> SileroVADModel::ensureModel(ProgressHandler progress) {
  const QString modelFolder = cacheDirectory() + QLatin1Char('/') + QLatin1String(kModelFolderName);
  if (isComplete(modelFolder)) {
    qCInfo(lcSileroVAD, "Silero VAD cached locally: %s", qUtf8Printable(log::redact(modelFolder)));
    co_return modelFolder;
  }
  qCInfo(lcSileroVAD, "Downloading Silero VAD model from HuggingFace (%s)", kRepository);
  auto downloading = ParallelHubDownloader::download(QString::fromLatin1(kRepository), QStringLiteral("main"), {},
                                                     QString::fromLatin1(kModelFolderName), modelFolder,
                                                     std::move(progress));
  co_await std::move(downloading);
  // A download that ends without both files is reported as incomplete, not passed on as a folder
  // that would fail later.
  if (!isComplete(modelFolder)) throw SileroVADError(SileroVADError::Code::downloadIncomplete);
  co_return modelFolder;
}

QCoro::Task<std::shared_ptr<SileroVADModel>> SileroVADModel::load(coreml::ComputeUnits computeUnits,
                                                                 ProgressHandler progress) {
  const QString cachedFolder = cacheDirectory() + QLatin1Char('/') + QLatin1String(kModelFolderName);
  // Taken before ensureModel, which may download and make the folder complete. This separates a
  // fresh download that fails to load (rethrown) from a damaged cached copy (fetched again).
  const bool wasCached = isComplete(cachedFolder);
  auto ensuring = ensureModel(progress);
  QString folder = co_await std::move(ensuring);
  // Worker results must be copyable.
  auto loadFrom = [computeUnits](const QString& from) {
    return runOnWorker([path = from.toStdString(), computeUnits] {
      return std::shared_ptr<coreml::Model>(coreml::Model::load(path, coreml::ModelConfiguration{computeUnits}));
    });
  };
  std::shared_ptr<coreml::Model> model;
  // The exception is kept as a pointer because co_await cannot appear inside a catch handler.
  std::exception_ptr failure;
  try {
    auto loading = loadFrom(folder);
    model = co_await std::move(loading);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cached model that does not load (damaged on disk) is fetched again once, like a missing one.
  if (failure) {
    if (!wasCached) std::rethrow_exception(failure);
    qCWarning(lcSileroVAD, "The cached Silero VAD model does not load; downloading it again");
    // Deleting the folder makes ensureModel see it as incomplete and download it. A second load
    // failure propagates to the caller.
    QDir(folder).removeRecursively();
    auto refetching = ensureModel(std::move(progress));
    folder = co_await std::move(refetching);
    auto loading = loadFrom(folder);
    model = co_await std::move(loading);
  }
  qCInfo(lcSileroVAD, "Silero VAD model loaded (computeUnits=%s)", coreml::describe(computeUnits));
  co_return std::shared_ptr<SileroVADModel>(new SileroVADModel(std::move(model)));
}

// Empty input returns an empty list without calling the model. Otherwise there is one probability
// per started frame: samples worth two and a half frames run the loop three times and give three
// values.
std::vector<float> SileroVADModel::speechProbabilities(const std::vector<float>& samples) {
  std::vector<float> probabilities;
  if (samples.empty()) return probabilities;
  probabilities.reserve(samples.size() / kFrameSamples + 1);
  // The state starts at zero on each call, so separate calls do not influence each other.
  std::vector<float> hidden(kStateSize, 0.0f), cell(kStateSize, 0.0f);
  // The context (the previous frame's last samples) followed by the frame.
  std::vector<float> input(kContextSamples + kFrameSamples, 0.0f);
  for (size_t start = 0; start < samples.size(); start += kFrameSamples) {
    const size_t count = std::min<size_t>(kFrameSamples, samples.size() - start);
    const auto frame = input.begin() + kContextSamples;
    std::copy_n(samples.begin() + start, count, frame);
    // A short last frame is filled with its own last sample.
    std::fill(frame + count, input.end(), samples[start + count - 1]);
    Prediction prediction = predict(input, hidden, cell);
    probabilities.push_back(prediction.probability);
    hidden = std::move(prediction.hidden);
    cell = std::move(prediction.cell);
    // The input's last kContextSamples values move to its front as the next frame's context.
    std::copy(input.end() - kContextSamples, input.end(), input.begin());
  }
  return probabilities;
}

SileroVADModel::Prediction SileroVADModel::predict(std::span<const float> audio, std::span<const float> hidden,
                                                   std::span<const float> cell) {
  const coreml::FeatureProvider inputs{
      {"audio_input", filledArray(audio)},
      {"hidden_state", filledArray(hidden)},
      {"cell_state", filledArray(cell)},
  };
  const coreml::FeatureProvider outputs = model_->prediction(inputs);
  const auto* probability = findModelOutput(outputs, "vad_output");
  const auto* newHidden = findModelOutput(outputs, "new_hidden_state");
  const auto* newCell = findModelOutput(outputs, "new_cell_state");
  // A state output shorter than the state would be read past its end.
  if (!probability || !newHidden || !newCell || probability->count() < 1 || newHidden->count() < kStateSize ||
      newCell->count() < kStateSize) {
    throw SileroVADError(SileroVADError::Code::missingOutput);
  }
  // Only the first probability value and the first kStateSize values of each state are read. The
  // check above guarantees they exist.
  return Prediction{probability->floatAt(0), firstValues(*newHidden, kStateSize), firstValues(*newCell, kStateSize)};
}

std::vector<float> SileroVADModel::speechProbabilitiesBlocking(const std::vector<float>& samples) {
  // Capturing samples by reference holds because runAndWait keeps the caller waiting until the job
  // returns.
  return worker_.runAndWait([this, &samples] { return speechProbabilities(samples); });
}

QCoro::Task<std::vector<float>> SileroVADModel::speechProbabilitiesOnWorker(std::vector<float> samples) {
  // Named locals: g++ 12 mishandles temporaries inside co_await expressions.
  auto job = [this, samples = std::move(samples)] { return speechProbabilities(samples); };
  auto task = worker_.run(std::move(job));
  std::vector<float> probabilities = co_await std::move(task);
  co_return probabilities;
}

}  // namespace parlwise
