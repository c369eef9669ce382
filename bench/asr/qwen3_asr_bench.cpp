// Runs one Qwen3-ASR checkpoint folder on a 16 kHz WAV and prints the transcript, the token
// ids and where the time goes: the cold and warm load (ColdWarmLoad.h), mel, encoder and
// prompt prefill (each in GFLOP/s and as a fraction of the F32 FMA peak), decode per token
// (optionally forced to a fixed number of steps), the total, peak resident memory, and decode
// weight bytes per second against the read bandwidth of the same cores, measured here.
//
//   qwen3_asr_bench <checkpoint folder> <wav> [--threads N] [--steps N] [--runs N]
//                   [--language English] [--repo-id owner/name]
// (--runs: 2 by default; with more, each stage's fastest run after the first is reported)
#include <sndfile.h>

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
#include "asr/qwen3/Qwen3ASRPipeline.h"

using namespace parlwise;

namespace {

std::vector<float> readWav(const char* path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path, SFM_READ, &info);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  if (info.samplerate != 16000 || info.channels != 1) std::fprintf(stderr, "warning: expected 16 kHz mono\n");
  std::vector<float> s(size_t(info.frames) * size_t(info.channels));
  sf_readf_float(f, s.data(), info.frames);
  sf_close(f);
  if (info.channels > 1) {
    for (sf_count_t i = 0; i < info.frames; ++i) s[size_t(i)] = s[size_t(i * info.channels)];
    s.resize(size_t(info.frames));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = parlwise::bench::takeThreadsOption(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <checkpoint folder> <wav> [--threads N] [--steps N] [--runs N] [--language L] [--repo-id ID]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const char* wav = argv[2];
  int steps = 0, runs = 2;
  std::string language = "English", repoID;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--steps") steps = std::atoi(argv[i + 1]);
    else if (opt == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (opt == "--language") language = argv[i + 1];
    else if (opt == "--repo-id") repoID = argv[i + 1];
  }
  if (repoID.empty()) repoID = folder.substr(folder.find_last_of('/') + 1);

  const auto samples = readWav(wav);
  const parlwise::bench::ScratchCheckpoint scratch(folder);
  parlwise::bench::LoadFigures load;
  const auto pipeline = parlwise::bench::loadColdThenWarm(
      scratch, folder,
      [&](const std::filesystem::path& dir) { return Qwen3ASRPipeline::loadFromFolder(dir, QString::fromStdString(repoID)); },
      load);

  // The first run builds the graphs; each stage is reported at its fastest of the later runs,
  // which a busy neighbour on a shared machine slows least.
  Qwen3ASRPipeline::Trace trace, best;
  QString text;
  for (int r = 0; r < runs; ++r) {
    trace = {};
    if (steps > 0) trace.forcedSteps = steps;
    text = pipeline->transcribe(samples, QString::fromStdString(language), {}, trace);
    const int first = std::min(1, runs - 1);
    if (r < first) continue;
    if (r == first) best = trace;
    best.melMs = std::min(best.melMs, trace.melMs);
    best.encoderMs = std::min(best.encoderMs, trace.encoderMs);
    best.prefillMs = std::min(best.prefillMs, trace.prefillMs);
    if (trace.decodeSteps == best.decodeSteps) best.decodeMs = std::min(best.decodeMs, trace.decodeMs);
  }
  trace = best;
  const double perToken = trace.decodeSteps ? trace.decodeMs / trace.decodeSteps : 0;
  const double bytesPerSecond = perToken > 0 ? double(pipeline->decodeWeightBytes()) / (perToken / 1000.0) : 0;
  const double peakMiB = parlwise::bench::peakResidentMiB();  // before the bandwidth probe's own buffers
  const auto limits = parlwise::bench::probeMachine(threads);
  const double encoderGflops = pipeline->encoderFlops(trace.melFrames) / (trace.encoderMs / 1000.0) / 1e9;
  const double prefillGflops = pipeline->prefillFlops(int64_t(trace.promptIds.size())) / (trace.prefillMs / 1000.0) / 1e9;
  const double total30 = trace.melMs + trace.encoderMs + trace.prefillMs + 29 * perToken;

  std::printf("transcript: %s\n", text.toStdString().c_str());
  std::printf("tokens:");
  for (int32_t id : trace.generatedIds) std::printf(" %d", id);
  std::printf("\n");
  // What the loaded weights are: the configured width is a guess from the name for a float checkpoint.
  const long long bits = pipeline->isFloat() ? 16 : (long long)pipeline->bits();
  std::printf("audio %.2f s, %lld frames, %lld audio tokens, prompt %zu tokens, bits %lld, threads %d\n",
              double(samples.size()) / 16000.0, (long long)trace.melFrames, (long long)trace.audioTokens,
              trace.promptIds.size(), bits, threads);
  load.print();
  std::printf("mel         %8.1f ms\n", trace.melMs);
  std::printf("encoder     %8.1f ms  (%.0f GFLOP/s, %.2f of the FMA peak)\n", trace.encoderMs, encoderGflops,
              encoderGflops * 1e9 / limits.fmaFlopsPerSecond);
  std::printf("prefill     %8.1f ms  (%.0f GFLOP/s, %.2f of the FMA peak)\n", trace.prefillMs, prefillGflops,
              prefillGflops * 1e9 / limits.fmaFlopsPerSecond);
  std::printf("decode      %8.2f ms/token over %d steps\n", perToken, trace.decodeSteps);
  std::printf("total(30)   %8.1f ms  (mel + encoder + prefill + 29 steps)\n", total30);
  std::printf("peak RSS    %8.0f MiB  (warm load and runs; %.2fx the checkpoint)\n", peakMiB,
              peakMiB / std::max(1.0, load.checkpointMiB));
  std::printf("decode reads %.2f GB/token -> %.1f GB/s; %.2f of the read bandwidth, %.2f of the copy's\n",
              double(pipeline->decodeWeightBytes()) / 1e9, bytesPerSecond / 1e9,
              bytesPerSecond / limits.readBytesPerSecond, bytesPerSecond / limits.copyBytesPerSecond);
  parlwise::bench::printMachineLimits(limits);
  return 0;
}
