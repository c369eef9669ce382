#pragma once
// The two large embedding tables, memory-mapped read-only, and the two small projection
// tables read whole; lookups copy one scaled row into the caller's buffer.
#include <QString>

#include <cstdint>
#include <vector>

#include "foundation/CodedError.h"
#include "gemma4/Gemma4Config.h"
#include "gemma4/Half.h"

namespace parlwise::gemma4 {

enum class Gemma4EmbeddingStoreErrorCode { fileUnreadable, sizeMismatch, tokenIDOutOfRange };

class Gemma4EmbeddingStoreError : public CodedError<Gemma4EmbeddingStoreErrorCode> {
 public:
  static Gemma4EmbeddingStoreError fileUnreadable(const QString& path, const QString& table, const QString& reason);
  static Gemma4EmbeddingStoreError sizeMismatch(const QString& table, int64_t expected, int64_t actual);
  static Gemma4EmbeddingStoreError tokenIDOutOfRange(int32_t token);

 private:
  using CodedError::CodedError;
};

// A read-only mapping of a whole file, released with the object.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  // Maps the file; throws fileUnreadable, or sizeMismatch unless it holds exactly `expectedBytes`.
  static MappedFile open(const QString& path, const QString& table, int64_t expectedBytes);
  const Half* halves() const { return static_cast<const Half*>(data_); }
  int64_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  int64_t size_ = 0;
};

class Gemma4EmbeddingStore {
 public:
  // Throws Gemma4EmbeddingStoreError; whatever was opened before a failure is released.
  Gemma4EmbeddingStore(const QString& embeddingsDir, const Gemma4Config& config);

  const Gemma4Config& config() const { return config_; }
  // Writes H (resp. L × P) scaled values; throws tokenIDOutOfRange leaving `dst` untouched.
  void lookupEmbedding(int32_t token, Half* dst) const;
  void lookupPerLayerEmbedding(int32_t token, Half* dst) const;

  const std::vector<Half>& projectionWeights() const { return projectionWeights_; }
  const std::vector<Half>& projectionNormWeights() const { return projectionNormWeights_; }

 private:
  void lookup(const MappedFile& table, int64_t rowLength, float scale, int32_t token, Half* dst) const;

  Gemma4Config config_;
  MappedFile embedTokensData_;
  MappedFile embedPerLayerData_;
  std::vector<Half> projectionWeights_;
  std::vector<Half> projectionNormWeights_;
};

}  // namespace parlwise::gemma4
