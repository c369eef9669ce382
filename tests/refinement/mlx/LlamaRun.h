#pragma once
// A GGUF file loaded by llama.cpp on the CPU, for checking what llama.cpp makes of it.
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct llama_model;
struct llama_context;

namespace parlwise::test {

class LlamaRun {
 public:
  explicit LlamaRun(const std::string& ggufPath);  // throws std::runtime_error
  ~LlamaRun();

  // Logits [ids.size() × vocab] of one pass over the prompt.
  std::vector<float> logits(const std::vector<int32_t>& ids);
  int64_t vocabSize() const;
  std::vector<int32_t> tokenize(const std::string& text) const;
  // The file's template applied by llama.cpp to a system and a user message, with the
  // assistant's turn opened.
  std::string renderChat(const std::string& system, const std::string& user) const;
  std::string chatTemplate() const;

 private:
  llama_model* model_ = nullptr;
  llama_context* ctx_ = nullptr;
};

}  // namespace parlwise::test
