/*
 * Turns log-mel features into audio embeddings. Frames are cut into chunks of 2 × nWindow, run
 * through three stride-2 convolutions a few chunks at a time, and given sinusoidal positions that
 * restart in each chunk. They are then trimmed to the kept tokens and passed through the layers,
 * with attention confined to windows. build makes a graph for one frame count; encode reuses it
 * while that count is unchanged and fills its input, position and optional mask tensors before
 * each compute.
 */
#include "asr/qwen3/Qwen3AudioEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parlwise {

namespace {

constexpr int64_t kFrontEndChunks = 4;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

struct Chunking {
  int64_t chunkFrames, count, longest, lastFrames;
};

// With nWindow = 50 and 250 frames, this gives chunkFrames 100, count 3, lastFrames 50 and longest
// 100. Sixty frames give one chunk with longest and lastFrames both 60, and zero frames give count
// 0.
Chunking chunking(int64_t frames, int64_t nWindow) {
  Chunking c{2 * nWindow, 0, 0, 0};
  c.count = ceilDiv(frames, c.chunkFrames);
  c.lastFrames = frames - (c.count - 1) * c.chunkFrames;
  c.longest = c.count > 1 ? c.chunkFrames : frames;
  return c;
}

// Tokens a chunk keeps after three halvings, ceil(n / 8) for n ≥ 1: 50 frames keep 7, and 100
// frames keep 13.
int64_t keptTokens(int64_t chunkFrames) { return (chunkFrames - 1) / 8 + 1; }

}  // namespace

// Each full chunk counts 13 tokens, and the remainder adds ceil(r / 8): 250 frames at nWindow 50
// give 2 × 13 + 7 = 33.
int64_t audioEncoderOutputLength(int64_t frames, int64_t nWindow) {
  const int64_t c = 2 * nWindow, q = frames / c, r = frames % c;
  return 13 * q + (r == 0 ? 0 : r <= 8 ? 1 : (r - 1) / 8 + 1);
}

// The window is the longest chunk's token count times nWindowInfer / chunkFrames, rounded down.
// The boundaries step by it and end on the total. For example, 13 × 4 gives 52, so 120 tokens
// yield {0, 52, 104, 120}. A single short chunk uses its own, smaller token count.
std::vector<int64_t> audioAttentionWindows(int64_t frames, const Qwen3AudioEncoderConfig& config) {
  const Chunking ch = chunking(frames, config.nWindow);
  int64_t tmax = ch.count == 0 ? 13 : keptTokens(ch.longest);
  const int64_t window = tmax * (config.nWindowInfer / ch.chunkFrames);
  const int64_t total = audioEncoderOutputLength(frames, config.nWindow);
  std::vector<int64_t> bounds{0};
  for (int64_t i = 0; i < total / window; ++i) bounds.push_back(bounds.back() + window);
  if (total % window) bounds.push_back(bounds.back() + total % window);
  return bounds;
}

// Builds a block-diagonal mask: 0 where the row and column positions fall in the same window, and
// -1e9 elsewhere.
std::vector<float> windowedAttentionMask(int64_t length, const std::vector<int64_t>& boundaries) {
  std::vector<int64_t> segment(size_t(length), 0);
  for (size_t k = 0; k + 1 < boundaries.size(); ++k)
    for (int64_t p = boundaries[k]; p < std::min(boundaries[k + 1], length); ++p) segment[size_t(p)] = int64_t(k);
  std::vector<float> mask(size_t(length * length));
  for (int64_t r = 0; r < length; ++r)
    for (int64_t c = 0; c < length; ++c) mask[size_t(r * length + c)] = segment[size_t(r)] == segment[size_t(c)] ? 0.f : -1e9f;
  return mask;
}

// Each row is 2 × half long, with sines in its first half and cosines in its second. The rate of
// column i falls geometrically from 1 at i = 0 to exp(-9.2103405) at i = half - 1.
std::vector<float> sinusoidalPositionEmbedding(int64_t length, int64_t channels) {
  const int64_t half = channels / 2;
  std::vector<float> inv(static_cast<size_t>(half));
  for (int64_t i = 0; i < half; ++i) inv[size_t(i)] = std::exp(float(i) * (-9.2103405f / float(half - 1)));
  std::vector<float> table(size_t(length * 2 * half));
  for (int64_t p = 0; p < length; ++p)
    for (int64_t i = 0; i < half; ++i) {
      const float angle = float(p) * inv[size_t(i)];
      table[size_t(p * 2 * half + i)] = std::sin(angle);
      table[size_t(p * 2 * half + half + i)] = std::cos(angle);
    }
  return table;
}

