// add(x = mul(a, b), y = mul(c, d)) as one node: masked blends such as a cache update
// `cache * (1 - m) + row * m` then make one pass over the result, reading every operand in
// place through its broadcast, instead of materialising broadcasts, both products, the sum
// and an fp16 rounding of each. Each product and the sum round to fp16 where the program
// declares them fp16, exactly as the separate operations would.
#include "platform/coreml/exec/Executor.h"
#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

namespace {

struct Rounding {
  bool first = false, second = false, sum = false;
};

// Row `r` of a result of rows ne[1] x ne[2] x ne[3] in operand t, broadcast where t has 1.
const float* rowOf(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
  const int64_t row = i1 % t->ne[1] + t->ne[1] * (i2 % t->ne[2] + t->ne[2] * (i3 % t->ne[3]));
  return static_cast<const float*>(t->data) + row * t->ne[0];
}

void sumOfProducts(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto& round = *static_cast<const Rounding*>(userdata);
  const int64_t width = dst->ne[0], rows = dst->ne[1] * dst->ne[2] * dst->ne[3], per = (rows + nth - 1) / nth;
  constexpr int64_t kChunk = 256;
  float first[kChunk], second[kChunk];
  for (int64_t r = ith * per; r < std::min(rows, (ith + 1) * per); ++r) {
    const int64_t i1 = r % dst->ne[1], i2 = r / dst->ne[1] % dst->ne[2], i3 = r / (dst->ne[1] * dst->ne[2]);
    const float* in[4];
    int64_t step[4];
    for (int k = 0; k < 4; ++k) {
      in[k] = rowOf(dst->src[k], i1, i2, i3);
      step[k] = dst->src[k]->ne[0] == 1 ? 0 : 1;
    }
    float* out = static_cast<float*>(dst->data) + r * width;
    for (int64_t begin = 0; begin < width; begin += kChunk) {
      const int64_t n = std::min(kChunk, width - begin);
      for (int64_t j = 0, i = begin; j < n; ++j, ++i) {
        first[j] = in[0][i * step[0]] * in[1][i * step[1]];
        second[j] = in[2][i * step[2]] * in[3][i * step[3]];
      }
      if (round.first) exec::roundToHalf(first, first, n);
      if (round.second) exec::roundToHalf(second, second, n);
      for (int64_t j = 0; j < n; ++j) out[begin + j] = first[j] + second[j];
      if (round.sum) exec::roundToHalf(out + begin, out + begin, n);
    }
  }
}

bool isFloat(const mil::TensorType& t) { return t.dtype == mil::DataType::Float32 || t.dtype == mil::DataType::Float16; }

// The operand as a contiguous fp32 node of `shape`'s rank aligned to `to` (1 where it broadcasts).
ggml_tensor* aligned(OpContext& c, const std::string& param, const mil::Shape& to) {
  mil::Shape padded(to.size() - c.shape(param).size(), 1);
  padded.insert(padded.end(), c.shape(param).begin(), c.shape(param).end());
  int64_t ne[4];
  exec::ggmlDims(padded, ne);
  ggml_tensor* t = dense(c, param);
  if (t->ne[0] == ne[0] && t->ne[1] == ne[1] && t->ne[2] == ne[2] && t->ne[3] == ne[3]) return t;
  return ggml_reshape_4d(c.ctx(), t, ne[0], ne[1], ne[2], ne[3]);
}

}  // namespace

bool lowerSumOfProducts(OpContext& c) {
  const mil::Operation* products[2] = {c.soleProducer("x"), c.soleProducer("y")};
  if (!products[0] || !products[1] || products[0]->type != "mul" || products[1]->type != "mul") return false;
  if (!c.value("x").node || !c.value("y").node) return false;  // a product known at load stays as computed
  if (!isFloat(c.type("x")) || !isFloat(c.type("y")) || !isFloat(c.outputType())) return false;
  const mil::Shape out = broadcastShape(c, c.shape("x"), c.shape("y"));
  if (out.size() > 4) return false;
  std::vector<ggml_tensor*> operands;
  for (const mil::Operation* product : products) {
    OpContext p = c.contextOf(*product);
    for (const char* param : {"x", "y"}) {
      // Read here, later than the product would be: memory an update may overwrite in between is left alone.
      if (!isFloat(p.type(param)) || p.inUpdatableMemory(param) || p.shape(param).size() > out.size() ||
          broadcastShape(p, p.shape(param), out) != out)
        return false;
      operands.push_back(aligned(p, param, out));
    }
  }
  auto half = [](const mil::TensorType& t) { return t.dtype == mil::DataType::Float16; };
  void* rounding = c.keep(std::make_shared<Rounding>(Rounding{half(c.type("x")), half(c.type("y")), half(c.outputType())}));
  int64_t ne[4];
  exec::ggmlDims(out, ne);
  ggml_tensor* node =
      ggml_custom_4d(c.ctx(), GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], operands.data(), 4, sumOfProducts, GGML_N_TASKS_MAX, rounding);
  c.setRoundedOutput(0, node, out);
  return true;
}

}  // namespace parlwise::coreml::ops
