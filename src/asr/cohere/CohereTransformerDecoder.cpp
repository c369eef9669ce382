/*
 * Runs the text decoder as two compiled graphs over one set of per-layer caches. prefill feeds the
 * whole prompt with a causal mask and passes the encoder states. step feeds one token at
 * position_, with a mask over the full cache capacity and no encoder input. reserve rebuilds the
 * caches, dropping both graphs, only when the capacity must grow or the encoder frame count
 * changes. The prefill graph is also rebuilt when the prompt length changes. step must follow a
 * prefill, because with no cache capacity_ is 0 and step throws.
 */
#include "asr/cohere/CohereTransformerDecoder.h"

#include <cmath>
#include <numeric>
#include <stdexcept>

namespace parlwise {

namespace {

// Minus infinity rather than a large finite value: half precision cannot hold one.
const ggml_fp16_t kHidden = ggml_fp32_to_fp16(-INFINITY);
// Zero is added to the attention scores that stay visible.
const ggml_fp16_t kVisible = ggml_fp32_to_fp16(0.f);

// Both vectors of length n come from the store, and epsilon is 1e-5.
ml::LayerNorm layerNorm(ml::WeightStore& w, const std::string& module, int64_t n) {
  return {w.vector(module + ".weight", n), w.vector(module + ".bias", n), 0.00001f};
}

}  // namespace

// Holds one compiled graph with its input and output tensors, which are refilled on each call.
// length records the prompt length the prefill graph was built for.
struct CohereTransformerDecoder::Graph {
  explicit Graph(const ml::CpuBackend& b) : graph(b) {}
  ml::ComputeGraph graph;
  int64_t length = 0;
  ggml_tensor *ids = nullptr, *positions = nullptr, *cacheRows = nullptr, *mask = nullptr, *encoder = nullptr;
  ggml_tensor *logits = nullptr, *best = nullptr;
};

CohereTransformerDecoder::CohereTransformerDecoder(const CohereModelConfig& c, ml::WeightStore& w,
                                                   const ml::CpuBackend& backend)
    : config_(c),
      backend_(backend),
      tokenEmbedding_(w.table("decoder.embedding.token_embedding", c.head.numClasses, c.decoder.hiddenSize)),
      positionTable_(w.table("decoder.embedding.position_embedding.pos_enc", c.decoder.maxSequenceLength,
                              c.decoder.hiddenSize)),
      embeddingNorm_(layerNorm(w, "decoder.embedding.layer_norm", c.decoder.hiddenSize)),
      finalNorm_(layerNorm(w, "decoder.core.final_layer_norm", c.decoder.hiddenSize)),
      head_{w.matrix("lm_head", c.head.numClasses, c.head.hiddenSize, true), w.vector("lm_head.bias", c.head.numClasses)} {
  layers_.reserve(size_t(c.decoder.numLayers));
  for (int i = 0; i < c.decoder.numLayers; ++i)
    layers_.emplace_back(config_.decoder, w, "decoder.core.layers." + std::to_string(i) + ".");
  // Runs after the embeddings, norms, head and every layer have requested their tensors.
  w.throwIfMissing();
}

CohereTransformerDecoder::~CohereTransformerDecoder() = default;

// Example with H = 4: at j = 0 omega is 1, so row 1 holds sin(1)/2 and cos(1)/2 in columns 0 and
// 1. Row 0 is 0 in even columns and 1/sqrt(H) in odd ones. An odd H leaves its last column 0,
// since a pair needs j + 1 < h.
std::vector<float> CohereTransformerDecoder::sinusoidTable(int64_t positions, int64_t h) {
  std::vector<float> table(size_t(positions * h), 0.0f);
  const float norm = std::sqrt(float(h));
  for (int64_t i = 0; i < positions; ++i)
    for (int64_t j = 0; j + 1 < h; j += 2) {
      const float omega = std::exp(-((9.2103405f / float(h)) * float(j)));
      table[size_t(i * h + j)] = std::sin(float(i) * omega) / norm;
      table[size_t(i * h + j + 1)] = std::cos(float(i) * omega) / norm;
    }
  return table;
}

void CohereTransformerDecoder::reserve(int64_t capacity, int64_t frames) {
  // Capacity never shrinks. For example, with capacity_ 300 and frames_ 88, a request of (200, 88)
  // returns here. A request of (200, 90) rebuilds everything at capacity 300.
  if (capacity <= capacity_ && frames == frames_) return;
  // Both graphs refer to the old cache tensors, and the step mask is capacity_ wide, so they are
  // dropped and rebuilt on their next use.
  prefill_.reset();
  step_.reset();
  cache_.clear();
  const int64_t heads = config_.decoder.numAttentionHeads, hd = config_.decoder.hiddenSize / heads;
  capacity = std::max(capacity, capacity_);
  cacheTensors_ = std::make_unique<ml::PersistentTensors>(4 * layers_.size() + 8);
  ggml_context* ctx = cacheTensors_->ctx();
  // Each layer gets four half-precision tensors. Two have capacity rows per head for the token
  // positions, and two have one row per encoder frame.
  for (size_t i = 0; i < layers_.size(); ++i)
    cache_.push_back({ggml_new_tensor_3d(ctx, GGML_TYPE_F16, hd, capacity, heads),
                      ggml_new_tensor_3d(ctx, GGML_TYPE_F16, hd, capacity, heads),
                      ggml_new_tensor_3d(ctx, GGML_TYPE_F16, hd, frames, heads),
                      ggml_new_tensor_3d(ctx, GGML_TYPE_F16, hd, frames, heads)});
  cacheTensors_->allocate();
  capacity_ = capacity;
  frames_ = frames;
}

ggml_tensor* CohereTransformerDecoder::forward(ggml_context* ctx, ggml_tensor* ids, ggml_tensor* positions,
                                               const CohereStepInputs& in) const {
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, tokenEmbedding_, ids), ggml_get_rows(ctx, positionTable_, positions));
  x = embeddingNorm_(ctx, x);
  for (size_t i = 0; i < layers_.size(); ++i) x = layers_[i].forward(ctx, x, cache_[i], in);
  // Only the last position's row is normalised and projected: row L - 1 after a prompt of L
  // tokens, and row 0 in a step. The head therefore yields one logits vector.
  const int64_t last = x->ne[1] - 1;
  x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], size_t(last) * x->nb[1]);
  return head_(ctx, finalNorm_(ctx, x));
}