// Holds a graph for one frame count, with the input tensors encode fills and the output it reads.
struct Qwen3AudioEncoder::Graph {
  explicit Graph(const ml::CpuBackend& backend) : graph(backend) {}
  ml::ComputeGraph graph;
  int64_t frames = 0, tokens = 0;
  Chunking chunks{};
  ggml_tensor *input = nullptr, *positions = nullptr, *mask = nullptr, *output = nullptr;
  ml::AttentionWindows windows;  // read by the attention of every compute
};

Qwen3AudioEncoder::Qwen3AudioEncoder(const Qwen3AudioEncoderConfig& c, ml::WeightStore& w, const ml::CpuBackend& backend)
    : config_(c),
      backend_(backend),
      conv1_(w.channelsLastConv2dKernel("conv2d1")),
      conv1Bias_(w.vector("conv2d1.bias", c.downsampleHiddenSize)),
      conv2_(w.channelsLastConv2dKernel("conv2d2")),
      conv2Bias_(w.vector("conv2d2.bias", c.downsampleHiddenSize)),
      conv3_(w.channelsLastConv2dKernel("conv2d3")),
      conv3Bias_(w.vector("conv2d3.bias", c.downsampleHiddenSize)),
      // The encoder is small and its activations span a wide range: its bf16 matrices go f16.
      convOut_{w.matrix("conv_out", c.dModel, c.convOutInputDim, true), nullptr},
      proj1_{w.matrix("proj1", c.dModel, c.dModel, true), w.vector("proj1.bias", c.dModel)},
      proj2_{w.matrix("proj2", c.outputDim, c.dModel, true), w.vector("proj2.bias", c.outputDim)},
      lnPost_{w.vector("ln_post.weight", c.dModel), w.vector("ln_post.bias", c.dModel), c.layerNormEps} {
  layers_.reserve(size_t(c.encoderLayers));
  // Each layer's weights are looked up under the prefix layers.<i>.
  for (int64_t i = 0; i < c.encoderLayers; ++i) layers_.emplace_back(c, w, "layers." + std::to_string(i) + ".");
}

Qwen3AudioEncoder::~Qwen3AudioEncoder() = default;

ggml_tensor* Qwen3AudioEncoder::convFrontEnd(ggml_context* ctx, ggml_tensor* chunks) const {
  // Each convolution leaves the next one's padding of 1 around its result.
  ggml_tensor* y = ml::conv2dChannelsFirst(ctx, conv1_, conv1Bias_, chunks, 2, 1, true, 1);
  y = ml::conv2dChannelsFirst(ctx, conv2_, conv2Bias_, y, 2, 0, true, 1);
  y = ml::conv2dChannelsFirst(ctx, conv3_, conv3Bias_, y, 2, 0, true, 0);  // [C, W', F', chunk]
  // Features of one time step are channel-major, then mel: [F', C, W', chunk].
  y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 2, 0, 3));
  // Merges mel and channel into one feature axis, the width conv_out multiplies.
  y = ggml_reshape_3d(ctx, y, y->ne[0] * y->ne[1], y->ne[2], y->ne[3]);
  return convOut_(ctx, y);  // [dModel, W', chunk]
}

