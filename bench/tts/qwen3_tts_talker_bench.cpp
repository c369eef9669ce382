// Measures the talker of the local synthesis on one checkpoint folder: the cold and warm load
// (ColdWarmLoad.h), the prompt prefill, one talker step, the code predictor's 15 passes per
// frame, the real-time factor of generation (one frame is 80 ms of speech) and the weight
// bytes each frame reads, against the read bandwidth of the same cores, measured here.
//
//   qwen3_tts_talker_bench <talker folder> [--threads N] [--frames N] [--step-limit N]
//   (--step-limit sizes the key/value cache as the step limit of a text does: chars * 4 + 128)
//   (a full-size random folder: bench/tts/make_full_size_talker.sh 0.6b|1.7b)
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../ColdWarmLoad.h"
#include "MachineLimits.h"
#include "tts/qwen3/Qwen3TTSLM.h"

using namespace parlwise;

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Bytes of the matrices one frame reads: every talker layer and the codec head once; every
// predictor layer (and the projection) 15 times, each predictor head once.
double frameWeightBytes(const Qwen3TTSLMConfig& c, double bytesPerWeight) {
  const auto layer = [&](double width, double inter) {
    const double q = double(c.numHeads * c.headDim), kv = double(c.numKVHeads * c.headDim);
    return width * (2 * q + 2 * kv) + 3 * width * inter;
  };
  const double talker = double(c.numLayers) * layer(double(c.hiddenSize), double(c.intermediateSize)) +
                        double(c.hiddenSize * c.codecVocabSize);
  const double projection = c.hiddenSize != c.predictorHiddenSize ? double(c.hiddenSize * c.predictorHiddenSize) : 0;
  const double predictor =
      double(c.numPredictorCodebooks) * (double(c.predictorLayers) * layer(double(c.predictorHiddenSize), double(c.predictorIntermediateSize)) + projection) +
      double(c.numPredictorCodebooks * c.predictorHiddenSize * c.predictorVocabSize);
  return (talker + predictor) * bytesPerWeight;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = parlwise::bench::takeThreadsOption(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <talker folder> [--threads N] [--frames N] [--step-limit N]\n", argv[0]);
    return 2;
  }
  int frames = 50, stepLimit = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--frames") frames = std::atoi(argv[i + 1]);
    if (opt == "--step-limit") stepLimit = std::atoi(argv[i + 1]);
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const Qwen3TTSLMConfig config = readQwen3TTSLMConfig(folder, Qwen3TTSLMConfig::fallback(Qwen3TTSModelSize::large));
  const parlwise::bench::ScratchCheckpoint scratch(argv[1]);
  parlwise::bench::LoadFigures load;
  auto lm = parlwise::bench::loadColdThenWarm(
      scratch, argv[1],
      [&](const std::filesystem::path& dir) { return Qwen3TTSLM::load(QString::fromStdString(dir.string()), config); },
      load);
  load.print();
  std::printf("hidden %lld, layers %lld, predictor %lld x %lld\n", (long long)config.hiddenSize,
              (long long)config.numLayers, (long long)config.predictorLayers, (long long)config.predictorHiddenSize);
  lm->setUniformSource([] { return 0.3; });  // far from the end-of-speech code: a fixed number of frames

  std::vector<int32_t> prompt{151644, 77091, 198};
  for (int i = 0; i < 24; ++i) prompt.push_back(1000 + 37 * i);
  prompt.insert(prompt.end(), {151645, 198, 151644, 77091, 198});
  const auto special = lm->specialEmbeds();
  const auto prefill = lm->buildInitialInputEmbeds(prompt, 2050, 3066, std::nullopt, special);
  const int64_t length = int64_t(prefill.size()) / config.hiddenSize;
  lm->beginTalker(length + std::max(frames, stepLimit) + 1);
  auto t0 = Clock::now();
  auto out = lm->talkerForward(prefill);
  const double prefillMs = msSince(t0);

  std::vector<double> talkerMs, predictorMs, frameMs;
  const SamplingParams code0 = SamplingParams::code0();
  std::vector<int32_t> row0;
  for (int f = 0; f < frames; ++f) {
    const auto frameStart = Clock::now();
    const int32_t c0 = sampleToken(out.logits, code0, row0, [] { return 0.3; });
    row0.push_back(c0);
    const auto e0 = lm->codecEmbedding(c0);
    auto t = Clock::now();
    const auto rest = lm->predictCodes(out.lastHidden, e0);
    predictorMs.push_back(msSince(t));
    std::vector<float> next = e0;
    for (size_t i = 0; i < rest.size(); ++i) {
      const auto e = lm->predictorEmbedding(int64_t(i), rest[i]);
      for (size_t j = 0; j < next.size(); ++j) next[j] += e[j];
    }
    for (size_t j = 0; j < next.size(); ++j) next[j] += special.pad[j];
    t = Clock::now();
    out = lm->talkerForward(next);
    talkerMs.push_back(msSince(t));
    frameMs.push_back(msSince(frameStart));
  }
  const double bytes = frameWeightBytes(config, 2.0);
  const double frame = median(frameMs);
  const double peakMiB = parlwise::bench::peakResidentMiB();  // before the probes' own buffers
  const auto limits = parlwise::bench::probeMachine(threads);
  std::printf("peak RSS %.0f MiB (warm load and frames; %.2fx the checkpoint)\n", peakMiB,
              peakMiB / std::max(1.0, load.checkpointMiB));
  std::printf("threads %d, prefill %lld positions %.1f ms (first audio frame after %.1f ms)\n", threads,
              (long long)length, prefillMs, prefillMs + frameMs.front());
  std::printf("talker step %.2f ms, predictor 15 passes %.2f ms, frame %.2f ms, RTF %.3f (80 ms of speech per frame)\n",
              median(talkerMs), median(predictorMs), frame, frame / 80.0);
  std::printf("weights read per frame %.1f MB -> %.1f GB/s, %.2f of the read bandwidth\n", bytes / 1e6,
              bytes / (frame / 1000.0) / 1e9, bytes / (frame / 1000.0) / limits.readBytesPerSecond);
  parlwise::bench::printMachineLimits(limits);
  return 0;
}
