// The voice-activity gate: framing and state carried through the model, the span rules, and
// the real Silero model fetched from a loopback hub.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <limits>
#include <random>

#include "LoopbackHub.h"
#include "AudioTestSupport.h"
#include "TestSupport.h"
#include "dictation/SileroVADModel.h"
#include "dictation/VADService.h"
#include "foundation/Paths.h"
#include "models/HubDownloadError.h"

using namespace parlwise;
using namespace parlwise::test;

namespace {

constexpr int kFrame = SileroVADModel::kFrameSamples;

// Records every frame it is given and answers with scripted probabilities; each new state
// is the old one plus one, so the test can see the state being carried.
class RecordingModel : public SileroVADModel {
 public:
  RecordingModel() : SileroVADModel(nullptr) {}
  Prediction predict(std::span<const float> audio, std::span<const float> hidden, std::span<const float> cell) override {
    inputs.emplace_back(audio.begin(), audio.end());
    hiddenSeen.push_back(hidden[0]);
    Prediction p{0.5f, std::vector<float>(hidden.begin(), hidden.end()), std::vector<float>(cell.begin(), cell.end())};
    for (auto& v : p.hidden) v += 1;
    for (auto& v : p.cell) v += 1;
    return p;
  }
  std::vector<std::vector<float>> inputs;
  std::vector<float> hiddenSeen;
};

// Answers every call with fixed frame probabilities.
class ScriptedModel : public SileroVADModel {
 public:
  explicit ScriptedModel(std::vector<float> probabilities) : SileroVADModel(nullptr), probabilities_(std::move(probabilities)) {}
  std::vector<float> speechProbabilities(const std::vector<float>&) override { return probabilities_; }

 private:
  std::vector<float> probabilities_;
};

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(i) / float(n);
  return v;
}

}  // namespace

TEST(SileroVADFraming, FramesCarryContextStateAndFillTheLastFrame) {
  RecordingModel model;
  EXPECT_TRUE(model.speechProbabilities({}).empty());

  const auto samples = ramp(kFrame + 1000);
  const auto probabilities = model.speechProbabilities(samples);
  ASSERT_EQ(probabilities.size(), 2u);
  ASSERT_EQ(model.inputs.size(), 2u);
  const auto& first = model.inputs[0];
  const auto& second = model.inputs[1];
  ASSERT_EQ(first.size(), size_t(4160));
  // The first context is silence, then the frame itself.
  EXPECT_TRUE(std::all_of(first.begin(), first.begin() + 64, [](float v) { return v == 0; }));
  EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + kFrame, first.begin() + 64));
  // The next context is the last 64 samples of the previous frame.
  EXPECT_TRUE(std::equal(samples.begin() + kFrame - 64, samples.begin() + kFrame, second.begin()));
  // A short last frame: its 1000 samples, then 3096 copies of its last sample.
  EXPECT_TRUE(std::equal(samples.begin() + kFrame, samples.end(), second.begin() + 64));
  EXPECT_TRUE(std::all_of(second.begin() + 64 + 1000, second.end(), [&](float v) { return v == samples.back(); }));
  // The state starts at zero and is carried from frame to frame, then reset for a new call.
  EXPECT_EQ(model.hiddenSeen, (std::vector<float>{0, 1}));
  model.speechProbabilities(ramp(10));
  EXPECT_EQ(model.hiddenSeen.back(), 0);
}

TEST(VADTrim, SpanRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    size_t sampleCount;
    std::vector<float> probabilities;
    size_t start, end;  // end == 0: no speech
  };
  auto speechIn = [](size_t frames, std::initializer_list<size_t> speech, float value = 0.9f) {
    std::vector<float> p(frames, 0.1f);
    for (size_t f : speech) p[f] = value;
    return p;
  };
  const std::vector<Case> cases = {
      {"empty recording", 0, {}, 0, 0},
      {"no frame reaches the threshold", 40960, speechIn(10, {}), 0, 0},
      {"not-a-number is never speech", 8192, {nan, nan}, 0, 0},
      {"speech only in frame 0", 40960, speechIn(10, {0}), 0, 6496},
      {"speech in the last, short frame", 24000, speechIn(6, {5}), 18080, 24000},
      {"exactly the threshold counts", 40960, speechIn(10, {3}, 0.75f), 3 * 4096 - 2400, 4 * 4096 + 2400},
      {"silence between speech frames is kept", 40960, speechIn(10, {2, 7}), 5792, 35168},
      {"speech everywhere keeps everything", 12000, speechIn(3, {0, 1, 2}), 0, 12000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VADService service(0.75f, std::make_shared<ScriptedModel>(c.probabilities));
    const auto samples = ramp(c.sampleCount);
    const auto kept = await(service.trim(samples));
    if (c.end == 0) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), c.end - c.start);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), samples.begin() + c.start));
  }
}

