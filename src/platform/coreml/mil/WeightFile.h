#pragma once
// Reader of a compiled model's blob file (weights/weight.bin): a 64-byte header, then per
// blob a 64-byte record (sentinel, data type, byte size, data offset) and its data.
#include <QFile>
#include <map>
#include <memory>
#include <string>

#include "platform/coreml/mil/Program.h"

namespace parlwise::coreml::mil {

class WeightFile {
 public:
  // Maps the file; throws CoreMLError(io) when it cannot be opened.
  explicit WeightFile(const std::string& path);
  // Over bytes already in memory (tests, fuzzing).
  WeightFile(const uint8_t* data, size_t size, std::string label);
  ~WeightFile();
  WeightFile(const WeightFile&) = delete;
  WeightFile& operator=(const WeightFile&) = delete;

  // The blob whose record starts at `offset`, as a tensor of the declared type viewing the
  // mapped bytes in place (valid while the file lives). Throws CoreMLError(corruptWeights)
  // naming the blob when the record or data is not sound.
  HostTensor read(uint64_t offset, const TensorType& declared, const std::string& valueName) const;

  static constexpr uint32_t kSentinel = 0xDEADBEEF;

 private:
  const uint8_t* locate(uint64_t offset, const TensorType& declared, const std::string& valueName) const;

  std::unique_ptr<QFile> file_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::string label_;
};

// The blob files of one compiled model folder, opened on first use. Blob paths are
// "@model_path/<relative path>" and must stay inside the folder.
class WeightStore {
 public:
  explicit WeightStore(std::string folder) : folder_(std::move(folder)) {}
  const WeightFile& file(const std::string& blobPath) const;
  // Registers an already open file under its blob path (tests, fuzzing).
  void add(const std::string& blobPath, std::unique_ptr<WeightFile> file) { files_[blobPath] = std::move(file); }

 private:
  std::string folder_;
  mutable std::map<std::string, std::unique_ptr<WeightFile>> files_;
};

}  // namespace parlwise::coreml::mil
