/*
 * Gives each operation's lowering a view of its parameters and a way to define its outputs, all
 * backed by a GraphBuilder. Parameters are read either as graph tensors, converted to F32, F16 or
 * I32 as needed, or as load-time constants, integers, floats, booleans or strings. Each error is
 * prefixed with a description of the operation. Outputs are checked against the declared shape and
 * then stored as nodes, handed to tryFold while folding, or stored as constants. An fp32 result
 * whose declared type is fp16 is rounded to fp16 precision, and for a cast that rounding waits
 * until a reader needs it. Other members reach the builder's use counts and in-place set, and
 * cache weights derived once per model.
 */
#include "platform/coreml/exec/OpContext.h"

#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>

#include "platform/coreml/exec/DerivedWeights.h"
#include "platform/coreml/exec/GraphBuilder.h"
#include "platform/coreml/exec/OpRegistry.h"

namespace parlwise::coreml::exec {

namespace {

std::string describeOp(const mil::Operation& op) {
  std::string s = "operation " + op.type;
  if (!op.outputs.empty()) s += " '" + op.outputs.front().name + "'";
  if (op.line > 0) s += " (line " + std::to_string(op.line) + ")";
  return s;
}

// Each thread rounds its share of the values.
void roundNodeToHalf(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
  // Splits n into chunks of ceil(n/nth). For n=10 and nth=4, per=3 and thread 3 covers [9,10).
  // Threads past the end get an empty range. The flat indexing needs contiguous data, which
  // roundedToHalf ensures.
  const int64_t n = ggml_nelements(dst);
  const int64_t per = (n + nth - 1) / nth;
  const int64_t begin = std::min(n, per * ith), end = std::min(n, begin + per);
  roundToHalf(static_cast<const float*>(a->data) + begin, static_cast<float*>(dst->data) + begin, end - begin);
}

}  // namespace

void roundToHalf(const float* src, float* dst, int64_t n) {
  ggml_fp16_t half[256];
  // Works in blocks of 256 through a stack buffer, so any n needs no heap memory.
  for (int64_t i = 0; i < n; i += 256) {
    const int64_t len = std::min<int64_t>(256, n - i);
    ggml_cpu_fp32_to_fp16(src + i, half, len);
    ggml_cpu_fp16_to_fp32(half, dst + i, len);
  }
}

std::string describeOperation(const mil::Operation& op) { return describeOp(op); }

ggml_tensor* roundedToHalf(ggml_context* ctx, ggml_tensor* node) {
  // Contiguous first because roundNodeToHalf indexes flat data. The result stays F32 but holds
  // only values fp16 can represent, computed on as many threads as ggml allows.
  if (!ggml_is_contiguous(node)) node = ggml_cont(ctx, node);
  return ggml_map_custom1(ctx, node, roundNodeToHalf, GGML_N_TASKS_MAX, nullptr);
}

// The fold context while folding and the graph context otherwise, so an op's nodes land wherever
// the builder is building.
ggml_context* OpContext::ctx() const { return builder_.graphContext(); }

bool OpContext::has(const std::string& param) const {
  auto it = op_.arguments.find(param);
  // A parameter present with no bindings counts as absent.
  return it != op_.arguments.end() && !it->second.bindings.empty();
}

size_t OpContext::count(const std::string& param) const {
  auto it = op_.arguments.find(param);
  return it == op_.arguments.end() ? 0 : it->second.bindings.size();
}

const Value& OpContext::value(const std::string& param, size_t index) const {
  auto it = op_.arguments.find(param);
  if (it == op_.arguments.end() || index >= it->second.bindings.size())
    fail(CoreMLErrorCode::malformedProgram, "missing parameter '" + param + "'");
  const mil::Binding& b = it->second.bindings[index];
  const std::string where = describeOp(op_) + " parameter '" + param + "'";
  // Named bindings resolve through the builder's value map.
  if (b.isName) return builder_.named(b.name, where);
  // Literals are resolved once and remembered under a private name.
  const std::string key = "\x01" + std::to_string(reinterpret_cast<uintptr_t>(&b));
  if (!builder_.defined(key)) builder_.define(key, builder_.resolve(b, where));
  return builder_.named(key, where);
}

ggml_tensor* OpContext::rawTensor(const std::string& param, size_t index) {
  const Value& v = value(param, index);
  // A deferred cast result is passed raw only to operations that declare readsUnrounded.
  if (v.unrounded) {
    const OpInfo* info = OpRegistry::instance().find(op_.type);
    if (info && info->readsUnrounded) return v.node;
    // Rounded once, for every later reader.
    Value& settled = const_cast<Value&>(v);
    // The stored value itself is replaced, so later readers, including those with readsUnrounded,
    // get the rounded node.
    settled.node = roundedToHalf(ctx(), settled.node);
    settled.unrounded = false;
  }
  if (v.node) return v.node;
  return builder_.upload(v);
}

// Non-F32 nodes are cast to F32 unless the operation declares movesAnyType.
ggml_tensor* OpContext::tensor(const std::string& param, size_t index) {
  ggml_tensor* node = rawTensor(param, index);
  if (node->type == GGML_TYPE_F32) return node;
  const OpInfo* info = OpRegistry::instance().find(op_.type);
  if (info && info->movesAnyType) return node;
  return ggml_cast(ctx(), node, GGML_TYPE_F32);
}

ggml_tensor* OpContext::halfTensor(const std::string& param, size_t index) {
  const Value& v = value(param, index);
  // Only a constant whose declared and stored types are both Float16 gets an F16 leaf. Because it
  // is uploaded with halfStorage, that leaf may point straight at the fp16 bytes. Everything else
  // goes through tensor() as F32.
  if (v.node || !v.constant || v.type.dtype != mil::DataType::Float16 || v.constant->dtype != mil::DataType::Float16)
    return tensor(param, index);
  Value half = v;
  half.halfStorage = true;
  return builder_.upload(half);
}

ggml_tensor* OpContext::indexTensor(const std::string& param, size_t index) {
  ggml_tensor* node = rawTensor(param, index);
  // Checked on the declared type. Integer values stored in other types are made contiguous and
  // cast to I32.
  if (mil::isFloatType(type(param, index).dtype))
    fail(CoreMLErrorCode::typeMismatch, "parameter '" + param + "' must hold integers");
  if (node->type == GGML_TYPE_I32) return node;
  if (!ggml_is_contiguous(node)) node = ggml_cont(ctx(), node);
  return ggml_cast(ctx(), node, GGML_TYPE_I32);
}

ggml_tensor* OpContext::derivedTensor(mil::HostTensor value, bool halfStorage) {
  return derivedTensor(std::make_shared<const mil::HostTensor>(std::move(value)), halfStorage);
}

// Wraps a host tensor made during lowering as a named constant, keyed by its address, and uploads
// it. The value map owns the pointer, so the key stays unique while the builder lives.
ggml_tensor* OpContext::derivedTensor(std::shared_ptr<const mil::HostTensor> value, bool halfStorage) {
  Value v;
  v.halfStorage = halfStorage;
  v.type.dtype = value->dtype;
  v.type.shape = value->shape;
  v.constant = std::move(value);
  const std::string key = "\x02" + std::to_string(reinterpret_cast<uintptr_t>(v.constant.get()));
  builder_.define(key, v);
  return builder_.upload(builder_.named(key, "derived constant"));
}

std::shared_ptr<const void> OpContext::derivedOnce(const std::string& kind, const std::vector<const mil::HostTensor*>& sources,
                                                   const std::function<std::shared_ptr<const void>()>& make) {
  DerivedWeights* kept = builder_.derivedWeights();
  // Without DerivedWeights, or when no key can be formed, make runs every time. Otherwise the
  // first result for a key is stored and returned on later calls.
  const std::optional<std::string> key = kept ? DerivedWeights::key(kind, sources) : std::nullopt;
  if (!key) return make();
  if (std::shared_ptr<const void> found = kept->find(*key)) return found;
  std::shared_ptr<const void> made = make();
  kept->keep(*key, made);
  return made;
}

// Fails unless the parameter was known at load; graph nodes are refused.
const mil::HostTensor& OpContext::constant(const std::string& param, size_t index) const {
  const Value& v = value(param, index);
  if (!v.constant)
    fail(CoreMLErrorCode::unsupportedOperation, "parameter '" + param + "' must be known when the model loads");
  return *v.constant;
}

std::vector<int64_t> OpContext::ints(const std::string& param) const {
  const mil::HostTensor& c = constant(param);
  if (c.dtype == mil::DataType::String || mil::isFloatType(c.dtype))
    fail(CoreMLErrorCode::typeMismatch, "parameter '" + param + "' must hold integers");
  return c.toInts();
}

int64_t OpContext::integer(const std::string& param, int64_t fallback) const {
  if (!has(param)) return fallback;
  // Any integer-typed constant with exactly one element is accepted.
  const auto v = ints(param);
  if (v.size() != 1) fail(CoreMLErrorCode::shapeMismatch, "parameter '" + param + "' must be a scalar");
  return v[0];
}

float OpContext::number(const std::string& param, float fallback) const {
  if (!has(param)) return fallback;
  const mil::HostTensor& c = constant(param);
  if (c.count() != 1 || c.dtype == mil::DataType::String)
    fail(CoreMLErrorCode::shapeMismatch, "parameter '" + param + "' must be a numeric scalar");
  // Any non-string scalar works, read as a float.
  return c.floatAt(0);
}

bool OpContext::boolean(const std::string& param, bool fallback) const {
  if (!has(param)) return fallback;
  const mil::HostTensor& c = constant(param);
  if (c.count() != 1 || c.dtype == mil::DataType::String)
    fail(CoreMLErrorCode::shapeMismatch, "parameter '" + param + "' must be a boolean scalar");
  // Any non-zero value counts as true.
  return c.intAt(0) != 0;
}

std::string OpContext::string(const std::string& param, const std::string& fallback) const {
  if (!has(param)) return fallback;
  const mil::HostTensor& c = constant(param);
  if (c.dtype != mil::DataType::String || c.strings.size() != 1)
    fail(CoreMLErrorCode::typeMismatch, "parameter '" + param + "' must be a string");
  return c.strings.front();
}

const mil::TensorType& OpContext::outputType(size_t i) const {
  if (i >= op_.outputs.size()) fail(CoreMLErrorCode::malformedProgram, "declares too few outputs");
  return op_.outputs[i].type;
}

void OpContext::setOutput(size_t i, ggml_tensor* node) {
  const mil::TensorType& declared = outputType(i);
  // With a fully known declared shape the node is checked against it.
  if (declared.known()) return setOutput(i, node, declared.shape);
  if (declared.shape.size() > 4)
    fail(CoreMLErrorCode::unsupportedOperation, "output '" + op_.outputs[i].name + "' of rank above 4 must have a fixed shape");
  // Otherwise the rank comes from the declaration and the sizes from the node, which milShape can
  // only do up to rank 4.
  setOutput(i, node, milShape(node, declared.shape.size()));
}

const mil::Operation* OpContext::producer(const std::string& param) const {
  auto it = op_.arguments.find(param);
  if (it == op_.arguments.end() || it->second.bindings.size() != 1 || !it->second.bindings.front().isName) return nullptr;
  return builder_.producer(it->second.bindings.front().name);
}

// Returns the producer only when its output is read by this op alone, outside folding, and not in
// updatable memory. Those are the conditions under which the producer serves no other reader.
const mil::Operation* OpContext::soleProducer(const std::string& param) const {
  const mil::Operation* made = producer(param);
  if (!made) return nullptr;
  const std::string& name = op_.arguments.at(param).bindings.front().name;
  if (builder_.uses(name) != 1 || builder_.folding() || builder_.inPlace().count(name)) return nullptr;
  return made;
}

bool OpContext::inUpdatableMemory(const std::string& param) const {
  auto it = op_.arguments.find(param);
  if (it == op_.arguments.end()) return false;
  // True if any named binding of the parameter shares memory with an updatable value.
  return std::any_of(it->second.bindings.begin(), it->second.bindings.end(),
                     [&](const mil::Binding& b) { return b.isName && builder_.inUpdatableMemory(b.name); });
}

void OpContext::setOutput(size_t i, ggml_tensor* node, const mil::Shape& shape) { define(i, node, shape, false); }

void OpContext::setRoundedOutput(size_t i, ggml_tensor* node, const mil::Shape& shape) { define(i, node, shape, true); }

void OpContext::define(size_t i, ggml_tensor* node, const mil::Shape& shape, bool rounded) {
  const mil::TensorType& declared = outputType(i);
  const std::string& name = op_.outputs[i].name;
  // The shape must agree with the declaration, and the node's ne must match ggmlDims of it. For
  // example, shape [2,3] requires ne={3,2,1,1}.
  bool agrees = mil::fitsDeclared(shape, declared.shape);
  mil::TensorType type = declared;
  type.shape = shape;
  int64_t ne[4];
  if (fitsGgml(shape)) ggmlDims(shape, ne);
  for (int d = 0; agrees && d < 4; ++d) agrees = node->ne[d] == ne[d];
  if (!agrees)
    fail(CoreMLErrorCode::shapeMismatch, "output '" + name + "' computes shape " + mil::shapeText(shape) + " (ggml " +
                                             std::to_string(node->ne[0]) + "x" + std::to_string(node->ne[1]) + "x" +
                                             std::to_string(node->ne[2]) + "x" + std::to_string(node->ne[3]) +
                                             "), the program declares " + mil::shapeText(declared.shape));
  // Outputs may hold at most 2^31 elements, as inputs and constants may.
  if (mil::elementCount(shape) > (int64_t(1) << 31)) fail(CoreMLErrorCode::shapeMismatch, "output '" + name + "' is too large");
  const OpInfo* info = OpRegistry::instance().find(op_.type);
  // A cast of fp32 values to fp16 is rounded when something other than a product reads it.
  const bool deferred = op_.type == "cast" && value("x").type.dtype == mil::DataType::Float32 && !builder_.folding();
  // Rounding applies when the declared type is fp16, the node is F32, the caller did not round
  // already, and the op is not marked exactInFp16. Non-deferred cases are rounded here; deferred
  // ones are flagged and rounded by rawTensor.
  const bool rounds =
      type.dtype == mil::DataType::Float16 && node->type == GGML_TYPE_F32 && !rounded && !(info && info->exactInFp16);
  if (rounds && !deferred) node = roundedToHalf(ctx(), node);
  // While folding, the node, including any rounding, is handed to tryFold, which computes it and
  // defines the output as a constant.
  if (builder_.folding()) return builder_.addFoldedOutput(i, node, type);
  Value v;
  v.type = type;
  v.node = node;
  v.unrounded = rounds && deferred;
  builder_.define(name, std::move(v));
}

void OpContext::setConstantOutput(size_t i, mil::HostTensor value) {
  const mil::TensorType& type = outputType(i);
  const std::string& name = op_.outputs[i].name;
  // An unknown declared shape keeps the value's own shape. A known one replaces it when element
  // counts agree, e.g. [6] declared [2,3] becomes [2,3].
  if (type.known() && value.shape != type.shape && mil::elementCount(value.shape) != mil::elementCount(type.shape))
    fail(CoreMLErrorCode::shapeMismatch, "output '" + name + "' has shape " + mil::shapeText(value.shape) +
                                             ", the program declares " + mil::shapeText(type.shape));
  if (type.known()) value.shape = type.shape;
  Value v;
  v.type = type;
  v.type.shape = value.shape;
  v.constant = std::make_shared<mil::HostTensor>(std::move(value));
  builder_.define(name, std::move(v));
}

void* OpContext::keep(std::shared_ptr<void> data) { return builder_.keep(std::move(data)); }

bool OpContext::updatableInPlace(const std::string& param) {
  // Succeeds only for a single named binding in the in-place set that this op reads last, outside
  // folding.
  auto it = op_.arguments.find(param);
  if (it == op_.arguments.end() || it->second.bindings.size() != 1 || !it->second.bindings.front().isName) return false;
  const std::string& name = it->second.bindings.front().name;
  if (!builder_.inPlace().count(name) || !builder_.isLastReader(op_, name) || builder_.folding()) return false;
  // The outputs join the in-place set, so later ops may update them too; call this only when the
  // op will really write in place.
  for (const auto& out : op_.outputs) builder_.inPlace().insert(out.name);
  return true;
}

void OpContext::writeState(const std::string& stateName, const mil::TensorType& type, ggml_tensor* data) {
  // The data is made contiguous before it is recorded among the builder's state writes.
  if (!ggml_is_contiguous(data)) data = ggml_cont(ctx(), data);
  builder_.addStateWrite(Port{stateName, type, data});
}

void OpContext::fail(CoreMLErrorCode code, const std::string& what) const {
  // Always throws, with the operation's description before the message.
  throw CoreMLError(code, describeOp(op_) + ": " + what);
}

}  // namespace parlwise::coreml::exec
