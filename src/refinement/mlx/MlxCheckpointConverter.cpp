/*
 * Turns an MLX safetensors checkpoint folder into one GGUF file beside it, and reuses that file
 * while the folder's files are unchanged. ensureGguf reads config.json, picks the architecture and
 * compares a hash of the folder with the key stored in the existing GGUF. On a mismatch, convert
 * loads the tensors, checks the text config, asks the architecture for a tensor plan and resolves
 * each planned tensor against the checkpoint. It then writes the metadata and tensor descriptors
 * and streams each tensor's bytes from tensorBytes through a PartialFile. Data is written in the
 * same order the tensors were added to the GGUF context, so the header's offsets match.
 */
#include "refinement/mlx/MlxCheckpointConverter.h"

#include <ggml.h>
#include <gguf.h>
#include <unistd.h>

#include <QCryptographicHash>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "ml/CheckpointChecks.h"
#include "ml/MlxQuant.h"
#include "ml/Safetensors.h"
#include "refinement/mlx/MlxArchitectures.h"
#include "refinement/mlx/MlxTokenizerMetadata.h"

namespace parlwise::refinement::mlx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Bumped whenever the conversion itself changes, so earlier files convert again.
constexpr int kConverterVersion = 1;
// Metadata key holding sourceKey's hash; storedSourceKey reads it back to decide whether the file
// is still current.
constexpr const char* kSourceKeyName = "parlwise.mlx.source_key";
// An interrupted write leaves only this temporary name behind, never a truncated file under the
// final name.
constexpr const char* kPartialSuffix = ".partial";

[[noreturn]] void fail(MlxConversionErrorCode code, const QString& why) { throw MlxConversionError(code, why); }

QString str(const std::string& s) { return QString::fromStdString(s); }

json readConfig(const fs::path& configJson) {
  std::ifstream in(configJson, std::ios::binary);
  if (!in) fail(MlxConversionErrorCode::invalidConfig, QStringLiteral("The model has no readable config.json."));
  try {
    json config = json::parse(in);
    // A top-level array or scalar is turned into a json exception so the catch below reports it
    // like unparsable text.
    if (!config.is_object()) throw json::type_error::create(302, "not an object", nullptr);
    return config;
  } catch (const json::exception&) {
    fail(MlxConversionErrorCode::invalidConfig, QStringLiteral("The model's config.json is not valid JSON."));
  }
}

const Architecture& architectureFor(const json& config) {
  const std::string type = config.value("model_type", std::string());
  // An absent "model_type" yields the empty default and is reported as an invalid config rather
  // than an unsupported architecture.
  if (type.empty()) fail(MlxConversionErrorCode::invalidConfig, QStringLiteral("The model's config.json names no model type."));
  const Architecture* a = findArchitecture(type);
  if (!a) fail(MlxConversionErrorCode::unsupportedArchitecture,
               QStringLiteral("The model architecture \"%1\" is not supported.").arg(str(type)));
  return *a;
}

// Names, sizes and modification times of the checkpoint's files: any change converts again.
std::string sourceKey(const fs::path& dir) {
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Skips the converted GGUF, its ".partial" file and hidden files, so writing the output never
    // changes the key it is compared with.
    if (!e.is_regular_file() || name.starts_with(kConvertedGgufName) || name.starts_with(".")) continue;
    const auto mtime = e.last_write_time().time_since_epoch().count();
    // NUL separators keep entries distinct: name "a1" with size 2 cannot collide with name "a"
    // with size 12.
    entries.push_back(name + '\0' + std::to_string(e.file_size()) + '\0' + std::to_string(mtime));
  }
  std::sort(entries.begin(), entries.end());
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // The converter version is hashed first, so raising it changes every key and forces
  // reconversion.
  hash.addData(QByteArray::number(kConverterVersion));
  // Adding size() + 1 bytes includes each string's terminating NUL, so consecutive entries cannot
  // run together in the hash.
  for (const auto& e : entries) hash.addData(QByteArray(e.data(), qsizetype(e.size() + 1)));
  return hash.result().toHex().toStdString();
}

struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
struct GgmlFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

std::string storedSourceKey(const fs::path& gguf) {
  if (!fs::exists(gguf)) return {};
  // no_alloc is true, so only the header and metadata are read, not the tensor data.
  GgufPtr ctx(gguf_init_from_file(gguf.c_str(), gguf_init_params{true, nullptr}));
  if (!ctx) return {};
  const int64_t k = gguf_find_key(ctx.get(), kSourceKeyName);
  // An absent or non-string key yields an empty string, as do a missing or unreadable file; that
  // never equals the hex digest from sourceKey, so conversion runs.
  return k < 0 || gguf_get_kv_type(ctx.get(), k) != GGUF_TYPE_STRING ? std::string() : gguf_get_val_str(ctx.get(), k);
}

// The group size and width a quantised module was written with: its own entry in the
// config's quantisation block, else the block's defaults.
ml::AffineSpec quantSpec(const json& config, const std::string& module) {
  const json* q = nullptr;
  // The first of the two keys that holds an object is used.
  for (const char* key : {"quantization", "quantization_config"})
    if (config.contains(key) && config[key].is_object()) {
      q = &config[key];
      break;
    }
  if (!q) fail(MlxConversionErrorCode::invalidConfig,
               QStringLiteral("The weights are quantised but config.json has no quantization block."));
  // A per-module object replaces the whole block: for a block {"bits": 4, "group_size": 32} with
  // an entry {"bits": 8}, the module gets 8 bits and group size 64, since the entry has no
  // group_size.
  const json& entry = q->contains(module) && (*q)[module].is_object() ? (*q)[module] : *q;
  if (entry.value("mode", std::string("affine")) != "affine")
    fail(MlxConversionErrorCode::invalidTensor, QStringLiteral("Only affine quantisation is supported."));
  // Absent keys default to 4 bits and groups of 64.
  return {entry.value("bits", 4), entry.value("group_size", 64)};
}

// One GGUF tensor resolved against the checkpoint: its type, shape and how to make its bytes.
struct ResolvedTensor {
  // Points into the plan vector, which must outlive the resolved tensors.
  const PlannedTensor* plan = nullptr;
  ggml_type type = GGML_TYPE_F32;
  int64_t ne0 = 0, ne1 = 1;  // columns, rows
  // These three point into the checkpoint's tensor map; a non-null scales marks an MLX-quantised
  // matrix.
  const ml::TensorView* weight = nullptr;
  const ml::TensorView* scales = nullptr;
  const ml::TensorView* biases = nullptr;
  ml::AffineSpec spec;
  // Greater than one only for stacked parts, where it counts the pieces.
  int64_t ne2 = 1;
  // Rows beyond this up to ne1 are copies of row 0.
  int64_t sourceRows = 0;  // before padding
  std::vector<ResolvedTensor> pieces;  // joined sources
};

const ml::TensorView* find(const std::map<std::string, ml::TensorView>& tensors, const std::string& name) {
  const auto it = tensors.find(name);
  return it == tensors.end() ? nullptr : &it->second;
}

bool isFloat(ml::DType d) { return d == ml::DType::F32 || d == ml::DType::F16 || d == ml::DType::BF16; }