std::unique_ptr<Qwen3AudioEncoder::Graph> Qwen3AudioEncoder::build(int64_t frames) const {
  auto g = std::make_unique<Graph>(backend_);
  g->frames = frames;
  g->chunks = chunking(frames, config_.nWindow);
  const Chunking& ch = g->chunks;
  // wOut is the column count of a full-length chunk after the convolutions; only the last chunk
  // may keep fewer. So 250 frames in chunks of 100 give 2 × 13 + 7 = 33 tokens.
  const int64_t wOut = ceilDiv(ch.longest, 8);
  g->tokens = (ch.count - 1) * wOut + keptTokens(ch.lastFrames);
  ggml_context* ctx = g->graph.ctx();
  const int64_t mels = config_.numMelBins, d = config_.dModel;

  g->input = g->graph.input(GGML_TYPE_F32, 1, ch.longest, mels, ch.count);  // [1, time, mel, chunk]
  // The front end runs a few chunks at a time: the first convolution's activations are the
  // largest buffer of the encoder, and a group's are freed before the next group's are made.
  ggml_tensor* y = nullptr;
  // Ten chunks are convolved in groups of 4, 4 and 2. Each group is a view into the input at its
  // chunk offset, and the results are joined along the chunk axis.
  for (int64_t first = 0; first < ch.count; first += kFrontEndChunks) {
    const int64_t n = std::min(kFrontEndChunks, ch.count - first);
    ggml_tensor* part = ggml_view_4d(ctx, g->input, 1, ch.longest, mels, n, g->input->nb[1], g->input->nb[2],
                                     g->input->nb[3], size_t(first) * g->input->nb[3]);
    part = convFrontEnd(ctx, part);
    y = y ? ggml_concat(ctx, y, part, 2) : part;
  }
  g->positions = g->graph.input(GGML_TYPE_F32, d, wOut);
  // The [d, wOut] table broadcasts over chunks, so positions restart at 0 in every chunk.
  y = ggml_add(ctx, y, g->positions);
  // Padding columns only ever trail the last chunk, so the kept tokens are a prefix.
  y = ggml_reshape_2d(ctx, y, d, wOut * ch.count);
  y = ggml_view_2d(ctx, y, d, g->tokens, y->nb[1], 0);

  const int64_t headDim = d / config_.encoderAttentionHeads;
  // The graph uses either window ranges passed to the attention or a dense token-by-token mask
  // input, never both.
  const bool windowed = ml::windowAttentionApplies(headDim);
  if (windowed) g->windows = {audioAttentionWindows(frames, config_), 1.0f / std::sqrt(float(headDim))};
  else g->mask = g->graph.input(GGML_TYPE_F16, g->tokens, g->tokens);
  for (const auto& layer : layers_) y = layer.forward(ctx, y, g->mask, windowed ? &g->windows : nullptr);
  y = proj2_(ctx, proj1_.gelu(ctx, lnPost_(ctx, y)));
  g->output = y;
  g->graph.addOutput(y);
  g->graph.allocate();
  return g;
}

AudioEmbeddings Qwen3AudioEncoder::encode(const float* features, int64_t frames) const {
  AudioEmbeddings out;
  out.width = config_.outputDim;
  if (frames <= 0) return out;
  // A new frame count rebuilds the graph, releasing the old one first so the two sets of buffers
  // never exist together.
  if (!graph_ || graph_->frames != frames) {
    graph_.reset();  // release the old shape's buffers first
    graph_ = build(frames);
  }
  Graph& g = *graph_;
  const Chunking& ch = g.chunks;
  const int64_t mels = config_.numMelBins;

  // The input is laid out chunk, then mel, then time, copied from features stored as [mel,
  // frames]. For 250 frames, chunk 2 copies frames 200 to 249 and leaves its other 50 columns
  // zero.
  std::vector<float> input(size_t(ch.longest * mels * ch.count), 0.f);  // zeros pad the last chunk
  for (int64_t c = 0; c < ch.count; ++c) {
    const int64_t start = c * ch.chunkFrames, len = std::min(ch.longest, frames - start);
    for (int64_t m = 0; m < mels; ++m)
      std::memcpy(&input[size_t((c * mels + m) * ch.longest)], features + m * frames + start, size_t(len) * 4);
  }
  ml::ComputeGraph::set(g.input, input.data(), input.size() * 4);
  // Sized by the position tensor's wOut rows, not by the token count.
  const auto pos = sinusoidalPositionEmbedding(g.positions->ne[1], config_.dModel);
  ml::ComputeGraph::set(g.positions, pos.data(), pos.size() * 4);
  if (g.mask) {
    const auto mask = windowedAttentionMask(g.tokens, audioAttentionWindows(frames, config_));
    std::vector<ggml_fp16_t> mask16(mask.size());
    // Entries across windows become negative infinity in f16, and entries within a window become
    // 0.
    for (size_t i = 0; i < mask.size(); ++i) mask16[i] = ggml_fp32_to_fp16(mask[i] < -1e8f ? -INFINITY : 0.f);
    ml::ComputeGraph::set(g.mask, mask16.data(), mask16.size() * 2);
  }
  g.graph.compute();

  out.tokens = g.tokens;
  out.data.resize(size_t(out.tokens * out.width));
  // Copies tokens × outputDim floats, the shape the final projection leaves.
  ml::ComputeGraph::get(g.output, out.data.data(), out.data.size() * 4);
  return out;
}

}  // namespace parlwise
