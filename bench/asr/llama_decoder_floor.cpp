// What llama.cpp's own graph does with ggml's CPU kernels on a decoder of our shapes: a
// prompt prefill of N tokens and single-token steps, on a GGUF written by
// make_qwen3_decoder_gguf.py. The figures to hold our own decoder against.
//
//   llama_decoder_floor <model.gguf> [--threads N] [--prompt N] [--steps N] [--runs N]
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "MachineLimits.h"

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = parlwise::bench::takeThreadsOption(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <model.gguf> [--threads N] [--prompt N] [--steps N] [--runs N]\n", argv[0]);
    return 2;
  }
  // Defaults: a 158-token prompt, 64 single-token steps, best of 3 runs.
  int prompt = 158, steps = 64, runs = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (opt == "--prompt") prompt = value;
    else if (opt == "--steps") steps = value;
    else if (opt == "--runs") runs = std::max(1, value);
  }
  // Only warnings and errors reach stderr; llama.cpp's informational log is dropped.
  llama_log_set([](ggml_log_level level, const char* text, void*) {
    if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
  }, nullptr);
  llama_backend_init();
  llama_model_params mp = llama_model_default_params();
  llama_model* model = llama_model_load_from_file(argv[1], mp);
  if (!model) return 1;
  llama_context_params cp = llama_context_default_params();
  // The context holds the prompt and all steps, with 16 positions to spare.
  cp.n_ctx = uint32_t(prompt + steps + 16);
  // A batch as large as the prompt lets the prefill run as one decode call; max with 1 keeps it
  // non-zero when --prompt is 0.
  cp.n_batch = cp.n_ubatch = uint32_t(std::max(prompt, 1));
  cp.n_threads = cp.n_threads_batch = threads;
  cp.no_perf = true;
  llama_context* ctx = llama_init_from_model(model, cp);
  if (!ctx) return 1;
  const int vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));

  double bestPrefill = 1e30, bestStep = 1e30;
  std::vector<llama_token> ids(static_cast<size_t>(prompt));
  for (int r = 0; r < runs; ++r) {
    // Clears the cached keys and values, so every run's prefill starts from position 0.
    llama_memory_clear(llama_get_memory(ctx), true);
    // Token ids depend on the run index, so each run prefills a different prompt, always within
    // the vocabulary because of the modulo.
    for (int i = 0; i < prompt; ++i) ids[size_t(i)] = (i * 7919 + r) % vocab;
    auto t0 = std::chrono::steady_clock::now();
    if (llama_decode(ctx, llama_batch_get_one(ids.data(), prompt)) != 0) return 1;
    bestPrefill = std::min(bestPrefill, msSince(t0));
    // Each step feeds the same token and ignores the output; only the time per step is measured.
    llama_token token = 42;
    t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < steps; ++s)
      if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) return 1;
    // Keeps the fastest run's average per token.
    bestStep = std::min(bestStep, msSince(t0) / steps);
  }
  std::printf("threads %d: prefill %d tokens %.1f ms, decode %.2f ms/token over %d steps (best of %d)\n", threads, prompt,
              bestPrefill, bestStep, steps, runs);
  llama_free(ctx);
  llama_model_free(model);
  llama_backend_free();
  // Probed after the model and context are freed, so the probe's buffers do not share memory with
  // the model.
  parlwise::bench::printMachineLimits(parlwise::bench::probeMachine(threads));
  return 0;
}
