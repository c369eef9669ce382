// lstm over a sequence x [S, B, I], gate order input, forget, output, cell: the input
// projection is a ggml product (for a single step, a product with one vector), the
// recurrence (ggml has no recurrent op) plain C++. One packed ggml node holds the outputs
// [S', B, H], h and c.
#include <algorithm>
#include <vector>

#include "platform/coreml/ops/OpHelpers.h"
#include "platform/coreml/ops/SmallProducts.h"

namespace parlwise::coreml::ops {

namespace {

// Activation kinds. activation() picks one from the op's string parameters, and activate() applies
// it in place.
enum class Act { Sigmoid, Tanh, Relu, Linear };

// The op's sizes and options, filled once at load. The lowering keeps them alive through c.keep,
// and run() reads them back as userdata on every compute.
struct LstmShape {
  int64_t seq = 0, batch = 0, in = 0, hidden = 0;
  bool reverse = false, outputSequence = false;
  float clip = 0;  // 0: none
  Act gate = Act::Sigmoid, cell = Act::Tanh, out = Act::Tanh;
};

// Applies the activation in place to n floats. Relu writes 0 for any value that is not greater
// than 0. Linear leaves the values as they are.
void activate(Act a, float* x, int64_t n) {
  switch (a) {
    case Act::Sigmoid: return sigmoidInPlace(x, n);
    case Act::Tanh: return tanhInPlace(x, n);
    case Act::Relu:
      for (int64_t i = 0; i < n; ++i) x[i] = x[i] > 0 ? x[i] : 0;
      return;
    case Act::Linear: return;
  }
}

// The recurrence over precomputed input projections (which include the bias): gates =
// xw[t] + Whh h.
void run(ggml_tensor* dst, int ith, int, void* userdata) {
  // The packed node is created with one task, and the recurrence runs step after step. This guard
  // keeps any other thread from running it a second time.
  if (ith != 0) return;
  const auto& p = *static_cast<const LstmShape*>(userdata);
  // Step t of batch b has its projection at (t * B + b) * 4H, with the bias already added.
  const auto* xw = static_cast<const float*>(dst->src[0]->data);  // [S, B, 4H]
  const auto* h0 = static_cast<const float*>(dst->src[1]->data);
  const auto* c0 = static_cast<const float*>(dst->src[2]->data);
  const auto* whh = static_cast<const float*>(dst->src[3]->data);
  auto* out = static_cast<float*>(dst->data);
  const int64_t H = p.hidden, B = p.batch;
  // The output is steps planes of B * H, then one h plane, then one c plane. For example, S = 5
  // without output_sequence gives steps 1: h starts at B*H and c at 2*B*H.
  const int64_t steps = p.outputSequence ? p.seq : 1;
  float* hOut = out + steps * B * H;
  float* cOut = hOut + B * H;
  // The h and c planes serve as the running state from the start. Once the last step is done they
  // already hold the final h and c.
  std::copy(h0, h0 + B * H, hOut);
  std::copy(c0, c0 + B * H, cOut);
  // Up to H = 512 the gate and hPrev buffers live on the stack, and above that on the heap. Common
  // sizes therefore allocate nothing per run.
  constexpr int64_t kInlineHidden = 512;
  float gatesInline[4 * kInlineHidden], hPrevInline[kInlineHidden];
  std::vector<float> gatesHeap, hPrevHeap;
  float* gates = gatesInline;
  float* hPrev = hPrevInline;
  if (H > kInlineHidden) {
    gatesHeap.resize(size_t(4 * H));
    hPrevHeap.resize(size_t(H));
    gates = gatesHeap.data();
    hPrev = hPrevHeap.data();
  }
  for (int64_t step = 0; step < p.seq; ++step) {
    // In reverse, t runs from S-1 down to 0. Results are still stored at index t, so the sequence
    // output stays in input order.
    const int64_t t = p.reverse ? p.seq - 1 - step : step;
    for (int64_t b = 0; b < B; ++b) {
      const float* pre = xw + (t * B + b) * 4 * H;
      float* h = hOut + b * H;
      float* c = cOut + b * H;
      std::copy(h, h + H, hPrev);
      // gates receives Whh·h for all 4H rows; whh holds 4H rows of H.
      smallProduct(whh, H, 0, 4 * H, hPrev, H, 1, H, gates, 1);
      for (int64_t g = 0; g < 4 * H; ++g) {
        const float acc = pre[g] + gates[g];
        // Clipping applies to the pre-activation sum, and only when clip > 0. With clip 3, a sum
        // of 5 becomes 3 and -4 becomes -3.
        gates[g] = p.clip > 0 ? std::clamp(acc, -p.clip, p.clip) : acc;
      }
      // The first 3H gates take the recurrent activation. The last H are the cell candidate z and
      // take the cell activation.
      activate(p.gate, gates, 3 * H);  // input, forget, output
      activate(p.cell, gates + 3 * H, H);
      const float* i = gates;
      const float* f = gates + H;
      const float* o = gates + 2 * H;
      float* z = gates + 3 * H;
      // c = f·c + i·z, updated in place per batch row.
      for (int64_t j = 0; j < H; ++j) c[j] = f[j] * c[j] + i[j] * z[j];
      // z is reused as scratch for act(c), so c keeps its raw value for the next step.
      std::copy(c, c + H, z);
      activate(p.out, z, H);
      for (int64_t j = 0; j < H; ++j) h[j] = o[j] * z[j];
      // With output_sequence, each step's h goes to its own plane at index t.
      if (p.outputSequence) std::copy(h, h + H, out + (t * B + b) * H);
    }
  }
  // Without a sequence, the single output plane gets the final h.
  if (!p.outputSequence) std::copy(hOut, hOut + B * H, out);
}

Act activation(OpContext& c, const char* param, const char* fallback) {
  const std::string name = c.string(param, fallback);
  if (name == "sigmoid") return Act::Sigmoid;
  if (name == "tanh") return Act::Tanh;
  if (name == "relu") return Act::Relu;
  if (name == "linear") return Act::Linear;
  c.fail(CoreMLErrorCode::unsupportedOperation, "activation '" + name + "' is not supported");
}

}  // namespace

void registerLstm(exec::OpRegistry& r) {
  r.add({"lstm", [](OpContext& c) {
           auto p = std::make_shared<LstmShape>();
           const mil::Shape& xs = c.type("x").shape;
           const mil::Shape& wih = c.type("weight_ih").shape;
           // Only a rank-3 x and a rank-2 weight_ih are accepted.
           if (xs.size() != 3 || wih.size() != 2) c.fail(CoreMLErrorCode::shapeMismatch, "x must be [S, B, I], weight_ih [4H, I]");
           p->seq = xs[0];
           p->batch = xs[1];
           p->in = xs[2];
           // H is weight_ih's row count over 4. The check below rejects counts not divisible by 4:
           // with 10 rows, H = 2 and 4H = 8 ≠ 10, so it fails.
           p->hidden = wih[0] / 4;
           const int64_t H = p->hidden, B = p->batch;
           // weight_hh is checked only by its element count, 4H·H. Its axes are not checked.
           if (wih[0] != 4 * H || wih[1] != p->in || mil::elementCount(c.type("weight_hh").shape) != 4 * H * H)
             c.fail(CoreMLErrorCode::shapeMismatch, "weights do not match input size " + std::to_string(p->in));
           const std::string direction = c.string("direction", "forward");
           if (direction != "forward" && direction != "reverse")
             c.fail(CoreMLErrorCode::unsupportedOperation, "direction '" + direction + "' is not supported");
           if (c.has("peephole")) c.fail(CoreMLErrorCode::unsupportedOperation, "peephole weights are not supported");
           p->reverse = direction == "reverse";
           p->outputSequence = c.boolean("output_sequence", false);
           // A clip of 0, the default, leaves the gate sums unclipped.
           p->clip = c.number("clip", 0);
           p->gate = activation(c, "recurrent_activation", "sigmoid");
           p->cell = activation(c, "cell_activation", "tanh");
           p->out = activation(c, "activation", "tanh");
           ggml_context* ctx = c.ctx();
           // The bias is optional. When present it must hold exactly 4H values.
           ggml_tensor* bias = c.has("bias") ? dense(c, "bias") : nullptr;
           if (bias && ggml_nelements(bias) != 4 * H) c.fail(CoreMLErrorCode::shapeMismatch, "bias must hold 4H values");
           ggml_tensor* projected = nullptr;
           // A single step with a single batch row skips ggml_mul_mat. A threaded kernel splits
           // the 4H outputs among the threads with share(): for 4H = 1024 on 4 threads, thread 1
           // computes [256, 512).
           if (p->seq * B == 1) {
             // One step: a product with one vector, the bias added in the same pass.
             std::vector<ggml_tensor*> in = {dense(c, "x"), dense(c, "weight_ih")};
             std::vector<mil::Shape> shapes = {xs, wih};
             if (bias) {
               in.push_back(bias);
               shapes.push_back({4 * H});
             }
             const int64_t I = p->in;
             projected = kernelNode(c, in, shapes, {1, 4 * H}, [I](const KernelArgs& a) {
               const auto [first, last] = a.share(a.outShape[1]);
               smallProduct(a.in[1], I, first, last, a.in[0], I, 1, I, a.out, 1);
               // The bias is added over the same [first, last) range, so each thread touches only
               // its own outputs.
               if (a.in.size() > 2)
                 for (int64_t g = first; g < last; ++g) a.out[g] += a.in[2][g];
             }, true);
           } else {
             // Every step's input projection (and the bias) in one product: [4H, S * B].
             ggml_tensor* x = ggml_reshape_2d(ctx, dense(c, "x"), p->in, p->seq * B);
             // W as ggml [I, 4H] times x as [I, S·B] gives ggml [4H, S·B]. Row-major, that is [S,
             // B, 4H], the layout run() reads.
             projected = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, dense(c, "weight_ih"), p->in, 4 * H), x);
             // The bias reshaped to [4H, 1] is broadcast by ggml_add across all S·B columns.
             if (bias) projected = ggml_add(ctx, projected, ggml_reshape_2d(ctx, bias, 4 * H, 1));
           }
           std::vector<ggml_tensor*> args = {projected, dense(c, "initial_h"), dense(c, "initial_c"), dense(c, "weight_hh")};
           // The initial states are checked by element count only, so any shape holding B·H values
           // passes.
           if (ggml_nelements(args[1]) != B * H || ggml_nelements(args[2]) != B * H)
             c.fail(CoreMLErrorCode::shapeMismatch, "initial_h and initial_c must be [B, H]");
           const int64_t steps = p->outputSequence ? p->seq : 1;
           void* params = c.keep(p);
           // The packed node is ggml [H, B, steps + 2, 1] with one task: the sequence planes, then
           // h, then c.
           ggml_tensor* packed = ggml_custom_4d(c.ctx(), GGML_TYPE_F32, H, B, steps + 2, 1, args.data(), int(args.size()), run, 1, params);
           const size_t plane = size_t(B * H) * sizeof(float);
           c.setOutput(0, ggml_view_3d(c.ctx(), packed, H, B, steps, packed->nb[1], packed->nb[2], 0));
           // Each plane is B·H floats in bytes. h sits after steps planes, and c one plane later.
           // For B = 2, H = 3 and steps 1, the plane is 24 bytes, h is at 24 and c at 48.
           if (c.outputCount() > 1) c.setOutput(1, ggml_view_2d(c.ctx(), packed, H, B, packed->nb[1], plane * size_t(steps)));
           if (c.outputCount() > 2) c.setOutput(2, ggml_view_2d(c.ctx(), packed, H, B, packed->nb[1], plane * size_t(steps + 1)));
         }});
}

}  // namespace parlwise::coreml::ops
