#pragma once
// Memory-mapped safetensors checkpoints: one file, or every file of a folder (sharded with
// "model.safetensors.index.json" or not). Tensors are views into the mapping; nothing is
// copied. Every offset and shape is checked against the file size before use.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CodedError.h"

namespace parlwise::ml {

enum class SafetensorsErrorCode { unreadable, malformed, missingShard, noWeights };

class SafetensorsError : public CodedError<SafetensorsErrorCode> {
 public:
  SafetensorsError(Code code, QString description) : CodedError(code, std::move(description)) {}
};

enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U64, U32, U16, U8, Bool };

size_t dtypeSize(DType dtype);
const char* dtypeName(DType dtype);

class MappedFile;

struct TensorView {
  std::string name;
  DType dtype = DType::F32;
  std::vector<int64_t> shape;  // row-major, as stored
  const std::byte* data = nullptr;
  size_t bytes = 0;
  std::shared_ptr<const MappedFile> file;  // keeps the mapping alive

  int64_t elements() const;
  int64_t dim(size_t i) const { return i < shape.size() ? shape[i] : 1; }
  const std::filesystem::path& path() const;
  // The mapped pages of this tensor's data, after a conversion made them unneeded.
  void release() const;
};

// A read-only mapping of a whole file.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path);  // throws SafetensorsError
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::byte* data() const { return data_; }
  size_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }
  // Drops the resident pages wholly inside [begin, begin + bytes) once their contents were
  // copied elsewhere; a later read faults them in again from the file.
  void release(const std::byte* begin, size_t bytes) const;

 private:
  std::filesystem::path path_;
  const std::byte* data_ = nullptr;
  size_t size_ = 0;
};

// All tensors of one file, by name.
std::map<std::string, TensorView> readSafetensors(const std::filesystem::path& path);

// The weights files a checkpoint folder names, in name order: the shards of its
// "model.safetensors.index.json" (each must exist, else missingShard naming it; a name that
// is no plain relative path is malformed), else the ".safetensors" files of its download
// manifest, else "model.safetensors", else (a folder placed by hand) every ".safetensors"
// file in it. None at all: noWeights.
std::vector<std::filesystem::path> checkpointWeightFiles(const std::filesystem::path& folder);

// Every tensor of the checkpoint's weights files; a tensor name in two files keeps the
// later file's.
std::map<std::string, TensorView> readSafetensorsFolder(const std::filesystem::path& folder);

}  // namespace parlwise::ml
