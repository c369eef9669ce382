// The matrix products: linear, matmul (transposes, broadcast batches), einsum of two
// operands, and scaled_dot_product_attention (softmax(q kᵀ / √E + mask) v).
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "platform/coreml/ops/OpHelpers.h"

namespace parlwise::coreml::ops {

namespace {

// ggml computes mul_mat(a, b) = b · aᵀ on the two innermost axes: a [.., N, K], b [.., M, K]
// give [.., M, N]; a's batch axes must divide b's, so a smaller b is repeated.
ggml_tensor* product(OpContext& c, ggml_tensor* a, ggml_tensor* b) {
  if (a->ne[0] != b->ne[0]) c.fail(CoreMLErrorCode::shapeMismatch, "inner dimensions differ");
  for (int d = 2; d < 4; ++d)
    if (std::max(a->ne[d], b->ne[d]) % std::min(a->ne[d], b->ne[d]))
      c.fail(CoreMLErrorCode::shapeMismatch, "batch dimensions do not broadcast");
  if (b->ne[2] < a->ne[2] || b->ne[3] < a->ne[3])
    b = ggml_repeat_4d(c.ctx(), b, b->ne[0], b->ne[1], std::max(a->ne[2], b->ne[2]), std::max(a->ne[3], b->ne[3]));
  return ggml_mul_mat(c.ctx(), a, b);
}

ggml_tensor* transposed(ggml_context* ctx, ggml_tensor* t) { return ggml_cont(ctx, ggml_transpose(ctx, t)); }

// Batch axes of both operands broadcast, then the [M, N] of the product.
mil::Shape productShape(OpContext& c, mil::Shape xs, mil::Shape ys, int64_t m, int64_t n) {
  xs.resize(xs.size() - 2);
  ys.resize(ys.size() - 2);
  mil::Shape out = broadcastShape(c, xs, ys);
  out.push_back(m);
  out.push_back(n);
  return out;
}

mil::Shape transposedShape(mil::Shape s) {
  std::swap(s[s.size() - 1], s[s.size() - 2]);
  return s;
}

// The two innermost axes of a constant swapped, kept in fp16 when it is fp16 (a product with
// fp16 values then loses nothing).
ggml_tensor* transposedConstant(OpContext& c, const mil::HostTensor& y, const mil::Shape& shape) {
  const int64_t k = shape[shape.size() - 2], n = shape.back(), batches = mil::elementCount(shape) / std::max<int64_t>(1, k * n);
  const std::vector<float> f = y.toFloats();
  std::vector<float> t(f.size());
  for (int64_t b = 0; b < batches; ++b)
    for (int64_t i = 0; i < k; ++i)
      for (int64_t j = 0; j < n; ++j) t[size_t((b * n + j) * k + i)] = f[size_t((b * k + i) * n + j)];
  const bool half = y.dtype == mil::DataType::Float16 && c.type("x").dtype == mil::DataType::Float16;
  return c.derivedTensor(mil::HostTensor::fromFloats(half ? mil::DataType::Float16 : mil::DataType::Float32, transposedShape(shape), t),
                         half);
}

// a's batch axes divide b's (a repeats over b's batches without a copy).
bool batchesDivide(const ggml_tensor* a, const ggml_tensor* b) { return b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0; }

// The untiled source of a key or value `tile`d over the heads only (ggml [E, S, H, 1] repeated
// from [E, S, Hkv, 1]), or null.
ggml_tensor* headTiledSource(const ggml_tensor* t) {
  if (t->op != GGML_OP_REPEAT || t->ne[3] != 1) return nullptr;
  ggml_tensor* s = t->src[0];
  if (s->type != GGML_TYPE_F32 || s->ne[0] != t->ne[0] || s->ne[1] != t->ne[1] || s->ne[3] != 1 || t->ne[2] % s->ne[2]) return nullptr;
  return s;
}

// Attention over keys and values tiled over the heads, read as they lie: tiling gives query
// head h the key/value head h % Hkv, so the query heads are regrouped [E, L, H/Hkv, Hkv] and
// flash attention's broadcast (each key/value head serving its run of query heads) does the
// rest. Null when the operands are not so tiled.
ggml_tensor* attentionOverTiledHeads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale) {
  ggml_tensor* ks = headTiledSource(k);
  ggml_tensor* vs = headTiledSource(v);
  if (!ks || !vs || ks->ne[2] != vs->ne[2] || q->ne[3] != 1 || q->ne[2] != k->ne[2] || (mask && (mask->ne[2] != 1 || mask->ne[3] != 1)))
    return nullptr;
  const int64_t kv = ks->ne[2], groups = q->ne[2] / kv;
  auto heads = [&](ggml_tensor* s) { return ggml_view_4d(ctx, s, s->ne[0], s->ne[1], 1, kv, s->nb[1], s->nb[2], s->nb[2], 0); };
  ggml_tensor* grouped = ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, q), q->ne[0], q->ne[1], kv, groups), 0, 1, 3, 2);
  ggml_tensor* out = ggml_flash_attn_ext(ctx, grouped, heads(ks), heads(vs), mask, scale, 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  // [Ev, groups, L, Hkv] back to [Ev, L, H] with head = group * Hkv + key/value head.
  return ggml_cont(ctx, ggml_permute(ctx, out, 0, 3, 1, 2));
}

