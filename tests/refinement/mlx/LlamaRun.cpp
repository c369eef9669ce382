/*
 * Loads a GGUF model with llama.cpp, on the CPU and with a small context, so tests can check
 * tokens, logits and chat rendering directly. The constructor throws if the model or context
 * cannot be made, and the destructor frees the context before the model. Each logits call clears
 * the context memory, so separate calls do not see each other's tokens.
 */
#include "LlamaRun.h"

#include <llama.h>

#include <cstdio>
#include <stdexcept>

#include "ml/LlamaBackend.h"

namespace parlwise::test {

LlamaRun::LlamaRun(const std::string& path) {
  ml::ensureLlamaBackend();
  // Why a file does not load is worth seeing in a failing test.
  llama_log_set([](ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
  }, nullptr);
  auto mp = llama_model_default_params();
  // Zero GPU layers keeps every layer on the CPU.
  mp.n_gpu_layers = 0;
  model_ = llama_model_load_from_file(path.c_str(), mp);
  if (!model_) throw std::runtime_error("llama.cpp cannot load " + path);
  auto cp = llama_context_default_params();
  // The batch sizes match the context, so a sequence that fills the context is decoded in one
  // call.
  cp.n_ctx = 256;
  cp.n_batch = 256;
  cp.n_ubatch = 256;
  cp.n_threads = cp.n_threads_batch = 2;
  ctx_ = llama_init_from_model(model_, cp);
  if (!ctx_) throw std::runtime_error("llama.cpp cannot make a context for " + path);
}

LlamaRun::~LlamaRun() {
  if (ctx_) llama_free(ctx_);
  if (model_) llama_model_free(model_);
}

int64_t LlamaRun::vocabSize() const { return llama_vocab_n_tokens(llama_model_get_vocab(model_)); }

std::vector<float> LlamaRun::logits(const std::vector<int32_t>& ids) {
  // Positions restart at 0 on every call, so earlier tokens must be cleared from memory first.
  llama_memory_clear(llama_get_memory(ctx_), true);
  llama_batch batch = llama_batch_init(int32_t(ids.size()), 0, 1);
  for (size_t i = 0; i < ids.size(); ++i) {
    batch.token[i] = ids[i];
    batch.pos[i] = int32_t(i);
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    // Logits are requested for every position, so each token gets a row below.
    batch.logits[i] = 1;
  }
  batch.n_tokens = int32_t(ids.size());
  const int rc = llama_decode(ctx_, batch);
  // The batch is freed before the result is checked, so a failed decode does not leak it.
  llama_batch_free(batch);
  if (rc != 0) throw std::runtime_error("llama_decode failed");
  const int64_t n = vocabSize();
  std::vector<float> out;
  // The rows are flat and in token order: 3 tokens with a vocabulary of 1000 give 3000 floats,
  // with token i starting at offset i×1000.
  out.reserve(size_t(n) * ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const float* row = llama_get_logits_ith(ctx_, int32_t(i));
    out.insert(out.end(), row, row + n);
  }
  return out;
}

std::vector<int32_t> LlamaRun::tokenize(const std::string& text) const {
  const llama_vocab* vocab = llama_model_get_vocab(model_);
  // When the first guess of bytes + 16 is too small, llama_tokenize returns the needed count
  // negated, and the retry uses that size. The two false flags add no special tokens and parse
  // none.
  std::vector<int32_t> ids(text.size() + 16);
  int n = llama_tokenize(vocab, text.data(), int32_t(text.size()), ids.data(), int32_t(ids.size()), false, false);
  if (n < 0) {
    ids.resize(size_t(-n));
    n = llama_tokenize(vocab, text.data(), int32_t(text.size()), ids.data(), int32_t(ids.size()), false, false);
  }
  // A negative count that remains becomes an empty result.
  ids.resize(size_t(std::max(n, 0)));
  return ids;
}

std::string LlamaRun::chatTemplate() const {
  // A null name selects the model's default template; a model without one gives an empty string.
  const char* t = llama_model_chat_template(model_, nullptr);
  return t ? t : "";
}

std::string LlamaRun::renderChat(const std::string& system, const std::string& user) const {
  const llama_chat_message messages[] = {{"system", system.c_str()}, {"user", user.c_str()}};
  const std::string tmpl = chatTemplate();
  std::vector<char> buf(4096);
  // The true flag appends the assistant's opening, so the text is ready for generation.
  const int n = llama_chat_apply_template(tmpl.c_str(), messages, 2, true, buf.data(), int32_t(buf.size()));
  if (n < 0) throw std::runtime_error("llama.cpp cannot apply the chat template");
  return std::string(buf.data(), size_t(std::min<int>(n, int(buf.size()))));
}

}  // namespace parlwise::test
