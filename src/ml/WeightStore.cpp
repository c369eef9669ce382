/*
 * Turns a checkpoint's tensors into ggml tensors whose headers all live in one no-alloc context,
 * ctx_. A tensor's data either points straight into its file mapping, through one CPU buffer per
 * mapped file (inPlace), or sits in a buffer the store owns and fills through a conversion
 * callback. allocateOwned is the single path for owned data: with a cache it first asks the cache
 * for the conversion's key, converts only on a miss, and then adds the result. Each key names the
 * recipe plus the file, offset, dtype and shape of every source. Absent names are collected by
 * require() for throwIfMissing(), while a wrong shape or type throws at once through badShape().
 */
#include "ml/WeightStore.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <cstring>

#include "ml/Int8Kernels.h"
#include "ml/Int8Matmul.h"
#include "ml/RowQuant.h"

namespace parlwise::ml {

namespace {

// The context is sized for this many tensor headers only, because it is created with no_alloc; a
// model that asks for more headers than this overruns the context's pool.
constexpr size_t kMaxWeightTensors = 8192;

bool isFloat(DType d) { return d == DType::F32 || d == DType::F16 || d == DType::BF16; }

// Only reached for float dtypes (isFloat), so the default branch stands for F32.
ggml_type ggmlFloatType(DType d) {
  switch (d) {
    case DType::F16: return GGML_TYPE_F16;
    case DType::BF16: return GGML_TYPE_BF16;
    default: return GGML_TYPE_F32;
  }
}

// Every element in its stored order, as F16.
void copyAsF16(const TensorView& t, uint8_t* dst) {
  // Element order is kept, so the ggml shape is the stored shape reversed; dst must hold
  // elements() * 2 bytes.
  auto* h = reinterpret_cast<ggml_fp16_t*>(dst);
  for (int64_t i = 0; i < t.elements(); ++i) h[i] = ggml_fp32_to_fp16(floatAt(t, i));
}

// What a conversion reads: the exact bytes of each source (file, place, type, shape).
std::string sourceKey(const TensorView& t) {
  // Only the file name is used, not its folder; the offset is the view's distance from the
  // mapping's start. For example, shape [2048, 512] at byte 4096 of "a.safetensors" gives
  // "a.safetensors@4096:<dtype>[2048,512,]", with a trailing comma.
  std::string k = t.path().filename().string() + "@" + std::to_string(t.data - t.file->data()) + ":" +
                  dtypeName(t.dtype) + "[";
  for (int64_t d : t.shape) k += std::to_string(d) + ",";
  return k + "]";
}

// A conversion's name in the cache: what it makes and from which bytes.
std::string conversionKey(const std::string& recipe, std::initializer_list<const TensorView*> sources) {
  // Sources are appended in the order given, so the same bytes listed in another order make a
  // different key.
  std::string k = recipe;
  for (const TensorView* t : sources) k += " " + sourceKey(*t);
  return k;
}

std::string affineKey(const std::string& target, const AffineMatrix& m) {
  // For example, an 8-bit spec with groups of 64 yields "packed int8 of affine 8/64" followed by
  // the keys of weight, scales and biases.
  return conversionKey(target + " of affine " + std::to_string(m.spec.bits) + "/" + std::to_string(m.spec.groupSize),
                       {m.weight, m.scales, m.biases});
}

// Formats {2048, 512} as "[2048, 512]" for error messages.
QString describeShape(const std::vector<int64_t>& shape) {
  QStringList parts;
  for (int64_t d : shape) parts << QString::number(d);
  return QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
}

}  // namespace

std::optional<AffineSpec> QuantizationConfig::forModule(const std::string& path) const {
  // An override wins even when it holds no spec, which marks the module as not quantised;
  // otherwise the file-wide defaults apply.
  if (auto it = overrides.find(path); it != overrides.end()) return it->second;
  return defaults;
}

WeightStore::WeightStore(std::map<std::string, TensorView> tensors, QuantizationConfig quantization, std::string prefix,
                         std::shared_ptr<ConvertedTensorCache> cache)
    : tensors_(std::move(tensors)),
      quantization_(std::move(quantization)),
      prefix_(std::move(prefix)),
      cache_(std::move(cache)) {
  // no_alloc is true, so ctx_ holds only tensor headers; every tensor's data is bound later to a
  // file buffer or an owned buffer.
  ggml_init_params p{kMaxWeightTensors * ggml_tensor_overhead(), nullptr, true};
  ctx_ = ggml_init(p);
}

WeightStore::~WeightStore() {
  // The file buffers wrap the mappings rather than owning them; the owned buffers hold the
  // converted copies.
  for (auto& [file, buffer] : fileBuffers_) ggml_backend_buffer_free(buffer);
  for (auto buffer : ownedBuffers_) ggml_backend_buffer_free(buffer);
  ggml_free(ctx_);
}

const TensorView* WeightStore::find(const std::string& name) const {
  auto it = tensors_.find(prefix_ + name);
  return it == tensors_.end() ? nullptr : &it->second;
}

const TensorView* WeightStore::require(const std::string& name) {
  const TensorView* t = find(name);
  // The full prefixed name is recorded and null is returned, so loading can go on and
  // throwIfMissing() can report every absence in one error.
  if (!t) missing_.push_back(prefix_ + name);
  return t;
}

void WeightStore::badShape(const TensorView& t, const QString& why) const {
  throw ModelWeightsError(ModelWeightsErrorCode::badShape,
                          QStringLiteral("Tensor \"%1\" %2 in %3: %4")
                              .arg(QString::fromStdString(t.name), describeShape(t.shape),
                                   QString::fromStdString(t.path().string()), why));
}

void WeightStore::throwIfMissing() const {
  if (missing_.empty()) return;
  // A list of every name would be unreadable (and huge) for a checkpoint that lacks most.
  constexpr size_t kNamed = 20;
  QStringList names;
  for (size_t i = 0; i < missing_.size() && i < kNamed; ++i) names << QString::fromStdString(missing_[i]);
  // For example, 25 missing tensors print the first 20 names and then "and 5 more".
  if (missing_.size() > kNamed) names << QStringLiteral("and %1 more").arg(missing_.size() - kNamed);
  throw ModelWeightsError(ModelWeightsErrorCode::missingTensors,
                          QStringLiteral("The checkpoint lacks %1 tensor(s): %2")
                              .arg(missing_.size())
                              .arg(names.join(QStringLiteral(", "))));
}

ggml_tensor* WeightStore::newTensor(ggml_type type, std::vector<int64_t> ne, const std::string& name) {
  // ne is in ggml order, fastest dimension first; missing dimensions become 1, so {4096} becomes
  // 4096 x 1 x 1 x 1.
  ne.resize(4, 1);
  ggml_tensor* t = ggml_new_tensor_4d(ctx_, type, ne[0], ne[1], ne[2], ne[3]);
  ggml_set_name(t, name.c_str());
  return t;
}

ggml_tensor* WeightStore::owned(ggml_type type, std::vector<int64_t> ne, const std::string& name,
                                const std::string& key, const std::function<void(uint8_t*)>& fill) {
  return allocateOwned(newTensor(type, std::move(ne), name), key, fill);
}

ggml_tensor* WeightStore::allocateOwned(ggml_tensor* t, const std::string& key,
                                        const std::function<void(uint8_t*)>& fill) {
  const bool cached = cache_ != nullptr;
  // When the cache already holds this key, it supplies t's data itself: fill is skipped and
  // nothing is counted in ownedBytes_.
  if (cached && cache_->allocate(key, t)) return t;
  const size_t bytes = ggml_nbytes(t);
  // Each converted tensor gets its own CPU buffer, which the destructor frees.
  ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), bytes);
  // Running out of memory is reported under the badShape code.
  if (!buffer) throw ModelWeightsError(ModelWeightsErrorCode::badShape, QStringLiteral("Out of memory for weights"));
  ownedBuffers_.push_back(buffer);
  ggml_backend_tensor_alloc(buffer, t, ggml_backend_buffer_get_base(buffer));
  fill(static_cast<uint8_t*>(t->data));
  ownedBytes_ += bytes;
  // The freshly filled tensor is handed to the cache under the same key, so a later load can take
  // it from there.
  if (cached) cache_->add(key, t);
  return t;
}