// Logits are copied out only when asked, at 4 bytes per float. The arg-max computed in the graph
// is read as one int32.
int32_t CohereTransformerDecoder::finish(Graph& g, std::vector<float>* logits) const {
  g.graph.compute();
  if (logits) {
    logits->resize(size_t(config_.head.numClasses));
    ml::ComputeGraph::get(g.logits, logits->data(), logits->size() * 4);
  }
  int32_t token = 0;
  ml::ComputeGraph::get(g.best, &token, 4);
  return token;
}

int32_t CohereTransformerDecoder::prefill(const std::vector<int32_t>& ids, const CohereEncoderStates& encoder,
                                          int64_t capacity, std::vector<float>* logits) {
  const int64_t length = int64_t(ids.size());
  // Every check runs before the caches are touched, so a rejected prompt leaves the decoder state
  // as it was.
  if (length == 0 || length > capacity || capacity > config_.decoder.maxSequenceLength)
    throw std::invalid_argument("prompt does not fit the decoder");
  for (int32_t id : ids)
    if (id < 0 || id >= config_.head.numClasses) throw std::invalid_argument("prompt token outside the vocabulary");
  reserve(capacity, encoder.frames);
  // reserve may have already reset prefill_. Otherwise the graph is reused only for the same
  // prompt length.
  if (!prefill_ || prefill_->length != length) {
    prefill_.reset();
    auto g = std::make_unique<Graph>(backend_);
    g->length = length;
    g->ids = g->graph.input(GGML_TYPE_I32, length);
    g->positions = g->graph.input(GGML_TYPE_I32, length);
    g->cacheRows = g->graph.input(GGML_TYPE_I64, length);
    g->mask = g->graph.input(GGML_TYPE_F16, length, length);
    g->encoder = g->graph.input(GGML_TYPE_F32, encoder.width, encoder.frames);
    g->logits = forward(g->graph.ctx(), g->ids, g->positions, {g->cacheRows, g->mask, length, g->encoder});
    g->best = ggml_argmax(g->graph.ctx(), g->logits);
    g->graph.addOutput(g->logits);
    g->graph.addOutput(g->best);
    g->graph.allocate();
    prefill_ = std::move(g);
  }
  Graph& g = *prefill_;
  std::vector<int32_t> positions(static_cast<size_t>(length));
  std::iota(positions.begin(), positions.end(), 0);
  // Prompt positions 0..L-1 are also the cache rows written, in the int64 form the graph input
  // expects.
  const std::vector<int64_t> rows(positions.begin(), positions.end());
  std::vector<ggml_fp16_t> mask(size_t(length * length));
  for (int64_t r = 0; r < length; ++r)
    for (int64_t c = 0; c < length; ++c) mask[size_t(r * length + c)] = c > r ? kHidden : kVisible;
  ml::ComputeGraph::set(g.ids, ids.data(), ids.size() * 4);
  ml::ComputeGraph::set(g.positions, positions.data(), positions.size() * 4);
  ml::ComputeGraph::set(g.cacheRows, rows.data(), rows.size() * 8);
  ml::ComputeGraph::set(g.mask, mask.data(), mask.size() * 2);
  ml::ComputeGraph::set(g.encoder, encoder.data.data(), encoder.data.size() * 4);
  // The next step writes cache row `length` at that position.
  position_ = length;
  return finish(g, logits);
}

