#include "ml/GgufCheck.h"

#include <gguf.h>

#include <memory>
#include <string_view>
#include <unordered_set>

namespace parlwise::ml {

// Opens the GGUF file reading only its metadata, and reports the first text repeated in its token
// vocabulary, or nothing when there is no string-array vocabulary or no text repeats.
std::optional<std::string> ggufDefect(const std::filesystem::path& file) {
  struct Free {
    void operator()(gguf_context* c) const { gguf_free(c); }
  };
  std::unique_ptr<gguf_context, Free> ctx(gguf_init_from_file(file.c_str(), gguf_init_params{true, nullptr}));
  if (!ctx) return "not a readable GGUF file";
  const int64_t key = gguf_find_key(ctx.get(), "tokenizer.ggml.tokens");
  // A missing or differently typed vocabulary is not treated as a defect here.
  if (key < 0 || gguf_get_kv_type(ctx.get(), key) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx.get(), key) != GGUF_TYPE_STRING)
    return std::nullopt;
  // The vocabulary maps each text to one id: a repeated text aborts llama.cpp's loader.
  std::unordered_set<std::string_view> seen;
  const size_t n = gguf_get_arr_n(ctx.get(), key);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view token = gguf_get_arr_str(ctx.get(), key, i);
    // The message quotes at most 64 characters of the repeated text.
    if (!seen.insert(token).second)
      return "tokenizer.ggml.tokens holds \"" + std::string(token.substr(0, 64)) + "\" twice";
  }
  return std::nullopt;
}

}  // namespace parlwise::ml