ggml_tensor* WeightStore::inPlace(const TensorView& view, ggml_type type, std::vector<int64_t> ne) {
  const size_t element = ggml_type_size(type);
  // A view that is not aligned to its element size cannot be used in place; for F32 the address
  // must be a multiple of 4. Such a view is copied into an owned buffer and its source released.
  if (reinterpret_cast<uintptr_t>(view.data) % element != 0) {  // an unpadded header: copy instead
    ggml_tensor* t = owned(type, std::move(ne), view.name, conversionKey("aligned copy", {&view}),
                           [&](uint8_t* dst) { std::memcpy(dst, view.data, view.bytes); });
    view.release();
    return t;
  }
  ggml_tensor* t = newTensor(type, std::move(ne), view.name);
  // One buffer per mapped file, created lazily over the whole mapping and shared by every in-place
  // tensor from that file; the view is not released, since its bytes stay in use.
  auto& buffer = fileBuffers_[view.file.get()];
  if (!buffer)
    buffer = ggml_backend_cpu_buffer_from_ptr(const_cast<std::byte*>(view.file->data()), view.file->size());
  ggml_backend_tensor_alloc(buffer, t, const_cast<std::byte*>(view.data));
  return t;
}

ggml_tensor* WeightStore::matrix(const std::string& module, int64_t rows, int64_t columns, bool bf16AsF16) {
  // packable is true here, so 8-bit matrices may become packed int8, and float matrices may be
  // quantised when quantizeFloat_ is set.
  return matrixIn(module, rows, columns, bf16AsF16, true);
}

