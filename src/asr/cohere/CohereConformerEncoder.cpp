/*
 * Runs the encoder on a graph built for one feature length. The constructor creates the layers,
 * checks that every requested weight was found, then allocates the shared constants and fills each
 * layer's folded convolution. That order matters because fill writes into tensors that must
 * already be allocated. encode() rebuilds the graph only when the frame count changes, then
 * uploads the features and fresh position rows, computes, and copies the bridged states out.
 */
#include "asr/cohere/CohereConformerEncoder.h"

#include <cmath>

namespace parlwise {

struct CohereConformerEncoder::Graph {
  explicit Graph(const ml::CpuBackend& b) : graph(b, 65536) {}
  ml::ComputeGraph graph;
  int64_t frames = 0;
  ggml_tensor *features = nullptr, *positions = nullptr, *out = nullptr;
};

CohereConformerEncoder::CohereConformerEncoder(const CohereModelConfig& c, ml::WeightStore& w,
                                               const ml::CpuBackend& backend)
    : config_(c),
      backend_(backend),
      constants_(std::make_unique<ml::PersistentTensors>(size_t(2 * c.encoder.nLayers + 8))),
      subsampling_(c.encoder, w, "encoder.subsampling."),
      bridge_{w.matrix("bridge_proj", c.decoder.hiddenSize, c.encoder.dModel, true),
              w.vector("bridge_proj.bias", c.decoder.hiddenSize)} {
  layers_.reserve(size_t(c.encoder.nLayers));
  for (int i = 0; i < c.encoder.nLayers; ++i)
    layers_.emplace_back(c.encoder, w, "encoder.layers." + std::to_string(i) + ".", *constants_);
  w.throwIfMissing();
  constants_->allocate();
  for (const auto& layer : layers_) layer.fill(w);
}

CohereConformerEncoder::~CohereConformerEncoder() = default;

std::vector<float> CohereConformerEncoder::positionRows(int64_t length, int64_t d) {
  const int64_t rows = 2 * length - 1;
  std::vector<float> pe(size_t(rows * d), 0.0f);
  for (int64_t i = 0; i < rows; ++i) {
    // Row i holds position length-1-i; with length 3, rows 0 to 4 hold positions 2, 1, 0, -1, -2.
    const float p = float(length - 1 - i);
    float* row = pe.data() + size_t(i * d);
    for (int64_t c = 0; c < d; c += 2) {
      // The frequency falls geometrically with the even column c and is 1 at c = 0; each cosine
      // column reuses its sine's frequency.
      const float omega = std::exp(-((9.2103405f / float(d)) * float(c)));
      row[c] = std::sin(p * omega);
      if (c + 1 < d) row[c + 1] = std::cos(p * omega);
    }
  }
  return pe;
}

CohereEncoderStates CohereConformerEncoder::encode(const CohereFeatures& features) {
  const int64_t frames = features.frames, d = config_.encoder.dModel;
  const int64_t reduced = CohereSubsampling::outputFrames(frames);
  // Tensor shapes depend on the frame count, so a new length drops the old graph before building
  // and allocating one for the new length.
  if (!graph_ || graph_->frames != frames) {
    graph_.reset();
    auto g = std::make_unique<Graph>(backend_);
    ggml_context* ctx = g->graph.ctx();
    g->frames = frames;
    g->features = g->graph.input(GGML_TYPE_F32, features.nMels, frames);
    g->positions = g->graph.input(GGML_TYPE_F32, d, 2 * reduced - 1);
    ggml_tensor* x = subsampling_.forward(ctx, g->features);
    for (const auto& layer : layers_) x = layer.forward(ctx, x, g->positions);
    g->out = bridge_(ctx, x);
    g->graph.addOutput(g->out);
    g->graph.allocate();
    graph_ = std::move(g);
  }
  ml::ComputeGraph::set(graph_->features, features.data.data(), features.data.size() * 4);
  const std::vector<float> pe = positionRows(reduced, d);
  ml::ComputeGraph::set(graph_->positions, pe.data(), pe.size() * 4);
  graph_->graph.compute();
  CohereEncoderStates out;
  out.frames = reduced;
  out.width = config_.decoder.hiddenSize;
  out.data.resize(size_t(out.frames * out.width));
  ml::ComputeGraph::get(graph_->out, out.data.data(), out.data.size() * 4);
  return out;
}

}  // namespace parlwise