TEST(SileroVADOutputs, LookupByNameFallsBackToContainingName) {
  using coreml::MultiArray;
  auto array = [](float v) {
    MultiArray a({1}, coreml::MultiArrayDataType::Float32);
    a.setFloat(0, v);
    return a;
  };
  const coreml::FeatureProvider outputs{
      {"Other", array(1)}, {"VAD_Output", array(2)}, {"model/new_hidden_state_out", array(3)}, {"new_cell_state", array(4)}};
  struct Case {
    const char* name;
    float expected;  // 0: missing
  } cases[] = {{"new_cell_state", 4}, {"vad_output", 2}, {"new_hidden_state", 3}, {"cell", 4}, {"missing", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* found = findModelOutput(outputs, c.name);
    if (c.expected == 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->floatAt(0), c.expected);
    }
  }
}

// The real compiled model, published by a loopback hub under the repository path of the
// real one and downloaded into a temporary cache.
class SileroVADHub : public ::testing::Test {
 protected:
  void SetUp() override {
    modelFixture_ = fixture(QStringLiteral("coreml/") + SileroVADModel::kModelFolderName);
    ASSERT_TRUE(QFileInfo(modelFixture_ + "/model.mil").exists());
    files_ = serveFolderAsHubRepository(hub_, SileroVADModel::kRepository, "main", modelFixture_,
                                        SileroVADModel::kModelFolderName);
  }
  void TearDown() override { qunsetenv("HF_ENDPOINT"); }

  int resolveRequests() const {
    int n = 0;
    for (const auto& r : hub_.requests()) n += r.path.contains("/resolve/") ? 1 : 0;
    return n;
  }
  QString modelFolder() const {
    return SileroVADModel::cacheDirectory() + "/" + SileroVADModel::kModelFolderName;
  }

  TemporaryHome home_;
  LoopbackHttpServer hub_;
  QString modelFixture_;
  int files_ = 0;
};

TEST_F(SileroVADHub, DownloadsOnceThenUsesTheCache) {
  const QString folder = await(SileroVADModel::ensureModel());
  EXPECT_EQ(folder, modelFolder());
  EXPECT_TRUE(folder.startsWith(home_.cacheHome() + "/silero-vad/"));
  EXPECT_TRUE(QFileInfo(folder + "/weights/weight.bin").exists());
  EXPECT_EQ(resolveRequests(), files_);

  hub_.clearRequests();
  EXPECT_EQ(await(SileroVADModel::ensureModel()), folder);
  EXPECT_TRUE(hub_.requests().isEmpty());

  // A folder lacking model.mil counts as incomplete: only the missing file is fetched again.
  ASSERT_TRUE(QFile::remove(folder + "/model.mil"));
  await(SileroVADModel::ensureModel());
  EXPECT_EQ(resolveRequests(), 1);
  EXPECT_TRUE(QFileInfo(folder + "/model.mil").exists());
}

TEST_F(SileroVADHub, ACachedModelThatDoesNotLoadIsFetchedAgainOnce) {
  auto damage = [](const QString& path) {
    QFile mil(path);
    ASSERT_TRUE(mil.open(QIODevice::WriteOnly | QIODevice::Truncate));
    mil.write("program(1.0) { damaged");
  };
  const QString folder = await(SileroVADModel::ensureModel());
  damage(folder + "/model.mil");
  hub_.clearRequests();
  EXPECT_NE(await(VADService::load(0.75f)), nullptr);
  EXPECT_EQ(resolveRequests(), files_) << "the whole model fetched again";

  // The hub's copy is damaged too: one more fetch, then the load error, not a loop.
  QTemporaryDir damaged;
  ASSERT_TRUE(QFile::copy(modelFixture_ + "/coremldata.bin", damaged.path() + "/coremldata.bin"));
  damage(damaged.path() + "/model.mil");
  hub_.clearRoutes();
  const int damagedFiles = serveFolderAsHubRepository(hub_, SileroVADModel::kRepository, "main", damaged.path(),
                                                      SileroVADModel::kModelFolderName);
  damage(folder + "/model.mil");
  hub_.clearRequests();
  EXPECT_ANY_THROW(await(VADService::load(0.75f)));
  EXPECT_EQ(resolveRequests(), damagedFiles);
}