ggml_tensor* WeightStore::table(const std::string& module, int64_t rows, int64_t columns) {
  // packable is false, so the result keeps a plain ggml type whose rows can be read directly.
  return matrixIn(module, rows, columns, false, false);
}

ggml_tensor* WeightStore::stackedMatrix(const std::vector<std::string>& modules, const std::vector<int64_t>& rows,
                                       int64_t columns) {
  // Uses find(), not require(), so a refusal records nothing as missing and allocates nothing; the
  // caller then loads the parts one by one.
  if (!packedInt8Available() || modules.empty() || modules.size() != rows.size()) return nullptr;
  if (quantizeFloat_) {
    // When the float path declines (for example, because the parts are quantised), the affine path
    // is tried next.
    if (ggml_tensor* t = stackedFloat(modules, rows, columns)) return t;
  }
  std::vector<AffineMatrix> parts;
  int64_t total = 0;
  for (size_t i = 0; i < modules.size(); ++i) {
    const TensorView* w = find(modules[i] + ".weight");
    const TensorView* scales = find(modules[i] + ".scales");
    const TensorView* biases = find(modules[i] + ".biases");
    const auto spec = quantization_.forModule(prefix_ + modules[i]);
    // Every part must be 8-bit affine with a whole number of row groups; a single part failing
    // this makes the whole stack null.
    if (!w || !scales || !biases || !spec || ggmlTypeForAffineBits(spec->bits) != GGML_TYPE_Q8_0 ||
        rows[i] % int8::kGroupRows != 0)
      return nullptr;
    AffineMatrix m{w, scales, biases, *spec};
    validateAffine(m);
    // A part that qualifies but has the wrong size throws instead of returning null.
    if (m.rows() != rows[i] || m.columns() != columns)
      badShape(*w, QStringLiteral("expected %1 x %2 after unpacking %3 bits").arg(rows[i]).arg(columns).arg(spec->bits));
    parts.push_back(m);
    total += rows[i];
  }
  // One packed tensor holds the rows of every part, one after another, and is named after the
  // first part.
  ggml_tensor* t = newPackedInt8(ctx_, columns, total);
  ggml_set_name(t, parts.front().weight->name.c_str());
  std::string key = "stacked";
  // The key lists each part's own key in order, so a different set or order is a different cache
  // entry.
  for (const AffineMatrix& m : parts) key += " (" + affineKey("packed int8", m) + ")";
  allocateOwned(t, key, [&](uint8_t* dst) {
    for (const AffineMatrix& m : parts) {
      convertAffineIntoPackedInt8(m, dst);
      // Each part fills its row groups, then dst moves past them to where the next part's rows
      // begin.
      dst += size_t(m.rows() / int8::kGroupRows) * int8::groupBytes(columns);
    }
  });
  // Sources are released whether the data was converted or came from the cache.
  for (const AffineMatrix& m : parts)
    for (const TensorView* source : {m.weight, m.scales, m.biases}) source->release();
  // Counted even on a cache hit, because matrixBytes_ measures what products will read, not what
  // was converted.
  matrixBytes_ += ggml_nbytes(t);
  return t;
}

