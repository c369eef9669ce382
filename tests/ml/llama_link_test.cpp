// Proves llama.cpp and ggml are built in and usable: a vocab-only GGUF's tokenizer against
// its test vectors, and a small ggml graph against a naive loop.
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <llama.h>

#include <QFile>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ml/LlamaBackend.h"

namespace {

// Returns empty when the file cannot be opened. With splitLines false it keeps each piece of text
// that ends at a separator; with true it keeps each line.
std::vector<std::string> readCases(const QString& path, bool splitLines) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const std::string all = f.readAll().toStdString();
  std::vector<std::string> out;
  if (!splitLines) {
    // Inputs are separated by "\n__ggml_vocab_test__\n".
    const std::string sep = "\n__ggml_vocab_test__\n";
    size_t pos = 0;
    while (true) {
      size_t next = all.find(sep, pos);
      // Text after the last separator is not kept, so a file ending with a separator yields no
      // empty trailing case.
      if (next == std::string::npos) break;
      out.push_back(all.substr(pos, next - pos));
      pos = next + sep.size();
    }
    return out;
  }
  std::istringstream in(all);
  // getline drops the newline, so each element is one case's token list.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads whitespace-separated integers until the end or the first non-integer. An empty line gives
// an empty vector.
std::vector<llama_token> parseTokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<llama_token> tokens;
  for (llama_token t; in >> t;) tokens.push_back(t);
  return tokens;
}

}  // namespace

TEST(Llama, Qwen2VocabTokenizesLikeItsTestVectors) {
  parlwise::ml::ensureLlamaBackend();
  const QString base = parlwise::test::llamaModelsDir() + "/ggml-vocab-qwen2.gguf";
  auto params = llama_model_default_params();
  // Only the tokenizer is loaded: the vocab GGUF holds no weights to run.
  params.vocab_only = true;
  // The deleter frees the model on every exit, including the early returns of failed ASSERTs.
  std::unique_ptr<llama_model, decltype(&llama_model_free)> model(
      llama_model_load_from_file(base.toUtf8().constData(), params), llama_model_free);
  ASSERT_TRUE(model) << base.toStdString();
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  // The first line of the inputs file starts with the separator itself.
  auto inputs = readCases(base + ".inp", false);
  const auto outputs = readCases(base + ".out", true);
  ASSERT_FALSE(inputs.empty());
  // The first case starts with the separator minus its leading newline. 20 is the length of
  // "__ggml_vocab_test__\n", and it is stripped only when present.
  if (inputs.front().rfind("__ggml_vocab_test__\n", 0) == 0) inputs.front().erase(0, 20);
  // Input i pairs with output line i, so a count mismatch means the files were split differently.
  ASSERT_EQ(inputs.size(), outputs.size());

  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& text = inputs[i];
    // Room for one token per byte plus slack. A negative n from llama_tokenize means the buffer
    // was too small, and the assert below catches it.
    std::vector<llama_token> tokens(text.size() + 16);
    const int n = llama_tokenize(vocab, text.data(), int32_t(text.size()), tokens.data(), int32_t(tokens.size()),
                                 /*add_special=*/false, /*parse_special=*/false);
    ASSERT_GE(n, 0) << "case " << i;
    tokens.resize(size_t(n));
    EXPECT_EQ(tokens, parseTokens(outputs[i])) << "case " << i << ": " << text;

    // Room for up to four bytes per input byte; the round trip must give back the input exactly.
    std::string back(text.size() * 4 + 16, '\0');
    const int len = llama_detokenize(vocab, tokens.data(), int32_t(tokens.size()), back.data(), int32_t(back.size()),
                                     false, false);
    ASSERT_GE(len, 0);
    back.resize(size_t(len));
    EXPECT_EQ(back, text) << "case " << i;
  }
}

TEST(Ggml, MatrixProductMatchesNaiveLoop) {
  constexpr int K = 37, M = 5, N = 11;  // odd sizes to catch blocking errors
  // With no_alloc false, tensors get their data inside the context's 64 MiB, so they can be filled
  // directly.
  ggml_init_params params{64 * 1024 * 1024, nullptr, false};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(params), ggml_free);
  ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, K, M);  // M rows of K
  ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, K, N);  // N rows of K
  auto* ad = static_cast<float*>(a->data);
  auto* bd = static_cast<float*>(b->data);
  // Small integers and quarter steps are exact in float, so only the accumulation order can differ
  // from the double loop.
  for (int i = 0; i < K * M; ++i) ad[i] = float((i * 7) % 13) - 6.0f;
  for (int i = 0; i < K * N; ++i) bd[i] = float((i * 5) % 11) * 0.25f - 1.0f;
  // Each element is the dot product of a row of a with a row of b, stored at n·M + m.
  ggml_tensor* c = ggml_mul_mat(ctx.get(), a, b);  // ne = [M, N]
  ggml_cgraph* graph = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(graph, c);
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), graph, 2), GGML_STATUS_SUCCESS);
  ASSERT_EQ(c->ne[0], M);
  ASSERT_EQ(c->ne[1], N);
  const auto* cd = static_cast<const float*>(c->data);
  for (int n = 0; n < N; ++n)
    for (int m = 0; m < M; ++m) {
      double expect = 0;
      for (int k = 0; k < K; ++k) expect += double(ad[m * K + k]) * bd[n * K + k];
      EXPECT_NEAR(cd[n * M + m], expect, 1e-3) << m << "," << n;
    }
}