TEST_F(SileroVADHub, DownloadFailuresAndIncompleteDownloads) {
  // A hub whose repository lacks model.mil: the download succeeds but the model is incomplete.
  QTemporaryDir partial;
  ASSERT_TRUE(QFile::copy(modelFixture_ + "/coremldata.bin", partial.path() + "/coremldata.bin"));
  hub_.clearRoutes();
  serveFolderAsHubRepository(hub_, SileroVADModel::kRepository, "main", partial.path(),
                             SileroVADModel::kModelFolderName);
  try {
    await(VADService::load(0.75f));
    FAIL() << "an incomplete download loaded";
  } catch (const SileroVADError& e) {
    EXPECT_EQ(e.code(), SileroVADError::Code::downloadIncomplete);
    EXPECT_STREQ(e.what(),
                 "SileroVADModel: download completed but required files (coremldata.bin / model.mil) are missing");
  }

  hub_.clearRoutes();
  EXPECT_THROW(await(VADService::load(0.75f)), HubDownloadError);
}

TEST_F(SileroVADHub, TrimsSpeechPaddedWithSilence) {
  auto service = await(VADService::load(0.75f));
  ASSERT_TRUE(service);
  EXPECT_EQ(service->threshold(), 0.75f);

  const auto speech = readWavMono(fixture("speech-jfk/speech_16k.wav"));
  ASSERT_EQ(speech.size(), 176000u);
  // Where the speech lies in the clip: the reference model's 32 ms windows at the same threshold.
  QFile reference(fixture("speech-jfk/speech_16k_ort_probs.txt"));
  ASSERT_TRUE(reference.open(QIODevice::ReadOnly));
  int firstWindow = -1, lastWindow = -1, window = 0;
  for (const QByteArray& line : reference.readAll().split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    if (line.toFloat() >= service->threshold()) {
      if (firstWindow < 0) firstWindow = window;
      lastWindow = window;
    }
    ++window;
  }
  ASSERT_GE(firstWindow, 0);
  const int64_t pad = 3 * 16000;
  const int64_t speechStart = pad + int64_t(firstWindow) * 512;
  const int64_t speechEnd = pad + int64_t(lastWindow + 1) * 512;

  std::vector<float> recording(pad, 0.0f);
  recording.insert(recording.end(), speech.begin(), speech.end());
  recording.insert(recording.end(), pad, 0.0f);
  const auto kept = await(service->trim(recording));
  ASSERT_FALSE(kept.empty());
  // Locate the kept span (a contiguous run of the recording) by its first audible stretch.
  const int64_t k = std::find_if(kept.begin(), kept.end(), [](float v) { return v != 0; }) - kept.begin();
  ASSERT_LT(k + 4096, int64_t(kept.size()));
  const auto at = std::search(recording.begin() + pad, recording.end(), kept.begin() + k, kept.begin() + k + 4096);
  ASSERT_NE(at, recording.end());
  const int64_t keptStart = (at - recording.begin()) - k;
  const int64_t keptEnd = keptStart + int64_t(kept.size());
  const int64_t tolerance = int64_t(0.3 * 16000);
  const int64_t resolution = 512;  // one reference window
  EXPECT_LE(keptStart, speechStart + resolution);
  EXPECT_GE(keptStart, speechStart - tolerance);
  EXPECT_GE(keptEnd, speechEnd - resolution);
  EXPECT_LE(keptEnd, speechEnd + tolerance);

  // Silence and low noise hold no speech.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  std::vector<float> quietNoise(5 * 16000);
  for (auto& v : quietNoise) v = noise(random);
  EXPECT_TRUE(await(service->trim(std::vector<float>(5 * 16000, 0.0f))).empty());
  EXPECT_TRUE(await(service->trim(quietNoise)).empty());
}