ggml_tensor* WeightStore::stackedFloat(const std::vector<std::string>& modules, const std::vector<int64_t>& rows,
                                      int64_t columns) {
  std::vector<const TensorView*> parts;
  int64_t total = 0;
  for (size_t i = 0; i < modules.size(); ++i) {
    const TensorView* w = find(modules[i] + ".weight");
    // A part that has ".scales" is quantised and belongs to stackedMatrix's affine path, so null
    // is returned for it.
    if (!w || find(modules[i] + ".scales") || !isFloat(w->dtype) || w->shape.size() != 2 ||
        rows[i] % int8::kGroupRows != 0 || columns % int8::kBlock != 0)
      return nullptr;
    if (w->dim(0) != rows[i] || w->dim(1) != columns) badShape(*w, QStringLiteral("expected [%1, %2]").arg(rows[i]).arg(columns));
    parts.push_back(w);
    total += rows[i];
  }
  ggml_tensor* t = newPackedInt8(ctx_, columns, total);
  ggml_set_name(t, parts.front()->name.c_str());
  std::string key = "stacked";
  for (const TensorView* w : parts) key += " (" + conversionKey("packed int8", {w}) + ")";
  allocateOwned(t, key, [&](uint8_t* dst) {
    for (const TensorView* w : parts) {
      quantizeRowsPackedInt8(w->dim(0), columns, [&](int64_t r, float* out) { floatRow(*w, r, out); }, dst);
      dst += size_t(w->dim(0) / int8::kGroupRows) * int8::groupBytes(columns);
    }
  });
  for (const TensorView* w : parts) w->release();
  matrixBytes_ += ggml_nbytes(t);
  return t;
}

ggml_tensor* WeightStore::matrixIn(const std::string& module, int64_t rows, int64_t columns, bool bf16AsF16,
                                   bool packable) {
  // The weight is required; scales decide whether the matrix is affine-quantised, and biases are
  // then required too.
  const TensorView* w = require(module + ".weight");
  if (!w) return nullptr;
  const TensorView* scales = find(module + ".scales");
  if (scales) {
    const TensorView* biases = require(module + ".biases");
    if (!biases) return nullptr;
    const auto spec = quantization_.forModule(prefix_ + module);
    if (!spec)
      badShape(*w, QStringLiteral("quantised, but the config gives no quantization for it"));
    AffineMatrix m{w, scales, biases, *spec};
    const ggml_type type = ggmlTypeForAffineBits(spec->bits);
    // ggmlTypeForAffineBits signals a width it cannot map by returning GGML_TYPE_COUNT.
    if (type == GGML_TYPE_COUNT)
      throw ModelWeightsError(ModelWeightsErrorCode::unsupportedQuantization,
                              QStringLiteral("Unsupported quantization width of %1 bits for \"%2\"")
                                  .arg(spec->bits)
                                  .arg(QString::fromStdString(prefix_ + module)));
    validateAffine(m);
    // A rows or columns of 0 skips that check.
    if ((rows && m.rows() != rows) || (columns && m.columns() != columns))
      badShape(*w, QStringLiteral("expected %1 x %2 after unpacking %3 bits").arg(rows).arg(columns).arg(spec->bits));
    ggml_tensor* t = nullptr;
    // Only 8-bit affine matrices that are packable, on a CPU with the int8 product, are packed;
    // everything else is repacked into the affine width's ggml block type.
    if (packable && type == GGML_TYPE_Q8_0 && packedInt8Available()) {
      t = newPackedInt8(ctx_, m.columns(), m.rows());
      ggml_set_name(t, w->name.c_str());
      allocateOwned(t, affineKey("packed int8", m), [&](uint8_t* dst) { convertAffineIntoPackedInt8(m, dst); });
    } else {
      t = owned(type, {m.columns(), m.rows()}, w->name, affineKey(ggml_type_name(type), m),
                [&](uint8_t* dst) { convertAffineInto(m, type, dst); });
    }
    for (const TensorView* source : {w, scales, biases}) source->release();
    matrixBytes_ += ggml_nbytes(t);
    return t;
  }
  // Every matrix that is not quantised must be a 2-D float matrix.
  if (!isFloat(w->dtype) || w->shape.size() != 2) badShape(*w, QStringLiteral("expected a 2-D float matrix"));
  if ((rows && w->dim(0) != rows) || (columns && w->dim(1) != columns))
    badShape(*w, QStringLiteral("expected [%1, %2]").arg(rows).arg(columns));
  ggml_tensor* t = nullptr;
  // Quantising takes precedence over bf16AsF16, and needs whole Q8_0 blocks per row, so a row
  // length that is not a multiple of the block size falls through to the branches below.
  if (packable && quantizeFloat_ && w->dim(1) % ggml_blck_size(GGML_TYPE_Q8_0) == 0) {
    t = quantizedFloat(*w);
  } else if (bf16AsF16 && w->dtype == DType::BF16) {
    t = owned(GGML_TYPE_F16, {w->dim(1), w->dim(0)}, w->name, conversionKey("f16", {w}),
              [&](uint8_t* dst) { copyAsF16(*w, dst); });
    w->release();
  } else {
    // The stored shape is reversed: a [4096, 1024] bf16 matrix becomes ggml ne {1024, 4096},
    // mapped in place.
    t = inPlace(*w, ggmlFloatType(w->dtype), {w->dim(1), w->dim(0)});
  }
  matrixBytes_ += ggml_nbytes(t);
  return t;
}