float maskValue(float m) { return m != 0 ? 0.0f : -std::numeric_limits<float>::infinity(); }

}  // namespace

void registerAttention(exec::OpRegistry& r) {
  r.add({"linear", [](OpContext& c) {
           const mil::Shape& xs = c.shape("x");
           const mil::Shape& ws = c.shape("weight");
           if (ws.size() != 2 || xs.empty() || xs.back() != ws[1])
             c.fail(CoreMLErrorCode::shapeMismatch, "weight " + mil::shapeText(ws) + " does not fit x " + mil::shapeText(xs));
           // fp16 values times fp16 weights: the weights stay fp16 (half the memory traffic, exact).
           const bool half = c.type("x").dtype == mil::DataType::Float16;
           ggml_tensor* w = half ? c.halfTensor("weight") : dense(c, "weight");
           ggml_tensor* y = ggml_mul_mat(c.ctx(), w, dense(c, "x"));
           if (c.has("bias")) y = ggml_add(c.ctx(), y, dense(c, "bias"));
           mil::Shape out = xs;
           out.back() = ws[0];
           c.setOutput(0, y, out);
         }, false, false, true});
  r.add({"matmul", [](OpContext& c) {
           mil::Shape xs = c.shape("x"), ys = c.shape("y");
           const bool vectorX = xs.size() == 1, vectorY = ys.size() == 1;
           if (vectorX) xs.insert(xs.begin(), 1);
           if (vectorY) ys.push_back(1);
           const bool tx = c.boolean("transpose_x", false) && !vectorX, ty = c.boolean("transpose_y", false) && !vectorY;
           ggml_tensor* x = reshapeTo(c, c.tensor("x"), xs);
           ggml_tensor* y = nullptr;
           if (!ty && c.isConstant("y") && exec::fitsGgml(ys)) {
             // A constant y is laid out [.., N, K] once, at load, instead of on every run.
             y = reshapeTo(c, transposedConstant(c, c.constant("y"), ys), transposedShape(ys));
           } else if (ty && c.isConstant("y") && c.type("x").dtype == mil::DataType::Float16) {
             // Already [.., N, K]: an fp16 constant is read where it lies (an output head over a tied embedding).
             y = reshapeTo(c, c.halfTensor("y"), ys);
           } else {
             y = reshapeTo(c, c.tensor("y"), ys);
             if (!ty && !tx && batchesDivide(y, x)) {
               // y [.., K, N] as it lies: out_prod sums over K with y's rows, so a y computed per run
               // (attention weights times a cache of values) is never transposed into a copy.
               mil::Shape out = productShape(c, xs, ys, x->ne[1], y->ne[0]);
               ggml_tensor* z = ggml_out_prod(c.ctx(), y, ggml_transpose(c.ctx(), x));
               if (vectorY) out.pop_back();
               if (vectorX) out.erase(out.end() - (vectorY ? 1 : 2));
               return c.setOutput(0, reshapeTo(c, z, out), out);
             }
             if (!ty) y = transposed(c.ctx(), y);  // now [.., N, K]
           }
           if (tx) x = transposed(c.ctx(), x);  // now [.., M, K]
           const int64_t m = x->ne[1], n = y->ne[1];
           mil::Shape out = productShape(c, xs, ys, m, n);
           ggml_tensor* z = product(c, y, x);
           if (vectorY) out.pop_back();
           if (vectorX) out.erase(out.end() - (vectorY ? 1 : 2));
           c.setOutput(0, reshapeTo(c, z, out), out);
         }, false, false, true});
  r.add({"einsum", [](OpContext& c) {
           const std::string eq = c.string("equation", "");
           const size_t comma = eq.find(','), arrow = eq.find("->");
           if (comma == std::string::npos || arrow == std::string::npos || c.count("values") != 2 || eq.find('.') != std::string::npos)
             c.fail(CoreMLErrorCode::unsupportedOperation, "einsum '" + eq + "' (two operands without ellipsis are supported)");
           const std::string a = eq.substr(0, comma), b = eq.substr(comma + 1, arrow - comma - 1), o = eq.substr(arrow + 2);
           const mil::Shape& as = c.shape("values", 0);
           const mil::Shape& bs = c.shape("values", 1);
           if (a.size() != as.size() || b.size() != bs.size()) c.fail(CoreMLErrorCode::shapeMismatch, "equation does not fit the operands");
           std::map<char, int64_t> size;
           for (size_t i = 0; i < a.size(); ++i) size[a[i]] = as[i];
           for (size_t i = 0; i < b.size(); ++i) {
             if (size.count(b[i]) && size[b[i]] != bs[i]) c.fail(CoreMLErrorCode::shapeMismatch, "index sizes differ");
             size[b[i]] = bs[i];
           }
           mil::Shape out;
           for (char ch : o) {
             if (!size.count(ch)) c.fail(CoreMLErrorCode::shapeMismatch, "output index not in the operands");
             out.push_back(size[ch]);
           }
           std::string all = o;
           for (const auto& [ch, _] : size)
             if (o.find(ch) == std::string::npos) all += ch;
           std::vector<int64_t> dims;
           for (char ch : all) dims.push_back(size[ch]);
           const auto aStr = rowStrides(as), bStr = rowStrides(bs);
           std::vector<int64_t> aStep(all.size(), 0), bStep(all.size(), 0);
           for (size_t i = 0; i < all.size(); ++i) {
             for (size_t j = 0; j < a.size(); ++j) if (a[j] == all[i]) aStep[i] += aStr[j];
             for (size_t j = 0; j < b.size(); ++j) if (b[j] == all[i]) bStep[i] += bStr[j];
           }
           const size_t outRank = o.size();
           c.setOutput(0, kernelNode(c, {dense(c, "values", 0), dense(c, "values", 1)}, {as, bs}, out,
                                     [dims, aStep, bStep, outRank](const KernelArgs& k) {
                                       const int64_t outCount = mil::elementCount(k.outShape);
                                       int64_t sumCount = 1;
                                       for (size_t i = outRank; i < dims.size(); ++i) sumCount *= dims[i];
                                       for (int64_t e = 0; e < outCount; ++e) {
                                         int64_t ao = 0, bo = 0, rest = e;
                                         for (size_t i = outRank; i-- > 0;) {
                                           const int64_t coord = rest % dims[i];
                                           rest /= dims[i];
                                           ao += coord * aStep[i];
                                           bo += coord * bStep[i];
                                         }
                                         double acc = 0;
                                         for (int64_t s = 0; s < sumCount; ++s) {
                                           int64_t as2 = ao, bs2 = bo, left = s;
                                           for (size_t i = dims.size(); i-- > outRank;) {
                                             const int64_t coord = left % dims[i];
                                             left /= dims[i];
                                             as2 += coord * aStep[i];
                                             bs2 += coord * bStep[i];
                                           }
                                           acc += double(k.in[0][as2]) * double(k.in[1][bs2]);
                                         }
                                         k.out[e] = float(acc);
                                       }
                                     }), out);
         }});
  r.add({"scaled_dot_product_attention", [](OpContext& c) {
           const mil::Shape& qs = c.shape("query");
           const mil::Shape& ks = c.shape("key");
           const mil::Shape& vs = c.shape("value");
           const size_t rank = qs.size();
           if (rank < 3 || rank > 4 || ks.size() != rank || vs.size() != rank || qs.back() != ks.back() || ks[rank - 2] != vs[rank - 2])
             c.fail(CoreMLErrorCode::shapeMismatch, "query, key and value shapes do not fit");
           ggml_context* ctx = c.ctx();
           // As [B, H, L, E]; heads of q a multiple of key/value heads.
           auto four = [](mil::Shape s) {
             if (s.size() == 3) s.insert(s.begin(), 1);
             return s;
           };
           const mil::Shape q4 = four(qs), k4 = four(ks), v4 = four(vs);
           if (q4[0] != k4[0] || k4[0] != v4[0] || q4[1] % k4[1] || k4[1] != v4[1])
             c.fail(CoreMLErrorCode::shapeMismatch, "batch or head counts of query, key and value do not fit");
           const int64_t L = q4[2], S = k4[2];
           ggml_tensor* mask = nullptr;
           if (c.has("attn_mask")) {
             const mil::Shape& ms = c.shape("attn_mask");
             mask = dense(c, "attn_mask");
             if (c.type("attn_mask").dtype == mil::DataType::Bool)
               mask = kernelNode(c, {mask}, {ms}, ms, [](const KernelArgs& k) {
                 for (int64_t i = 0; i < mil::elementCount(k.outShape); ++i) k.out[i] = maskValue(k.in[0][i]);
               });
             // ggml's mask is [.., L, S] in fp16 (exact for 0, -inf and whole numbers), broadcasting
             // over the heads and batches it divides.
             mil::Shape m4 = four(ms.size() < 2 ? mil::Shape{1, 1, 1, ms.empty() ? 1 : ms[0]} : ms);
             while (m4.size() < 4) m4.insert(m4.begin(), 1);
             const mil::Shape target = {m4[0], m4[1], L, S};
             if (q4[0] % m4[0] || q4[1] % m4[1]) c.fail(CoreMLErrorCode::shapeMismatch, "the mask does not broadcast over the scores");
             mask = ggml_cast(ctx, broadcastNode(c, mask, ms, target), GGML_TYPE_F16);
           }
           ggml_tensor* q = reshapeTo(c, c.tensor("query"), q4);
           ggml_tensor* k = reshapeTo(c, c.tensor("key"), k4);
           ggml_tensor* v = reshapeTo(c, c.tensor("value"), v4);
           const float scale = 1.0f / std::sqrt(float(qs.back()));
           // The tiles' sources are read here, later than the tiles would be: not from memory an update may overwrite in between.
           auto untouched = [&](const char* param) {
             const mil::Operation* tile = c.producer(param);
             return tile && tile->type == "tile" && !c.contextOf(*tile).inUpdatableMemory("x");
           };
           ggml_tensor* out = untouched("key") && untouched("value") ? attentionOverTiledHeads(ctx, q, k, v, mask, scale) : nullptr;
           if (!out) {
             out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
             ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
             out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [Ev, H, L, B] -> [Ev, L, H, B]
           }
           mil::Shape shape = qs;
           shape.back() = vs.back();
           c.setOutput(0, reshapeTo(c, out, shape), shape);
         }});
}

}  // namespace parlwise::coreml::ops
