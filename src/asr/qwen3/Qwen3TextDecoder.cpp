/*
 * Runs the decoder over a key/value cache the class owns. begin sizes the cache and rewinds the
 * position. prefill runs the whole prompt with the audio embeddings spliced over their placeholder
 * ids, and each step then feeds one token at the next position. Both graphs take positions, cache
 * rows and an additive mask as inputs, and both return the last position's logits and their
 * arg-max. The graphs are kept by shape, prefill by prompt length and audio span and the step by
 * its rounded key count, so later calls of the same shape only refresh inputs. A sequence must
 * call begin, then prefill, then step.
 */
#include "asr/qwen3/Qwen3TextDecoder.h"

#include "ml/Int8Matmul.h"
#include "ml/RowArgmax.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace parlwise {

namespace {

// Additive mask values: negative infinity removes a key from the softmax and zero leaves it.
const ggml_fp16_t kHidden = ggml_fp32_to_fp16(-INFINITY);
const ggml_fp16_t kVisible = ggml_fp32_to_fp16(0.f);

// A step attends the filled cache rounded up to this many rows, so its graph is rebuilt only
// when the sequence crosses a block, and attention never reads the empty tail of the cache.
constexpr int64_t kStepKeyBlock = 32;

}  // namespace

struct Qwen3TextDecoder::Prefill {
  explicit Prefill(const ml::CpuBackend& b) : graph(b) {}
  ml::ComputeGraph graph;
  int64_t length = 0, audioStart = 0, audioTokens = 0;
  ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *cacheRows = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *best = nullptr;
};

struct Qwen3TextDecoder::Step {
  explicit Step(const ml::CpuBackend& b) : graph(b) {}
  ml::ComputeGraph graph;
  int64_t keys = 0;
  ggml_tensor *id = nullptr, *positions = nullptr, *cacheRows = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *best = nullptr;
  std::vector<ggml_fp16_t> maskData;
};

Qwen3TextDecoder::Qwen3TextDecoder(const Qwen3TextDecoderConfig& c, ml::WeightStore& w, const ml::CpuBackend& backend)
    : config_(c),
      backend_(backend),
      embed_(w.matrix("embed_tokens", c.vocabSize, c.hiddenSize)),
      norm_{w.vector("norm.weight", c.hiddenSize), c.rmsNormEps} {
  layers_.reserve(size_t(c.numLayers));
  for (int64_t i = 0; i < c.numLayers; ++i) layers_.emplace_back(config_, w, "layers." + std::to_string(i) + ".");
}

Qwen3TextDecoder::~Qwen3TextDecoder() = default;

// A null embedding counts as not quantised.
bool Qwen3TextDecoder::quantized() const { return embed_ && (ggml_is_quantized(embed_->type) || ml::isPackedInt8(embed_)); }

void Qwen3TextDecoder::begin(int64_t capacity) {
  position_ = 0;
  // Capacity only grows. A request that fits keeps the cache and both graphs and only rewinds the
  // position, so rows of the earlier sequence stay behind and the masks hide them. Growing drops
  // both graphs first, because they reference the old cache tensors.
  if (capacity <= capacity_) return;
  step_.reset();
  prefill_.reset();
  cache_.clear();
  cacheTensors_ = std::make_unique<ml::PersistentTensors>(2 * layers_.size() + 8);
  for (size_t i = 0; i < layers_.size(); ++i) {
    ggml_context* ctx = cacheTensors_->ctx();
    // One key and one value tensor per layer, each F16 [headDim, capacity, numKVHeads].
    cache_.push_back({ggml_new_tensor_3d(ctx, GGML_TYPE_F16, config_.headDim, capacity, config_.numKVHeads),
                      ggml_new_tensor_3d(ctx, GGML_TYPE_F16, config_.headDim, capacity, config_.numKVHeads)});
  }
  cacheTensors_->allocate();
  capacity_ = capacity;
}

ggml_tensor* Qwen3TextDecoder::forward(ggml_context* ctx, ggml_tensor* x, const Qwen3StepInputs& in) const {
  for (size_t i = 0; i < layers_.size(); ++i) x = layers_[i].forward(ctx, x, cache_[i], in);
  return x;
}

ggml_tensor* Qwen3TextDecoder::logitsOf(ggml_context* ctx, ggml_tensor* lastHidden) const {
  return ml::normedProduct(ctx, embed_, norm_, lastHidden);  // tied: the embedding table projects
}

int32_t Qwen3TextDecoder::finish(ml::ComputeGraph& graph, ggml_tensor* logits, ggml_tensor* best,
                                 std::vector<float>* out) {
  // The logits are copied out only when asked for; the arg-max is read as one 4-byte int32.
  graph.compute();
  if (out) {
    out->resize(size_t(config_.vocabSize));
    ml::ComputeGraph::get(logits, out->data(), out->size() * 4);
  }
  int32_t token = 0;
  ml::ComputeGraph::get(best, &token, 4);
  return token;
}