ggml_tensor* WeightStore::quantizedFloat(const TensorView& w) {
  const int64_t rows = w.dim(0), k = w.dim(1);
  // Reads each row as floats, whatever the stored float type.
  const RowSource source = [&](int64_t r, float* out) { floatRow(w, r, out); };
  ggml_tensor* t = nullptr;
  // Packed int8 where the CPU has the int8 product, otherwise plain Q8_0 blocks; either way the
  // source is released.
  if (packedInt8Available()) {
    t = newPackedInt8(ctx_, k, rows);
    ggml_set_name(t, w.name.c_str());
    allocateOwned(t, conversionKey("packed int8", {&w}), [&](uint8_t* dst) { quantizeRowsPackedInt8(rows, k, source, dst); });
  } else {
    t = owned(GGML_TYPE_Q8_0, {k, rows}, w.name, conversionKey("q8_0", {&w}),
              [&](uint8_t* dst) { quantizeRowsQ8_0(rows, k, source, dst); });
  }
  w.release();
  return t;
}

WeightStore::StackedLinear WeightStore::stackedF16Linear(const std::vector<std::string>& modules, int64_t rows,
                                                         int64_t columns) {
  std::vector<const TensorView*> weights, biases;
  for (const std::string& module : modules) {
    const TensorView* w = find(module + ".weight");
    const TensorView* b = find(module + ".bias");
    // Any part that is missing, quantised, not a 2-D bf16 or f16 matrix, or lacking a float bias
    // makes the whole result empty, with nothing taken.
    if (!w || !b || find(module + ".scales") || (w->dtype != DType::BF16 && w->dtype != DType::F16) ||
        w->shape.size() != 2 || !isFloat(b->dtype))
      return {};
    // Every part must have the same rows; the stacked result therefore has rows * parts outputs.
    if (w->dim(0) != rows || w->dim(1) != columns) badShape(*w, QStringLiteral("expected [%1, %2]").arg(rows).arg(columns));
    if (b->elements() != rows) badShape(*b, QStringLiteral("expected %1 elements").arg(rows));
    weights.push_back(w);
    biases.push_back(b);
  }
  if (weights.empty()) return {};
  // For example, three modules of 1024 rows give total = 3072.
  const int64_t total = rows * int64_t(weights.size());
  std::string weightKey = "stacked f16", biasKey = "stacked f32";
  for (size_t i = 0; i < weights.size(); ++i) {
    weightKey += " (" + conversionKey("f16", {weights[i]}) + ")";
    biasKey += " (" + conversionKey("f32", {biases[i]}) + ")";
  }
  StackedLinear stacked;
  stacked.weight = owned(GGML_TYPE_F16, {columns, total}, weights.front()->name, weightKey, [&](uint8_t* dst) {
    for (const TensorView* w : weights) {
      copyAsF16(*w, dst);
      // Each part is copied whole, so its rows follow the previous part's rows in module order.
      dst += size_t(w->elements()) * sizeof(ggml_fp16_t);
    }
  });
  stacked.bias = owned(GGML_TYPE_F32, {total}, biases.front()->name, biasKey, [&](uint8_t* dst) {
    auto* f = reinterpret_cast<float*>(dst);
    for (const TensorView* b : biases)
      for (int64_t i = 0; i < b->elements(); ++i) *f++ = floatAt(*b, i);
  });
  for (const TensorView* w : weights) w->release();
  for (const TensorView* b : biases) b->release();
  // Only the weight counts towards matrixBytes_; the bias is not a matrix.
  matrixBytes_ += ggml_nbytes(stacked.weight);
  return stacked;
}

