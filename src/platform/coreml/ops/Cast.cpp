// cast between fp32, fp16, integers and bool: values stay in fp32 storage, so a cast rounds
// to fp16, truncates towards zero to an integer, or tests against zero for bool.
#include <cmath>

#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

namespace {
void truncate(ggml_tensor* dst, const ggml_tensor* x, int ith, int nth, void*) {
  const int64_t n = ggml_nelements(dst), per = (n + nth - 1) / nth, begin = per * ith, end = std::min(n, begin + per);
  for (int64_t i = begin; i < end; ++i) static_cast<float*>(dst->data)[i] = std::trunc(static_cast<const float*>(x->data)[i]);
}
void nonZero(ggml_tensor* dst, const ggml_tensor* x, int ith, int nth, void*) {
  const int64_t n = ggml_nelements(dst), per = (n + nth - 1) / nth, begin = per * ith, end = std::min(n, begin + per);
  for (int64_t i = begin; i < end; ++i) static_cast<float*>(dst->data)[i] = static_cast<const float*>(x->data)[i] != 0;
}
}  // namespace

void registerCast(exec::OpRegistry& r) {
  r.add({"cast", [](OpContext& c) {
           const std::string dtype = c.string("dtype", "");
           mil::DataType to;
           if (!mil::dataTypeFromName(dtype, to) || dtype == "string")
             c.fail(CoreMLErrorCode::unsupportedOperation, "cast to '" + dtype + "' is not supported");
           const mil::DataType from = c.type("x").dtype;
           ggml_tensor* x = dense(c, "x");
           if (to == mil::DataType::Bool) return c.setOutput(0, ggml_map_custom1(c.ctx(), x, nonZero, GGML_N_TASKS_MAX, nullptr), c.shape("x"));
           if (!mil::isFloatType(to) && mil::isFloatType(from))
             return c.setOutput(0, ggml_map_custom1(c.ctx(), x, truncate, GGML_N_TASKS_MAX, nullptr), c.shape("x"));
           c.setOutput(0, x, c.shape("x"));
         }});
}

}  // namespace parlwise::coreml::ops