int32_t Qwen3TextDecoder::prefill(const std::vector<int32_t>& ids, int64_t audioStart, const AudioEmbeddings& audio,
                                  std::vector<float>* logits) {
  const int64_t length = int64_t(ids.size());
  // The prompt must fit the capacity passed to begin.
  if (length == 0 || length > capacity_) throw std::invalid_argument("prompt does not fit the cache");
  const int64_t audioEnd = audioStart + audio.tokens;
  if (audio.tokens && (audioStart < 0 || audioEnd > length || audio.width != config_.hiddenSize))
    throw std::invalid_argument("audio does not fit the prompt");
  // The graph depends on the prompt length and the audio span, so a change to any of them rebuilds
  // it.
  if (!prefill_ || prefill_->length != length || prefill_->audioStart != audioStart || prefill_->audioTokens != audio.tokens) {
    prefill_.reset();
    auto p = std::make_unique<Prefill>(backend_);
    ggml_context* ctx = p->graph.ctx();
    p->length = length;
    p->audioStart = audioStart;
    p->audioTokens = audio.tokens;
    p->ids = p->graph.input(GGML_TYPE_I32, length);
    ggml_tensor* x = ml::embeddingRows(ctx, embed_, p->ids);  // [hidden, length]
    if (audio.tokens) {
      p->audio = p->graph.input(GGML_TYPE_F32, config_.hiddenSize, audio.tokens);
      // Copies embedded prompt columns [from, to). With length 20, audioStart 8 and 5 audio
      // tokens, the result is columns 0 to 7, then the audio, then columns 13 to 19. The
      // placeholder embeddings are computed but dropped.
      auto columns = [&](int64_t from, int64_t to) {
        return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], to - from, x->nb[1], size_t(from) * x->nb[1]));
      };
      ggml_tensor* spliced = p->audio;
      if (audioStart > 0) spliced = ggml_concat(ctx, columns(0, audioStart), spliced, 1);
      if (audioEnd < length) spliced = ggml_concat(ctx, spliced, columns(audioEnd, length), 1);
      x = spliced;
    }
    p->positions = p->graph.input(GGML_TYPE_I32, length);
    p->cacheRows = p->graph.input(GGML_TYPE_I64, length);
    p->mask = p->graph.input(GGML_TYPE_F16, length, length);
    x = forward(ctx, x, {p->positions, p->cacheRows, p->mask, length});
    // Only the last column is projected onto the vocabulary, giving one row of logits.
    ggml_tensor* last = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], size_t(length - 1) * x->nb[1]);
    p->logits = logitsOf(ctx, last);
    p->best = ml::rowArgmax(ctx, p->logits);
    p->graph.addOutput(p->logits);
    p->graph.addOutput(p->best);
    p->graph.allocate();
    prefill_ = std::move(p);
  }
  Prefill& p = *prefill_;
  ml::ComputeGraph::set(p.ids, ids.data(), ids.size() * 4);
  if (p.audio) ml::ComputeGraph::set(p.audio, audio.data.data(), audio.data.size() * 4);
  std::vector<int32_t> positions(static_cast<size_t>(length));
  std::iota(positions.begin(), positions.end(), 0);
  // In the prefill, cache row i holds position i.
  std::vector<int64_t> cacheRows(positions.begin(), positions.end());
  ml::ComputeGraph::set(p.positions, positions.data(), positions.size() * 4);
  ml::ComputeGraph::set(p.cacheRows, cacheRows.data(), cacheRows.size() * 8);
  std::vector<ggml_fp16_t> mask(size_t(length * length));
  for (int64_t r = 0; r < length; ++r)
    for (int64_t c = 0; c < length; ++c) mask[size_t(r * length + c)] = c > r ? kHidden : kVisible;
  ml::ComputeGraph::set(p.mask, mask.data(), mask.size() * 2);
  position_ = length;
  return finish(p.graph, p.logits, p.best, logits);
}

int32_t Qwen3TextDecoder::step(int32_t token, std::vector<float>* logits) {
  if (position_ >= capacity_) throw std::out_of_range("key/value cache is full");
  // Positions 0 to 31 give 32 keys and position 40 gives 64, capped at capacity, so a capacity of
  // 50 gives 50 at position 40.
  const int64_t keys = std::min(capacity_, (position_ / kStepKeyBlock + 1) * kStepKeyBlock);
  if (!step_ || step_->keys != keys) {
    step_.reset();  // release the old graph's buffers first
    auto s = std::make_unique<Step>(backend_);
    ggml_context* ctx = s->graph.ctx();
    s->keys = keys;
    s->id = s->graph.input(GGML_TYPE_I32, 1);
    s->positions = s->graph.input(GGML_TYPE_I32, 1);
    s->cacheRows = s->graph.input(GGML_TYPE_I64, 1);
    s->mask = s->graph.input(GGML_TYPE_F16, keys, 1);
    ggml_tensor* x = forward(ctx, ml::embeddingRows(ctx, embed_, s->id), {s->positions, s->cacheRows, s->mask, keys});
    s->logits = logitsOf(ctx, x);
    s->best = ml::rowArgmax(ctx, s->logits);
    s->graph.addOutput(s->logits);
    s->graph.addOutput(s->best);
    s->graph.allocate();
    // Filled once here and rewritten before every step.
    s->maskData.assign(size_t(keys), kHidden);
    step_ = std::move(s);
  }
  Step& s = *step_;
  const int32_t pos = int32_t(position_);
  const int64_t slot = position_;
  // Rows beyond the position hold an earlier sequence's keys or zeros; the mask hides them.
  for (int64_t c = 0; c < keys; ++c) s.maskData[size_t(c)] = c <= position_ ? kVisible : kHidden;
  ml::ComputeGraph::set(s.id, &token, 4);
  ml::ComputeGraph::set(s.positions, &pos, 4);
  ml::ComputeGraph::set(s.cacheRows, &slot, 8);
  ml::ComputeGraph::set(s.mask, s.maskData.data(), s.maskData.size() * 2);
  // The next step writes the following row; prefill set the position to the prompt length, so the
  // first step lands right after the prompt.
  ++position_;
  return finish(s.graph, s.logits, s.best, logits);
}

}  // namespace parlwise
