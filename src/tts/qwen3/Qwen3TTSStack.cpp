/*
 * Runs decoder layers over new positions against a persistent key/value cache. begin must come
 * before run, because it sets the position to 0 and sizes the cache. Each run writes its positions
 * into the cache rows equal to their positions, advances the position, and returns the last
 * normalised hidden state, plus logits and all hidden states when asked. Graphs are cached by
 * shape, head and output choice.
 */
#include "tts/qwen3/Qwen3TTSStack.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace parlwise {

namespace {
// An additive attention mask: 0 leaves a key as it is, and −inf removes it from the softmax.
const ggml_fp16_t kHidden = ggml_fp32_to_fp16(-INFINITY);
const ggml_fp16_t kVisible = ggml_fp32_to_fp16(0.f);
constexpr int64_t kKeyBlock = 256;
}  // namespace

struct Qwen3TTSStack::Graph {
  explicit Graph(const ml::CpuBackend& b) : graph(b) {}
  ml::ComputeGraph graph;
  int64_t keys = 0;
  ggml_tensor *input = nullptr, *positions = nullptr, *cacheRows = nullptr, *mask = nullptr;
  ggml_tensor *last = nullptr, *logits = nullptr, *all = nullptr;
  // Resized to the same size on every run of this graph, so its storage is reused.
  std::vector<ggml_fp16_t> maskData;
};

Qwen3TTSStack::Qwen3TTSStack(const Qwen3TextDecoderConfig& c, ml::WeightStore& w, const std::string& prefix,
                             const ml::CpuBackend& backend, int64_t inputWidth, ml::Linear inputProjection)
    : config_(c),
      backend_(backend),
      inputWidth_(inputWidth),
      projection_(inputProjection),
      norm_{w.vector(prefix + "norm.weight", c.hiddenSize), c.rmsNormEps} {
  layers_.reserve(size_t(c.numLayers));
  // The parameters of layer i are named prefix + "layers.i.", for example
  // "code_predictor.layers.0.".
  for (int64_t i = 0; i < c.numLayers; ++i) layers_.emplace_back(config_, w, prefix + "layers." + std::to_string(i) + ".");
}

Qwen3TTSStack::~Qwen3TTSStack() = default;

void Qwen3TTSStack::begin(int64_t capacity) {
  position_ = 0;
  if (capacity <= capacity_) return;
  // Every cached graph is built over the old cache tensors, so the graphs must be dropped before
  // those tensors are replaced. Asking for a smaller capacity keeps the larger cache and its
  // graphs.
  graphs_.clear();
  cache_.clear();
  cacheTensors_ = std::make_unique<ml::PersistentTensors>(2 * layers_.size() + 8);
  for (size_t i = 0; i < layers_.size(); ++i) {
    ggml_context* ctx = cacheTensors_->ctx();
    cache_.push_back({ggml_new_tensor_3d(ctx, GGML_TYPE_F16, config_.headDim, capacity, config_.numKVHeads),
                      ggml_new_tensor_3d(ctx, GGML_TYPE_F16, config_.headDim, capacity, config_.numKVHeads)});
  }
  cacheTensors_->allocate();
  capacity_ = capacity;
}

std::unique_ptr<Qwen3TTSStack::Graph> Qwen3TTSStack::build(int64_t tokens, int64_t keys, ggml_tensor* head,
                                                           bool allHidden) const {
  auto g = std::make_unique<Graph>(backend_);
  ggml_context* ctx = g->graph.ctx();
  g->keys = keys;
  g->input = g->graph.input(GGML_TYPE_F32, inputWidth_, tokens);
  g->positions = g->graph.input(GGML_TYPE_I32, tokens);
  g->cacheRows = g->graph.input(GGML_TYPE_I64, tokens);
  g->mask = g->graph.input(GGML_TYPE_F16, keys, tokens);
  ggml_tensor* x = projection_.weight ? projection_(ctx, g->input) : g->input;
  const Qwen3StepInputs in{g->positions, g->cacheRows, g->mask, keys};
  for (size_t i = 0; i < layers_.size(); ++i) x = layers_[i].forward(ctx, x, cache_[i], in);
  x = norm_(ctx, x);
  // Takes the column of the last position only, made contiguous so the head product and the
  // read-back see packed data.
  g->last = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], size_t(tokens - 1) * x->nb[1]));
  g->graph.addOutput(g->last);
  if (head) {
    g->logits = ml::product(ctx, head, g->last);
    g->graph.addOutput(g->logits);
  }
  if (allHidden) {
    g->all = x;
    g->graph.addOutput(g->all);
  }
  g->graph.allocate();
  return g;
}

Qwen3TTSStack::Output Qwen3TTSStack::run(const std::vector<float>& input, int64_t tokens, ggml_tensor* head,
                                         bool allHidden) {
  if (tokens < 1 || int64_t(input.size()) != tokens * inputWidth_) throw std::invalid_argument("input does not match its width");
  if (position_ + tokens > capacity_) throw std::out_of_range("key/value cache is full");
  // A single position attends over the rows written so far rounded up to a block, with one graph
  // per block count reused by every step in it: a step never reads the cache's unwritten tail,
  // which the step limit of a long text makes many times longer than the speech. Several
  // positions get a graph of their own over exactly the rows written so far.
  const int64_t keys = tokens == 1 ? std::min(capacity_, (position_ + kKeyBlock) / kKeyBlock * kKeyBlock) : position_ + tokens;
  // A single position is keyed by its block size, so one graph serves a whole block. Several
  // positions are keyed by their start, because their key count depends on it.
  auto& slot = graphs_[{tokens, tokens == 1 ? keys : position_, head, allHidden}];
  if (!slot) slot = build(tokens, keys, head, allHidden);
  Graph& g = *slot;

  std::vector<int32_t> positions(static_cast<size_t>(tokens));
  std::iota(positions.begin(), positions.end(), int32_t(position_));
  std::vector<int64_t> rows(positions.begin(), positions.end());
  g.maskData.resize(size_t(keys * tokens));
  // Row r sees every key up to and including its own position. For one token at position 300 with
  // 512 keys, columns 0 to 300 are visible and 301 to 511 are hidden.
  for (int64_t r = 0; r < tokens; ++r)
    for (int64_t c = 0; c < keys; ++c) g.maskData[size_t(r * keys + c)] = c <= position_ + r ? kVisible : kHidden;
  // The byte sizes 4, 4, 8 and 2 match the F32, I32, I64 and F16 input types.
  ml::ComputeGraph::set(g.input, input.data(), input.size() * 4);
  ml::ComputeGraph::set(g.positions, positions.data(), positions.size() * 4);
  ml::ComputeGraph::set(g.cacheRows, rows.data(), rows.size() * 8);
  ml::ComputeGraph::set(g.mask, g.maskData.data(), g.maskData.size() * 2);
  g.graph.compute();
  // Advanced only after compute returns, so a throwing compute leaves the position unchanged.
  position_ += tokens;

  Output out;
  out.lastHidden.resize(size_t(config_.hiddenSize));
  ml::ComputeGraph::get(g.last, out.lastHidden.data(), out.lastHidden.size() * 4);
  if (g.logits) {
    out.logits.resize(size_t(g.logits->ne[0]));
    ml::ComputeGraph::get(g.logits, out.logits.data(), out.logits.size() * 4);
  }
  if (g.all) {
    out.allHidden.resize(size_t(config_.hiddenSize * tokens));
    ml::ComputeGraph::get(g.all, out.allHidden.data(), out.allHidden.size() * 4);
  }
  return out;
}

}  // namespace parlwise
