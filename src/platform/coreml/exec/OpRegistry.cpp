/*
 * Keeps the table from operation type to lowering. The macro list names each operation once; it
 * declares each register function and, when the single registry is first built, calls them all in
 * list order. Lookups then scan that table linearly.
 */
#include "platform/coreml/exec/OpRegistry.h"

namespace parlwise::coreml::ops {
// Adding an operation means adding its name here, with a matching
// register<Name>(exec::OpRegistry&) in namespace ops.
#define PARLWISE_COREML_OPS(X)                                                                                     \
  X(Const) X(Cast) X(Conv) X(SliceByIndex) X(Transpose) X(Elementwise) X(Concat) X(Pad)     \
  X(Lstm) X(ReadState) X(WriteState) X(ConstexprLutToDense) X(ConstexprAffineDequantize) X(ConstexprSparseToDense) \
  X(ConstexprBlockwiseShiftScale) X(Reduce) X(Normalization) X(Shape) X(Gather) X(Attention) X(SliceUpdate)     \
  X(ConvTranspose) X(Resample) X(Pool) X(Scatter) X(OneHot)
#define PARLWISE_DECLARE_OP(name) void register##name(exec::OpRegistry&);
PARLWISE_COREML_OPS(PARLWISE_DECLARE_OP)
}  // namespace parlwise::coreml::ops

namespace parlwise::coreml::exec {

OpRegistry::OpRegistry() {
#define PARLWISE_REGISTER_OP(name) ops::register##name(*this);
  PARLWISE_COREML_OPS(PARLWISE_REGISTER_OP)
}

const OpRegistry& OpRegistry::instance() {
  // A function-local static is built once, on the first call, and C++ makes that first
  // initialisation thread-safe.
  static const OpRegistry registry;
  return registry;
}

const OpInfo* OpRegistry::find(const std::string& type) const {
  // The first match wins, so if two register functions add the same type, the one earlier in the
  // list shadows the later one.
  for (const auto& op : ops_)
    if (type == op.type) return &op;
  return nullptr;
}

void OpRegistry::add(OpInfo info) { ops_.push_back(info); }

}  // namespace parlwise::coreml::exec
