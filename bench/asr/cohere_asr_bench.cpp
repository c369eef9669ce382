// Runs one Cohere Transcribe checkpoint folder on a 16 kHz WAV and prints the transcript, the
// token ids and where the time goes: the cold and warm load (ColdWarmLoad.h), features,
// encoder, prompt prefill, decoder per token, the total and the peak resident memory against
// the weights' size.
//
//   cohere_asr_bench <checkpoint folder> <wav> [--threads N] [--runs N] [--language en] [--tokens N]
//
// --tokens forces that many decoder steps per chunk (random weights rarely stop on their own).
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../ColdWarmLoad.h"
#include "MachineLimits.h"
#include "asr/cohere/CohereTranscribePipeline.h"

using namespace parlwise;

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::vector<float> readWav(const char* path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path, SFM_READ, &info);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  if (info.samplerate != 16000) std::fprintf(stderr, "warning: expected 16 kHz\n");
  std::vector<float> s(size_t(info.frames) * size_t(info.channels));
  sf_readf_float(f, s.data(), info.frames);
  sf_close(f);
  // Keeps only the first channel, in place: index i * channels is never below i, so no sample is
  // overwritten before it is read. For stereo, s[1] takes s[2] and s[2] takes s[4].
  for (sf_count_t i = 0; i < info.frames; ++i) s[size_t(i)] = s[size_t(i * info.channels)];
  s.resize(size_t(info.frames));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = parlwise::bench::takeThreadsOption(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <checkpoint folder> <wav> [--threads N] [--runs N] [--language L] [--tokens N]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  std::string language = "en";
  int runs = 2, forced = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    // Options are read in pairs from the third argument; unknown names are skipped with their
    // value.
    if (opt == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (opt == "--language") language = argv[i + 1];
    else if (opt == "--tokens") forced = std::atoi(argv[i + 1]);
  }
  const auto samples = readWav(argv[2]);
  // The scratch folder must outlive the pipeline, because the warm load maps the converted-tensor
  // file inside it.
  const parlwise::bench::ScratchCheckpoint scratch(folder);
  parlwise::bench::LoadFigures load;
  // Times the cold and warm loads and returns the warm pipeline; the kernel's peak-memory mark is
  // reset before the warm load, so the peak printed later covers the warm load and the runs.
  auto pipeline = parlwise::bench::loadColdThenWarm(
      scratch, folder, [](const std::filesystem::path& dir) { return CohereTranscribePipeline::build(dir); }, load);
  auto t = Clock::now();
  const std::string lang = CohereTranscribePipeline::normalizeLanguage(language);

  double featuresMs = 0, encoderMs = 0, prefillMs = 0, decodeMs = 0, totalMs = 0;
  long steps = 0;
  std::vector<int32_t> ids;
  std::string text;
  // Every figure is reset at the start of each run, so only the last run's numbers are printed.
  for (int r = 0; r < runs; ++r) {  // the first run builds the graphs; the last one is reported
    featuresMs = encoderMs = prefillMs = decodeMs = 0;
    steps = 0;
    ids.clear();
    const auto start = Clock::now();
    std::vector<std::string> texts;
    // Audio longer than the pipeline's chunk limit is split, and each chunk's times are added to
    // the run's totals.
    for (const auto& chunk : pipeline->featureExtractor().splitIntoChunks(samples, CohereTranscribePipeline::kMaxChunkSeconds)) {
      t = Clock::now();
      // Timed apart to show the feature cost; the features made here are not passed on to the
      // encoder.
      const CohereFeatures features = pipeline->featureExtractor().extractFeatures(chunk);
      featuresMs += msSince(t);
      t = Clock::now();
      const CohereEncoderStates enc = pipeline->encode(chunk);
      encoderMs += msSince(t);
      if (forced > 0) {
        const auto prompt = pipeline->tokenizer().buildPromptTokens(lang, true);
        t = Clock::now();
        // Prefill consumes the prompt and returns the first generated token; the capacity passed
        // covers the prompt plus the forced steps.
        int32_t k = pipeline->decoder().prefill(prompt, enc, int64_t(prompt.size()) + forced);
        prefillMs += msSince(t);
        t = Clock::now();
        // Steps from 1, so a chunk adds forced − 1 steps and ids; the token from prefill is not
        // added to ids.
        for (int i = 1; i < forced; ++i, ++steps) ids.push_back(k = pipeline->decoder().step(k));
        decodeMs += msSince(t);
      } else {
        t = Clock::now();
        // Without --tokens, greedy decoding stops by itself or at the per-chunk token limit, and
        // each chunk's text is decoded for the join.
        const auto chunkIds = pipeline->greedyTokens(enc, lang, CohereTranscribePipeline::kMaxTokensPerChunk);
        decodeMs += msSince(t);
        steps += long(chunkIds.size());
        ids.insert(ids.end(), chunkIds.begin(), chunkIds.end());
        texts.push_back(pipeline->tokenizer().decode(chunkIds, true));
      }
    }
    text = CohereTranscribePipeline::joinChunkTexts(texts, lang);
    // Subtracts the separately timed features, because encode computes them again and the encoder
    // time already includes them.
    totalMs = msSince(start) - featuresMs;  // the encoder call computes its own features again
  }
  // Assumes 16 kHz when converting samples to seconds, whatever rate the file has.
  const double audioS = double(samples.size()) / 16000.0;
  std::printf("transcript: %s\n", text.c_str());
  std::printf("tokens:");
  for (int32_t id : ids) std::printf(" %d", id);
  std::printf("\naudio %.2f s, threads %d\n", audioS, threads);
  load.print();
  std::printf("features    %8.1f ms\n", featuresMs);
  std::printf("encoder     %8.1f ms (features included)\n", encoderMs);
  if (forced > 0) std::printf("prefill     %8.1f ms\n", prefillMs);
  // Falls back to 0 per token when nothing was decoded, instead of dividing by zero.
  std::printf("decoder     %8.2f ms per token (%ld tokens)\n", steps ? decodeMs / double(steps) : 0.0, steps);
  // Real-time factor is audio duration over processing time: 10 s of audio in 2000 ms prints
  // 5.00x.
  std::printf("total       %8.1f ms (%.2fx real time)\n", totalMs, totalMs > 0 ? audioS * 1000.0 / totalMs : 0.0);
  // Read before probeMachine, so the probe's 2 GiB of buffers are not part of this peak.
  const double peakMiB = parlwise::bench::peakResidentMiB();
  std::printf("peak RSS    %8.0f MiB (warm load and runs; weights %.0f MiB, %.2fx)\n", peakMiB, load.checkpointMiB,
              peakMiB / std::max(1.0, load.checkpointMiB));
  parlwise::bench::printMachineLimits(parlwise::bench::probeMachine(threads));
  return 0;
}