ggml_tensor* WeightStore::vector(const std::string& name, int64_t n) {
  const TensorView* v = require(name);
  if (!v) return nullptr;
  if (!isFloat(v->dtype)) badShape(*v, QStringLiteral("expected a float vector"));
  if (n && v->elements() != n) badShape(*v, QStringLiteral("expected %1 elements").arg(n));
  // F32 vectors are used in place, and still fall back to a copy when unaligned; other float types
  // are widened into an owned F32 copy.
  if (v->dtype == DType::F32) return inPlace(*v, GGML_TYPE_F32, {v->elements()});
  ggml_tensor* t = owned(GGML_TYPE_F32, {v->elements()}, name, conversionKey("f32", {v}), [&](uint8_t* dst) {
    auto* f = reinterpret_cast<float*>(dst);
    for (int64_t i = 0; i < v->elements(); ++i) f[i] = floatAt(*v, i);
  });
  v->release();
  return t;
}

ggml_tensor* WeightStore::conv2dKernel(const std::string& module) {
  const TensorView* w = require(module + ".weight");
  if (!w) return nullptr;
  if (!isFloat(w->dtype) || w->shape.size() != 4) badShape(*w, QStringLiteral("expected [out, kH, kW, in] floats"));
  // The stored layout is [out, kH, kW, in] with in fastest, and ggml's ne becomes {kW, kH, in,
  // out}.
  const int64_t out = w->dim(0), kh = w->dim(1), kw = w->dim(2), in = w->dim(3);
  ggml_tensor* t = owned(GGML_TYPE_F16, {kw, kh, in, out}, w->name, conversionKey("f16 conv2d kW kH in out", {w}),
                         [&](uint8_t* dst) {
    auto* h = reinterpret_cast<ggml_fp16_t*>(dst);
    // MLX is channels-last; ggml wants kW fastest, then kH, then in channels.
    for (int64_t o = 0; o < out; ++o)
      for (int64_t y = 0; y < kh; ++y)
        for (int64_t x = 0; x < kw; ++x)
          for (int64_t c = 0; c < in; ++c)
            h[((o * in + c) * kh + y) * kw + x] = ggml_fp32_to_fp16(floatAt(*w, ((o * kh + y) * kw + x) * in + c));
  });
  w->release();
  return t;
}

ggml_tensor* WeightStore::channelsLastConv2dKernel(const std::string& module) {
  const TensorView* w = require(module + ".weight");
  if (!w) return nullptr;
  if (!isFloat(w->dtype) || w->shape.size() != 4) badShape(*w, QStringLiteral("expected [out, kH, kW, in] floats"));
  // No reordering happens: the bytes keep the stored order, and only the ne list is the stored
  // shape reversed.
  ggml_tensor* t = owned(GGML_TYPE_F16, {w->dim(3), w->dim(2), w->dim(1), w->dim(0)}, w->name,
                         conversionKey("f16 conv2d channels-last", {w}),
                         [&](uint8_t* dst) { copyAsF16(*w, dst); });
  w->release();
  return t;
}

}  // namespace parlwise::ml
