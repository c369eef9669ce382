// Converts one MLX checkpoint folder into GGUF and prints the conversion time and the peak
// resident memory against the checkpoint's size; then compares llama.cpp's prompt and decode
// speed on the converted file with a file llama.cpp itself writes from it (same threads).
//
//   mlx_conversion_bench <checkpoint folder> [--threads N] [--prompt N] [--decode N]
// A full-size folder: bench/refinement/make_full_size_checkpoint.sh (delete it afterwards).
#include <llama.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../CheckpointLoad.h"
#include "MachineLimits.h"
#include "ml/LlamaBackend.h"
#include "refinement/mlx/MlxCheckpointConverter.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// ru_maxrss is taken as kilobytes, which is the Linux unit. It is a high-water mark for the
// process, so a later reading is never lower than an earlier one.
double peakResidentMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

struct Speed {
  double promptTokensPerSec = 0, decodeTokensPerSec = 0;
};

// Loads the file with no GPU layers and runs one untimed prompt. It then times one whole-prompt
// decode and decodeTokens single-token decodes. The process exits if the file won't load.
Speed measure(const fs::path& gguf, int threads, int promptTokens, int decodeTokens) {
  auto mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(gguf.c_str(), mp);
  if (!model) {
    std::fprintf(stderr, "cannot load %s\n", gguf.c_str());
    std::exit(1);
  }
  auto cp = llama_context_default_params();
  // Holds the prompt, every decoded token and 8 spare positions; with the defaults that is 128 +
  // 32 + 8 = 168.
  cp.n_ctx = uint32_t(promptTokens + decodeTokens + 8);
  // The batch equals the prompt length, so the whole prompt fits in a single llama_decode call.
  cp.n_batch = cp.n_ubatch = uint32_t(promptTokens);
  cp.n_threads = cp.n_threads_batch = threads;
  llama_context* ctx = llama_init_from_model(model, cp);
  const int32_t vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
  std::vector<llama_token> prompt(static_cast<size_t>(promptTokens));
  // Gives fixed ids spread over the vocabulary; with 1000 tokens, i = 1 gives (7919 + 13) % 1000 =
  // 932.
  for (int i = 0; i < promptTokens; ++i) prompt[size_t(i)] = (i * 7919 + 13) % vocab;

  // One untimed pass first, so that neither file pays for paging its weights in.
  llama_decode(ctx, llama_batch_get_one(prompt.data(), int32_t(prompt.size())));
  // Dropping the warm-up's cached positions lets the timed prompt start from an empty memory, with
  // the same room the warm-up had.
  llama_memory_clear(llama_get_memory(ctx), true);

  Speed s;
  auto start = Clock::now();
  llama_decode(ctx, llama_batch_get_one(prompt.data(), int32_t(prompt.size())));
  // For example, 128 prompt tokens in 0.5 s give 256 tok/s.
  s.promptTokensPerSec = promptTokens / seconds(start);
  llama_token next = 1;
  start = Clock::now();
  for (int i = 0; i < decodeTokens; ++i) {
    next = (next * 31 + 7) % vocab;  // the speed does not depend on which token
    // Each step appends one position after the prompt, which n_ctx already allows for.
    llama_decode(ctx, llama_batch_get_one(&next, 1));
  }
  s.decodeTokensPerSec = decodeTokens / seconds(start);
  llama_free(ctx);
  llama_model_free(model);
  return s;
}

}  // namespace

// Times the conversion and records peak memory. It then writes a Q4_1 reference with llama.cpp and
// measures both files the same way.
int main(int argc, char** argv) {
  const int threads = parlwise::bench::takeThreadsOption(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <checkpoint folder> [--threads N] [--prompt N] [--decode N]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  int promptTokens = 128, decodeTokens = 32;
  // Reads flag-value pairs after the folder, and atoi turns non-numeric text into 0.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--prompt")) promptTokens = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--decode")) decodeTokens = std::atoi(argv[i + 1]);
  }
  parlwise::ml::ensureLlamaBackend();

  uintmax_t checkpointBytes = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".safetensors") checkpointBytes += e.file_size();
  // Deletes any earlier converted file, so the timed call starts from the safetensors alone.
  fs::remove(dir / parlwise::refinement::mlx::kConvertedGgufName);

  // Reading the peak before conversion shows how much the conversion itself raised it.
  const double before = peakResidentMB();
  auto start = Clock::now();
  const fs::path gguf = parlwise::bench::loadOrExit(argv[1], [&] { return parlwise::refinement::mlx::ensureGguf(dir); });
  const double convertSeconds = seconds(start);
  const double peak = peakResidentMB();
  // The ratio is peak over checkpoint size: a 900 MB peak for 600 MB of weights prints 1.50.
  std::printf("conversion: %.2f s, peak resident %.0f MB (%.0f MB before), checkpoint weights %.0f MB, ratio %.2f\n",
              convertSeconds, peak, before, double(checkpointBytes) / 1048576.0,
              peak / (double(checkpointBytes) / 1048576.0));

  // llama.cpp's own writer, same block type, for the speed reference.
  const fs::path native = dir / "native-q4_1.gguf";
  // allow_requantize lets llama.cpp requantize tensors of the already quantized converted file
  // into Q4_1.
  auto qp = llama_model_quantize_default_params();
  qp.ftype = LLAMA_FTYPE_MOSTLY_Q4_1;
  qp.allow_requantize = true;
  qp.nthread = threads;
  if (llama_model_quantize(gguf.c_str(), native.c_str(), &qp) != 0) {
    std::fprintf(stderr, "llama.cpp could not write the reference file\n");
    return 1;
  }
  // Both files are measured one after the other with the same thread count, and each gets its own
  // warm-up.
  const Speed converted = measure(gguf, threads, promptTokens, decodeTokens);
  const Speed reference = measure(native, threads, promptTokens, decodeTokens);
  // Only the reference is deleted; the converted GGUF stays in the checkpoint folder.
  fs::remove(native);
  std::printf("threads %d, prompt %d, decode %d tokens\n", threads, promptTokens, decodeTokens);
  std::printf("converted: prompt %.1f tok/s, decode %.2f tok/s\n", converted.promptTokensPerSec, converted.decodeTokensPerSec);
  std::printf("llama.cpp: prompt %.1f tok/s, decode %.2f tok/s\n", reference.promptTokensPerSec, reference.decodeTokensPerSec);
  // A ratio above 1 means the converted file is faster than llama.cpp's own.
  std::printf("ratio: prompt %.3f, decode %.3f\n", converted.promptTokensPerSec / reference.promptTokensPerSec,
              converted.decodeTokensPerSec / reference.decodeTokensPerSec);
  parlwise::bench::printMachineLimits(parlwise::bench::probeMachine(threads));
  return 0;
}