int32_t CohereTransformerDecoder::step(int32_t token, std::vector<float>* logits) {
  if (position_ >= capacity_) throw std::out_of_range("decoder cache is full");
  if (token < 0 || token >= config_.head.numClasses) throw std::invalid_argument("token outside the vocabulary");
  // Built once per cache shape. Its mask spans every cache row, so reserve must drop it when
  // capacity_ changes.
  if (!step_) {
    auto g = std::make_unique<Graph>(backend_);
    g->ids = g->graph.input(GGML_TYPE_I32, 1);
    g->positions = g->graph.input(GGML_TYPE_I32, 1);
    g->cacheRows = g->graph.input(GGML_TYPE_I64, 1);
    g->mask = g->graph.input(GGML_TYPE_F16, capacity_, 1);
    g->logits = forward(g->graph.ctx(), g->ids, g->positions, {g->cacheRows, g->mask, capacity_, nullptr});
    g->best = ggml_argmax(g->graph.ctx(), g->logits);
    g->graph.addOutput(g->logits);
    g->graph.addOutput(g->best);
    g->graph.allocate();
    stepMask_.assign(size_t(capacity_), kHidden);
    step_ = std::move(g);
  }
  Graph& g = *step_;
  const int32_t pos = int32_t(position_);
  const int64_t row = position_;
  // Rows past the position hold an earlier utterance's keys or zeros; the mask hides them.
  for (int64_t c = 0; c < capacity_; ++c) stepMask_[size_t(c)] = c <= position_ ? kVisible : kHidden;
  ml::ComputeGraph::set(g.ids, &token, 4);
  ml::ComputeGraph::set(g.positions, &pos, 4);
  ml::ComputeGraph::set(g.cacheRows, &row, 8);
  ml::ComputeGraph::set(g.mask, stepMask_.data(), stepMask_.size() * 2);
  ++position_;
  return finish(g, logits);
}

}  // namespace parlwise