ggml_type floatType(ml::DType d) {
  return d == ml::DType::BF16 ? GGML_TYPE_BF16 : d == ml::DType::F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

[[noreturn]] void badTensor(const std::string& name, const QString& why) {
  fail(MlxConversionErrorCode::invalidTensor, QStringLiteral("The weight \"%1\" %2").arg(str(name), why));
}

// Where the language model's "model." and "lm_head" live: vision-language checkpoints keep it
// under a prefix of their own.
struct TextModelNames {
  std::string model = "model.", head;
  // Sources starting with "model." take the text model's prefix and all others take the head
  // prefix: with {"language_model.model.", "language_model."}, "model.norm" becomes
  // "language_model.model.norm" and "lm_head" becomes "language_model.lm_head".
  std::string operator()(const std::string& source) const {
    if (source.starts_with("model.")) return model + source.substr(6);
    return head + source;
  }
};

TextModelNames textModelNames(const std::map<std::string, ml::TensorView>& tensors) {
  // The first layout whose embed_tokens weight exists wins, so the order of this list matters.
  for (const TextModelNames& n : {TextModelNames{"model.", ""}, TextModelNames{"language_model.model.", "language_model."},
                                  TextModelNames{"model.language_model.", ""},
                                  TextModelNames{"language_model.", "language_model."}})
    if (tensors.contains(n.model + "embed_tokens.weight")) return n;
  // With no match the plain "model." layout is used, and the lookups that follow then report
  // missing weights.
  return {};
}

// The checks every row or column reordering needs before its bytes move.
void checkOrders(const ResolvedTensor& r) {
  const PlannedTensor& p = *r.plan;
  // A norm reorders the elements of its vector; matrices and conv kernels reorder rows.
  const int64_t rows = p.kind == PlannedTensor::Kind::norm ? r.ne0 : r.ne1;
  if (!p.rowOrder.empty() && int64_t(p.rowOrder.size()) != rows)
    badTensor(r.weight->name, QStringLiteral("has %1 rows where the config implies %2.").arg(rows).arg(p.rowOrder.size()));
  // For float types ggml's block size is 1, so any block width passes; for quantised types a
  // column block must cover whole packed blocks.
  if (p.columnBlock &&
      (p.columnBlock * int64_t(p.columnBlockOrder.size()) != r.ne0 || p.columnBlock % ggml_blck_size(r.type) != 0))
    badTensor(r.weight->name, QStringLiteral("has %1 columns, which do not split into %2 heads of %3.")
                                  .arg(r.ne0).arg(p.columnBlockOrder.size()).arg(p.columnBlock));
}

// One source module of a planned tensor: its weight's type and shape; false when absent.
bool resolveSource(ResolvedTensor& r, const std::string& module, const std::map<std::string, ml::TensorView>& tensors,
                   const json& config) {
  const PlannedTensor& p = *r.plan;
  // Bare sources name the tensor itself; others are modules whose tensor carries a ".weight"
  // suffix.
  r.weight = find(tensors, p.bare ? module : module + ".weight");
  if (!r.weight) return false;
  if (p.kind == PlannedTensor::Kind::norm) {
    if (!isFloat(r.weight->dtype) || r.weight->shape.size() != 1) badTensor(r.weight->name, QStringLiteral("must be a float vector."));
    r.ne0 = r.weight->dim(0);
  } else if (p.kind == PlannedTensor::Kind::conv) {
    // MLX's kernel layout [channels, width, 1]; the original layout [channels, 1, width] is
    // refused, since its checkpoints also store their norms unshifted.
    if (!isFloat(r.weight->dtype) || r.weight->shape.size() != 3 || r.weight->dim(2) != 1)
      badTensor(r.weight->name, QStringLiteral("must be a float kernel [channels, width, 1] as MLX stores it."));
    // Width becomes ne0 and channels ne1, so each channel is written as one row of width values.
    r.ne0 = r.weight->dim(1);
    r.ne1 = r.weight->dim(0);
  } else if ((r.scales = find(tensors, module + ".scales"))) {
    r.biases = find(tensors, module + ".biases");
    if (!r.biases) fail(MlxConversionErrorCode::missingTensor,
                        QStringLiteral("The checkpoint lacks the weight \"%1.biases\".").arg(str(module)));
    // Clipping works on float values, so a clamped tensor cannot be quantised.
    if (p.clamp) badTensor(r.weight->name, QStringLiteral("must be a float matrix."));
    r.spec = quantSpec(config, module);
    const ml::AffineMatrix m{r.weight, r.scales, r.biases, r.spec};
    try {
      // Library errors are rethrown as conversion errors, keeping the library's own description.
      ml::validateAffine(m);
    } catch (const ml::SafetensorsError& e) {
      fail(MlxConversionErrorCode::invalidTensor, e.description());
    }
    r.type = ml::ggmlTypeForAffineBits(r.spec.bits);
    r.ne0 = m.columns();
    r.ne1 = m.rows();
  } else {
    if (!isFloat(r.weight->dtype) || r.weight->shape.size() != 2) badTensor(r.weight->name, QStringLiteral("must be a float matrix."));
    // Clamping forces F32 because sourceMatrixBytes writes clipped values as 4-byte floats.
    r.type = p.clamp ? GGML_TYPE_F32 : floatType(r.weight->dtype);
    // Safetensors shape is [rows, columns], while ggml's ne0 is the fastest-varying (column) axis.
    r.ne0 = r.weight->dim(1);
    r.ne1 = r.weight->dim(0);
  }
  return true;
}

[[noreturn]] void missing(const std::string& weightName) {
  fail(MlxConversionErrorCode::missingTensor, QStringLiteral("The checkpoint lacks the weight \"%1\".").arg(str(weightName)));
}

// The parts of a joined tensor, each one matrix of the same type: stacked ones of one shape,
// side-by-side ones of one row count.
void resolveParts(ResolvedTensor& r, const TextModelNames& names, const std::map<std::string, ml::TensorView>& tensors,
                  const json& config) {
  const PlannedTensor& p = *r.plan;
  const bool stacked = p.source.empty();
  // Side-by-side widths accumulate from zero, while stacked parts keep a single piece's width.
  r.ne0 = 0;
  for (const auto& part : p.parts) {
    ResolvedTensor piece;
    piece.plan = &p;
    if (!resolveSource(piece, names(part), tensors, config)) missing(names(part) + ".weight");
    // The first piece is compared with itself, so it always passes.
    const ResolvedTensor& first = r.pieces.empty() ? piece : r.pieces.front();
    // Side-by-side parts need only equal row counts and type: 1000×512 and 1000×256 give a
    // 1000×768 tensor; stacked parts must also match in width.
    if (piece.type != first.type || piece.ne1 != first.ne1 || (stacked && piece.ne0 != first.ne0))
      badTensor(piece.weight->name, QStringLiteral("does not match the shape or type of \"%1\".").arg(str(first.weight->name)));
    r.type = piece.type;
    r.ne0 = stacked ? piece.ne0 : r.ne0 + piece.ne0;
    r.ne1 = piece.ne1;
    r.pieces.push_back(piece);
  }
  // Borrowing the first piece's weight gives the later checks and error messages a tensor name.
  r.weight = r.pieces.front().weight;
  // Three stacked 64-row, 128-column pieces give ne0 128, ne1 64 and ne2 3.
  if (stacked) r.ne2 = int64_t(r.pieces.size());
}

std::vector<ResolvedTensor> resolve(const std::vector<PlannedTensor>& plan,
                                    const std::map<std::string, ml::TensorView>& tensors, const json& config) {
  const TextModelNames names = textModelNames(tensors);
  std::vector<ResolvedTensor> out;
  for (const auto& p : plan) {
    ResolvedTensor r;
    r.plan = &p;
    // Generated tensors skip every checkpoint check below and become one row of generated.size()
    // F32 values.
    if (!p.generated.empty()) {
      r.ne0 = int64_t(p.generated.size());
      out.push_back(r);
      continue;
    }
    const std::string module = names(p.source);
    // Parts are used when the source is empty (stacked) or when the named source is absent (side
    // by side).
    if (p.source.empty() || !resolveSource(r, module, tensors, config)) {
      if (!p.parts.empty()) {
        resolveParts(r, names, tensors, config);
      } else {
        // Absent optional tensors are dropped, so the output can hold fewer tensors than the plan.
        if (p.optional) continue;
        missing(p.bare ? module : module + ".weight");
      }
    }
    // Each head needs an even number of rows to split into halves: 4096 rows over 32 heads gives
    // 128 rows per head, in halves of 64.
    if (p.permuteHeads && (r.ne1 % (2 * p.permuteHeads)) != 0)
      badTensor(r.weight->name, QStringLiteral("has %1 rows, which do not split into %2 heads.").arg(r.ne1).arg(p.permuteHeads));
    checkOrders(r);
    // Recorded before padding, so the reordering steps touch only rows that really exist.
    r.sourceRows = r.ne1;
    if (p.padRows) {
      // Padding can only add rows; a table larger than padRows is rejected.
      if (r.ne1 > p.padRows)
        badTensor(r.weight->name, QStringLiteral("has %1 rows where the config implies at most %2.").arg(r.ne1).arg(p.padRows));
      r.ne1 = p.padRows;
    }
    out.push_back(r);
  }
  return out;
}

// Row `i` of the result takes source row permutedRow(i): within each head, the two halves of
// the rotary pairs interleave.
int64_t permutedRow(int64_t i, int64_t rows, int heads) {
  const int64_t head = rows / heads, half = head / 2;
  const int64_t h = i / head, j = (i % head) / 2, k = i % 2;
  // For 8 rows and 1 head (half = 4), rows 0..7 take source rows 0, 4, 1, 5, 2, 6, 3, 7,
  // interleaving the two halves.
  return h * head + k * half + j;
}

// One source matrix in its GGUF type: MLX groups re-packed, floats as stored or clipped.
std::vector<uint8_t> sourceMatrixBytes(const ResolvedTensor& r) {
  // Quantised modules are repacked by convertAffine into the type chosen from their bit width.
  if (r.scales) return ml::convertAffine(ml::AffineMatrix{r.weight, r.scales, r.biases, r.spec}, r.type);
  const auto* data = reinterpret_cast<const uint8_t*>(r.weight->data);
  // Unclamped floats are copied byte for byte, matching the type floatType picked from their
  // dtype.
  if (!r.plan->clamp) return std::vector<uint8_t>(data, data + r.weight->bytes);
  const int64_t n = r.ne0 * r.ne1;
  std::vector<uint8_t> bytes(size_t(n) * sizeof(float));
  for (int64_t i = 0; i < n; ++i) {
    // Each element is read as a float whatever its stored dtype, then clipped and stored as F32.
    const float v = std::clamp(ml::floatAt(*r.weight, i), -r.plan->clamp, r.plan->clamp);
    std::memcpy(bytes.data() + size_t(i) * sizeof(float), &v, sizeof v);
  }
  return bytes;
}

// Stacked parts follow each other; side-by-side ones interleave row by row.
std::vector<uint8_t> joinedBytes(const ResolvedTensor& r) {
  std::vector<std::vector<uint8_t>> parts;
  for (const auto& piece : r.pieces) parts.push_back(sourceMatrixBytes(piece));
  std::vector<uint8_t> bytes;
  // Stacked pieces are whole matrices one after another, since ne2 is ggml's slowest axis.
  if (r.ne2 > 1) {
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
  }
  for (int64_t row = 0; row < r.ne1; ++row)
    for (size_t k = 0; k < parts.size(); ++k) {
      // Each output row joins piece 0's row, then piece 1's, each sized by its own width; for F16
      // widths of 512 and 256 that is 1024 bytes, then 512.
      const size_t rowBytes = ggml_row_size(r.type, r.pieces[k].ne0);
      const auto begin = parts[k].begin() + ptrdiff_t(size_t(row) * rowBytes);
      bytes.insert(bytes.end(), begin, begin + ptrdiff_t(rowBytes));
    }
  return bytes;
}

std::vector<uint8_t> tensorBytes(const ResolvedTensor& r) {
  const PlannedTensor& p = *r.plan;
  std::vector<uint8_t> bytes;
  if (!p.generated.empty()) {
    // Generated values are written verbatim as F32.
    bytes.resize(p.generated.size() * sizeof(float));
    std::memcpy(bytes.data(), p.generated.data(), bytes.size());
    return bytes;
  }
  if (p.kind != PlannedTensor::Kind::matrix) {  // F32 rows of ne0 values; a vector reorders its elements
    const bool vector = p.kind == PlannedTensor::Kind::norm;
    // A norm is a single row of ne0 values; a conv kernel has one row of width values per channel.
    const int64_t rows = vector ? 1 : r.ne1, columns = r.ne0;
    bytes.resize(size_t(rows * columns) * sizeof(float));
    for (int64_t row = 0; row < rows; ++row)
      for (int64_t col = 0; col < columns; ++col) {
        const int64_t at = vector ? col : row * columns + col;
        // For a vector rowOrder picks an element; for a kernel it picks a whole channel row.
        const int64_t from = p.rowOrder.empty() ? at
                             : vector           ? p.rowOrder[size_t(col)]
                                                : p.rowOrder[size_t(row)] * columns + col;
        // The shift is applied before negatedExp, giving -exp(stored + shift).
        float v = ml::floatAt(*r.weight, from) + p.shift;
        if (p.negatedExp) v = -std::exp(v);
        std::memcpy(bytes.data() + size_t(at) * sizeof(float), &v, sizeof v);
      }
    return bytes;
  }
  // At this point the buffer holds exactly sourceRows rows, since padding is appended only at the
  // end.
  bytes = r.pieces.empty() ? sourceMatrixBytes(r) : joinedBytes(r);
  const size_t rowBytes = ggml_row_size(r.type, r.ne0);
  // Only the first sourceRows rows move, so padding rows, added later as copies, need no
  // reordering.
  auto reorderRows = [&](auto sourceRow) {
    std::vector<uint8_t> moved(bytes.size());
    for (int64_t i = 0; i < r.sourceRows; ++i)
      std::memcpy(moved.data() + size_t(i) * rowBytes, bytes.data() + size_t(sourceRow(i)) * rowBytes, rowBytes);
    bytes.swap(moved);
  };
  if (p.permuteHeads) reorderRows([&](int64_t i) { return permutedRow(i, r.sourceRows, p.permuteHeads); });
  // Applied after the head permutation: output row i takes permuted row rowOrder[i].
  if (!p.rowOrder.empty()) reorderRows([&](int64_t i) { return p.rowOrder[size_t(i)]; });
  if (p.columnBlock) {  // whole quantisation blocks move, so packed rows can be reordered as they are
    const size_t blockBytes = ggml_row_size(r.type, p.columnBlock);
    std::vector<uint8_t> moved(bytes.size());
    // Within each row, block j takes source block columnBlockOrder[j]; the row order is left
    // unchanged.
    for (int64_t i = 0; i < r.sourceRows; ++i)
      for (size_t j = 0; j < p.columnBlockOrder.size(); ++j)
        std::memcpy(moved.data() + size_t(i) * rowBytes + j * blockBytes,
                    bytes.data() + size_t(i) * rowBytes + size_t(p.columnBlockOrder[j]) * blockBytes, blockBytes);
    bytes.swap(moved);
  }
  // Padding copies the already reordered row 0: a 100-row table padded to 128 gains 28 copies.
  for (int64_t i = r.sourceRows; i < r.ne1; ++i) bytes.insert(bytes.end(), bytes.begin(), bytes.begin() + ptrdiff_t(rowBytes));
  return bytes;
}

// A file written under a temporary name, every write checked, synced and renamed into place
// only when complete; anything else removes it.
class PartialFile {
 public:
  // If opening fails the constructor throws, so no partial file exists to clean up.
  explicit PartialFile(fs::path target) : target_(std::move(target)), partial_(target_.string() + kPartialSuffix) {
    file_ = std::fopen(partial_.c_str(), "wb");
    if (!file_) failWrite();
  }
  // Runs on every exception during conversion, so a failed write leaves no partial file behind.
  ~PartialFile() {
    if (file_) std::fclose(file_);
    if (!committed_) {
      std::error_code ignored;
      fs::remove(partial_, ignored);
    }
  }
  void write(const void* data, size_t n) {
    // Zero-length writes are skipped, which covers tensors that need no alignment padding.
    if (n && std::fwrite(data, 1, n, file_) != n) failWrite();
  }
  void commit() {
    // Flushing, then syncing, puts the data on disk before the rename makes it visible under the
    // final name.
    if (std::fflush(file_) != 0 || ::fsync(fileno(file_)) != 0) failWrite();
    const int closed = std::fclose(file_);
    // Cleared before the result is checked so the destructor never closes the stream a second
    // time.
    file_ = nullptr;
    if (closed != 0) failWrite();
    std::error_code ec;
    fs::rename(partial_, target_, ec);
    if (ec) {
      // errno is set from the rename's error so failWrite reports its reason.
      errno = ec.value();
      failWrite();
    }
    committed_ = true;
  }

 private:
  [[noreturn]] void failWrite() {
    // errno is captured first because building the message could overwrite it.
    const int err = errno;
    fail(MlxConversionErrorCode::writeFailed, QStringLiteral("The converted model could not be written to %1: %2")
                                                  .arg(str(target_.string()), QString::fromLocal8Bit(std::strerror(err))));
  }
  fs::path target_, partial_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
};

// The numbers every architecture divides by or loops over, against the tensors present,
// before the tensor plan is made from them; a key that is absent is named by the plan.
void checkTextConfig(const json& text, const std::map<std::string, ml::TensorView>& tensors) {
  const ml::ConfigChecks checks;
  auto given = [&](const char* key, int64_t& value) {
    // Absent keys are left for the plan to report; only keys that are present are read and checked
    // here.
    if (!text.contains(key)) return false;
    checks.readInteger(&text, key, value);
    return true;
  };
  int64_t hidden = 0, heads = 0, kvHeads = 0, headDim = 0, layers = 0, vocab = 0;
  const bool hasHidden = given("hidden_size", hidden), hasHeads = given("num_attention_heads", heads);
  if (hasHidden) checks.positive("hidden_size", hidden);
  // An explicit head_dim (1 to 4096) replaces the rule that the heads divide hidden_size.
  if (given("head_dim", headDim)) checks.positive("head_dim", headDim, 4096);
  else if (hasHeads && hasHidden) checks.divides("num_attention_heads", heads, "hidden_size", hidden);
  if (hasHeads) checks.positive("num_attention_heads", heads, 4096);
  if (given("num_key_value_heads", kvHeads) && hasHeads)
    checks.divides("num_key_value_heads", kvHeads, "num_attention_heads", heads);
  if (given("num_hidden_layers", layers)) {
    checks.inRange("num_hidden_layers", layers, 1, ml::kMaxCheckpointLayers);
    // The stated layer count is checked against the layer tensors found under the text model's
    // prefix.
    checks.layerCount("num_hidden_layers", layers, tensors, textModelNames(tensors).model + "layers.");
  }
  if (given("vocab_size", vocab)) checks.positive("vocab_size", vocab);
}

void convert(const fs::path& dir, const json& config, const Architecture& arch, const std::string& key) {
  std::map<std::string, ml::TensorView> tensors;
  try {
    tensors = ml::readSafetensorsFolder(dir);
  } catch (const ml::SafetensorsError& e) {
    // Malformed files become invalid-tensor errors; every other reading error is reported as
    // missing tensors.
    fail(e.code() == ml::SafetensorsErrorCode::malformed ? MlxConversionErrorCode::invalidTensor
                                                         : MlxConversionErrorCode::missingTensor,
         e.description());
  }
  const json& text = textConfig(config);
  try {
    checkTextConfig(text, tensors);
  } catch (const ml::ModelWeightsError& e) {
    fail(MlxConversionErrorCode::invalidConfig, e.description());
  }
  // The plan comes from the text config, while quantisation lookups in resolve use the full
  // config.
  const auto plan = arch.tensors(text);
  const auto resolved = resolve(plan, tensors, config);

  GgufPtr gguf(gguf_init_empty());
  gguf_set_val_str(gguf.get(), "general.architecture", arch.ggufName.c_str());
  gguf_set_val_str(gguf.get(), "general.name", dir.filename().c_str());
  arch.writeHyperparameters(gguf.get(), text);
  // Relies on the plan putting the embedding first; vocab_size is required here through configInt.
  const int64_t vocabRows = resolved.front().ne1;  // the embedding comes first
  if (vocabRows != configInt(text, "vocab_size"))
    badTensor("model.embed_tokens.weight", QStringLiteral("has %1 rows, the config's vocab_size is %2.")
                                               .arg(vocabRows).arg(configInt(text, "vocab_size")));
  // Tokenizer metadata is sized to the embedding's row count.
  writeTokenizerMetadata(gguf.get(), dir, config, vocabRows);
  // Stored so that the next ensureGguf finds this file current.
  gguf_set_val_str(gguf.get(), kSourceKeyName, key.c_str());

  std::unique_ptr<ggml_context, GgmlFree> meta(
      ggml_init(ggml_init_params{(resolved.size() + 1) * ggml_tensor_overhead(), nullptr, true}));
  for (const auto& r : resolved) {
    ggml_tensor* t = r.ne2 > 1 ? ggml_new_tensor_3d(meta.get(), r.type, r.ne0, r.ne1, r.ne2)
                     : r.ne1 > 1 || r.plan->kind == PlannedTensor::Kind::matrix
                         ? ggml_new_tensor_2d(meta.get(), r.type, r.ne0, r.ne1)
                         : ggml_new_tensor_1d(meta.get(), r.type, r.ne0);
    ggml_set_name(t, r.plan->name.c_str());
    gguf_add_tensor(gguf.get(), t);
  }

  PartialFile out(dir / kConvertedGgufName);
  // The header carries the metadata and each tensor's offset, computed from its type and shape.
  std::vector<uint8_t> header(gguf_get_meta_size(gguf.get()));
  gguf_get_meta_data(gguf.get(), header.data());
  out.write(header.data(), header.size());
  const size_t alignment = gguf_get_alignment(gguf.get());
  // Each tensor's bytes are followed by zeros up to the alignment, matching the offsets in the
  // header.
  static const std::vector<uint8_t> zeros(64, 0);
  for (const auto& r : resolved) {
    // The size must equal what the header computed from type and shape, or every later offset
    // would shift.
    const auto bytes = tensorBytes(r);
    out.write(bytes.data(), bytes.size());
    out.write(zeros.data(), GGML_PAD(bytes.size(), alignment) - bytes.size());
  }
  // Only here does the file appear under its final name.
  out.commit();
}

}  // namespace

// Throws the same errors as a conversion for an unreadable config or an unsupported model type.
std::string architectureOf(const fs::path& configJson) { return architectureFor(readConfig(configJson)).ggufName; }

bool hasCurrentGguf(const fs::path& checkpointDir) {
  std::error_code ec;
  if (!fs::is_directory(checkpointDir, ec)) return false;
  // Never converts; a missing GGUF yields an empty key, which never matches.
  return storedSourceKey(checkpointDir / kConvertedGgufName) == sourceKey(checkpointDir);
}

fs::path ensureGguf(const fs::path& checkpointDir) {
  // The config and architecture are checked before the key, so an unsupported checkpoint fails
  // even when a matching GGUF exists.
  const json config = readConfig(checkpointDir / "config.json");
  const Architecture& arch = architectureFor(config);
  const fs::path gguf = checkpointDir / kConvertedGgufName;
  const std::string key = sourceKey(checkpointDir);
  // An up-to-date file is returned untouched.
  if (storedSourceKey(gguf) == key) return gguf;
  convert(checkpointDir, config, arch, key);
  return gguf;
}

}  // namespace parlwise::refinement::mlx
