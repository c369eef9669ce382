#pragma once
// A checkpoint's tensors as ggml weights. Float matrices are used in place over the file
// mapping; MLX-quantised matrices are repacked into ggml blocks; small vectors and conv
// kernels are copied into F32/F16 in the layout ggml wants. With a ConvertedTensorCache,
// converted tensors come from its file when it holds them and go into it otherwise. Names
// that are asked for but absent are collected, and throwIfMissing() fails the load naming
// all of them.
#include <ggml-backend.h>
#include <ggml.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QStringList>

#include "foundation/CodedError.h"
#include "ml/ConvertedTensorCache.h"
#include "ml/MlxQuant.h"
#include "ml/Safetensors.h"

namespace parlwise::ml {

enum class ModelWeightsErrorCode { missingTensors, badShape, unsupportedQuantization, badConfig };

class ModelWeightsError : public CodedError<ModelWeightsErrorCode> {
 public:
  ModelWeightsError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

// Which matrices are quantised, and how: the checkpoint's "quantization" record with its
// per-module overrides (a module path mapped to its own spec, or to none for "not quantised").
struct QuantizationConfig {
  std::optional<AffineSpec> defaults;
  std::map<std::string, std::optional<AffineSpec>> overrides;
  // The spec of the module at `path` ("model.layers.3.mlp.down_proj").
  std::optional<AffineSpec> forModule(const std::string& path) const;
};

class WeightStore {
 public:
  // Names asked for are looked up as `prefix` + name ("audio_tower.", "model."). `cache` must
  // outlive its save(); the store keeps it alive for the tensors it maps.
  WeightStore(std::map<std::string, TensorView> tensors, QuantizationConfig quantization, std::string prefix = {},
              std::shared_ptr<ConvertedTensorCache> cache = {});
  ~WeightStore();
  WeightStore(const WeightStore&) = delete;
  WeightStore& operator=(const WeightStore&) = delete;

  bool has(const std::string& name) const { return find(name) != nullptr; }
  const TensorView* find(const std::string& name) const;

  // "<module>.weight" of a linear or embedding: [in, out] in ggml order. Quantised when
  // "<module>.scales" exists; `rows`/`columns` (out/in) are checked when not 0. With
  // `bf16AsF16`, a bf16 matrix is copied into f16: ggml multiplies bf16 weights against
  // activations rounded to bf16, f16 weights against f16 ones (eight times finer); on AVX2
  // a product of many columns keeps them F32 for either (PanelMatmul.h).
  // An 8-bit matrix is packed for the int8 product when the CPU has it (Int8Matmul.h): use it
  // through ml::product / ml::embeddingRows only.
  ggml_tensor* matrix(const std::string& module, int64_t rows = 0, int64_t columns = 0, bool bf16AsF16 = false);
  // The same, but always in a ggml type, never quantised here: an embedding table whose rows
  // are read directly.
  ggml_tensor* table(const std::string& module, int64_t rows = 0, int64_t columns = 0);
  // Matrices that multiply the same input, stacked into one packed matrix (outputs in the
  // order given) when all are 8-bit (or float, quantised by quantizeFloatMatrices) with whole
  // groups of rows and the int8 product is there;
  // else null, and nothing is taken: load them one by one.
  ggml_tensor* stackedMatrix(const std::vector<std::string>& modules, const std::vector<int64_t>& rows, int64_t columns);
  // Bf16 or f16 matrices that multiply the same input, copied into one F16 matrix [columns,
  // sum of rows] (outputs in the order given), with their ".bias" vectors into one F32 vector:
  // one product instead of several. Both null, and nothing taken, when any part is stored
  // otherwise or lacks its bias: load them one by one.
  struct StackedLinear {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
  };
  StackedLinear stackedF16Linear(const std::vector<std::string>& modules, int64_t rows, int64_t columns);
  // A float vector (norm weight, bias) as F32 [n].
  ggml_tensor* vector(const std::string& name, int64_t n = 0);
  // "<module>.weight" stored channels-last [out, kH, kW, in] as F16 [kW, kH, in, out].
  ggml_tensor* conv2dKernel(const std::string& module);
  // The same kernel as F16 in its stored order: [in, kW, kH, out] in ggml's.
  ggml_tensor* channelsLastConv2dKernel(const std::string& module);

  // Float matrices handed out by matrix() and stackedMatrix() from now on are quantised to 8 bits
  // on ggml's Q8_0 grid (packed for the int8 product where it runs) instead of used as stored:
  // a product then reads half the bytes of bf16. A matrix whose rows are no whole number of
  // 32-value blocks stays as stored.
  void quantizeFloatMatrices(bool on) { quantizeFloat_ = on; }

  // Throws ModelWeightsError(missingTensors) naming every absent tensor asked for so far.
  void throwIfMissing() const;
  // Bytes of converted copies held in memory (not those mapped from the cache).
  size_t ownedBytes() const { return ownedBytes_; }
  // Bytes of every matrix handed out (what one pass over all linears reads).
  size_t matrixBytes() const { return matrixBytes_; }

 private:
  ggml_tensor* newTensor(ggml_type type, std::vector<int64_t> ne, const std::string& name);
  ggml_tensor* matrixIn(const std::string& module, int64_t rows, int64_t columns, bool bf16AsF16, bool packable);
  // `key` names the conversion for the cache (conversionKey() in the .cpp).
  ggml_tensor* allocateOwned(ggml_tensor* t, const std::string& key, const std::function<void(uint8_t*)>& fill);
  ggml_tensor* owned(ggml_type type, std::vector<int64_t> ne, const std::string& name, const std::string& key,
                     const std::function<void(uint8_t*)>& fill);
  ggml_tensor* quantizedFloat(const TensorView& w);
  ggml_tensor* stackedFloat(const std::vector<std::string>& modules, const std::vector<int64_t>& rows, int64_t columns);
  ggml_tensor* inPlace(const TensorView& view, ggml_type type, std::vector<int64_t> ne);
  const TensorView* require(const std::string& name);
  [[noreturn]] void badShape(const TensorView& t, const QString& why) const;

  std::map<std::string, TensorView> tensors_;
  QuantizationConfig quantization_;
  std::string prefix_;
  std::shared_ptr<ConvertedTensorCache> cache_;
  ggml_context* ctx_ = nullptr;
  std::map<const MappedFile*, ggml_backend_buffer_t> fileBuffers_;
  std::vector<ggml_backend_buffer_t> ownedBuffers_;
  std::vector<std::string> missing_;
  size_t ownedBytes_ = 0;
  size_t matrixBytes_ = 0;
  bool quantizeFloat_ = false;
};

}  // namespace parlwise::ml
