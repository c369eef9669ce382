#pragma once
// The tensors a load converts (quantised matrices repacked, bf16 widened, conv kernels
// reordered), kept in one file beside the checkpoint so that later loads map them in place
// instead of converting again. The file is used only when its checked header matches the
// checkpoint's files (names, sizes, times, a hash of each safetensors header) and this build's
// conversions and packed layouts; each tensor it holds must then match what the loader asks
// for in type, shape and size and lie inside the file. Anything else is converted anew, and
// save() replaces the file atomically. Failing to write it only costs the next load time.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ml/Safetensors.h"

namespace parlwise::ml {

class ConvertedTensorCache {
 public:
  // The file's name inside the checkpoint folder: no weights file, manifest or index names it.
  static constexpr const char* kFileName = "parlwise-converted-tensors.cache";

  // The cache beside the checkpoint files behind `sources` (the folder of the first file).
  static std::shared_ptr<ConvertedTensorCache> besideCheckpoint(const std::map<std::string, TensorView>& sources);

  ConvertedTensorCache(std::filesystem::path file, const std::map<std::string, TensorView>& sources);
  ~ConvertedTensorCache();
  ConvertedTensorCache(const ConvertedTensorCache&) = delete;
  ConvertedTensorCache& operator=(const ConvertedTensorCache&) = delete;

  // Allocates `t` over the file's copy of conversion `key` when it holds one of t's type and
  // shape; false leaves `t` alone.
  bool allocate(const std::string& key, ggml_tensor* t);
  // A tensor converted by the caller (its data stays alive until save()).
  void add(const std::string& key, const ggml_tensor* t);
  // Writes the file when a tensor was converted anew; false (logged) when it could not be.
  // Call once every store that uses this cache has loaded.
  bool save();

  const std::filesystem::path& path() const { return path_; }
  // Tensors the file offers (0 when it is missing or was not accepted).
  size_t heldTensors() const { return entries_.size(); }
  // Tensors served from the file so far.
  size_t mappedTensors() const { return mapped_; }

 private:
  struct Entry {
    ggml_type type;
    int64_t ne[4];
    size_t offset, bytes;
  };
  void readFile();
  bool write(const std::filesystem::path& dir, size_t headerBytes, const std::string& header, size_t total) const;

  std::filesystem::path path_;
  std::string identity_;  // layout and sources, as the header records them
  std::shared_ptr<const MappedFile> file_;
  ggml_backend_buffer_t buffer_ = nullptr;
  std::map<std::string, Entry> entries_;
  std::map<std::string, const ggml_tensor*> kept_;  // what the next file holds
  size_t mapped_ = 0;
  bool changed_ = false;
};

}  // namespace parlwise::ml
