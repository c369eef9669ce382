/*
 * Loads the model's embedding data from a directory of flat Float16 files. The two token tables
 * stay memory-mapped, while the projection and norm tables are copied into vectors through a
 * temporary mapping. Each file's byte size must equal what the config implies before any of it is
 * used. A lookup checks the token, multiplies each Half of that token's row by a per-table scale,
 * and writes the row into a buffer the caller supplies.
 */
#include "gemma4/Gemma4EmbeddingStore.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace parlwise::gemma4 {
namespace {

// Separator placed between the table name and the byte counts in sizeMismatch messages.
const QString kEmDash = QStringLiteral(" \u2014 ");

// The file descriptor closes on every path out.
struct Descriptor {
  // Owns the raw descriptor so that every throw in MappedFile::open closes it. A successful mmap
  // keeps its own reference to the file, so the close does not undo the mapping.
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Must run straight after the failing system call, before anything else can change errno.
QString systemReason() { return QString::fromLocal8Bit(std::strerror(errno)); }

std::vector<Half> readWhole(const QString& path, const QString& table, int64_t expectedBytes) {
  const MappedFile mapped = MappedFile::open(path, table, expectedBytes);
  // Copies expectedBytes / 2 halves out of the mapping. The mapping is released when `mapped` goes
  // out of scope on return.
  return std::vector<Half>(mapped.halves(), mapped.halves() + expectedBytes / 2);
}

}  // namespace

Gemma4EmbeddingStoreError Gemma4EmbeddingStoreError::fileUnreadable(const QString& path, const QString& table, const QString& reason) {
  return {Gemma4EmbeddingStoreErrorCode::fileUnreadable,
          "Gemma4EmbeddingStore: cannot read " + table + " (" + QFileInfo(path).fileName() + "): " + reason};
}
Gemma4EmbeddingStoreError Gemma4EmbeddingStoreError::sizeMismatch(const QString& table, int64_t expected, int64_t actual) {
  return {Gemma4EmbeddingStoreErrorCode::sizeMismatch,
          QStringLiteral("Gemma4EmbeddingStore: %1 size mismatch%2expected %3 bytes, got %4").arg(table, kEmDash).arg(expected).arg(actual)};
}
Gemma4EmbeddingStoreError Gemma4EmbeddingStoreError::tokenIDOutOfRange(int32_t token) {
  return {Gemma4EmbeddingStoreErrorCode::tokenIDOutOfRange, QStringLiteral("Gemma4EmbeddingStore: token ID %1 is out of vocab range").arg(token)};
}

// Leaves the source with null data, so its destructor unmaps nothing.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Swapping hands this object's previous mapping to `other`, which releases it when destroyed.
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

MappedFile::~MappedFile() {
  // A default-constructed or moved-from object has null data and skips munmap.
  if (data_) ::munmap(data_, size_t(size_));
}

MappedFile MappedFile::open(const QString& path, const QString& table, int64_t expectedBytes) {
  // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
  const Descriptor file{::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw Gemma4EmbeddingStoreError::fileUnreadable(path, table, systemReason());
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) throw Gemma4EmbeddingStoreError::fileUnreadable(path, table, systemReason());
  // Any non-regular file is rejected. errno is set to EISDIR so that systemReason has a reason to
  // report.
  if (!S_ISREG(info.st_mode)) {
    errno = EISDIR;
    throw Gemma4EmbeddingStoreError::fileUnreadable(path, table, systemReason());
  }
  // An exact check, so a file one byte short or long fails. This keeps every later row address
  // inside the mapping. For example, 10 rows of 4 halves must be exactly 80 bytes.
  if (int64_t(info.st_size) != expectedBytes) throw Gemma4EmbeddingStoreError::sizeMismatch(table, expectedBytes, int64_t(info.st_size));
  // The object is filled only after mmap succeeds, so a failed mapping leaves nothing to unmap.
  MappedFile mapped;
  void* data = ::mmap(nullptr, size_t(expectedBytes), PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (data == MAP_FAILED) throw Gemma4EmbeddingStoreError::fileUnreadable(path, table, systemReason());
  mapped.data_ = data;
  mapped.size_ = expectedBytes;
  return mapped;
}

Gemma4EmbeddingStore::Gemma4EmbeddingStore(const QString& embeddingsDir, const Gemma4Config& config) : config_(config) {
  // Expected sizes follow from the config: V × H and V × perLayerWidth halves for the token
  // tables, perLayerWidth × H for the projection, and perLayerInputDim for the norm, each at 2
  // bytes.
  const int64_t v = config.vocabSize, h = config.hiddenSize, lp = config.perLayerWidth();
  const QString dir = embeddingsDir + "/";
  embedTokensData_ = MappedFile::open(dir + "embed_tokens.bin", QStringLiteral("embed_tokens"), v * h * 2);
  embedPerLayerData_ = MappedFile::open(dir + "embed_tokens_per_layer.bin", QStringLiteral("embed_tokens_per_layer"), v * lp * 2);
  projectionWeights_ = readWhole(dir + "per_layer_model_projection.bin", QStringLiteral("per_layer_model_projection"), lp * h * 2);
  projectionNormWeights_ =
      readWhole(dir + "per_layer_projection_norm.bin", QStringLiteral("per_layer_projection_norm"), config.perLayerInputDim * 2);
}

void Gemma4EmbeddingStore::lookup(const MappedFile& table, int64_t rowLength, float scale, int32_t token, Half* dst) const {
  // The bound is vocabSize, which is also the row count the size check enforced, so the row read
  // stays inside the mapping.
  if (token < 0 || token >= config_.vocabSize) throw Gemma4EmbeddingStoreError::tokenIDOutOfRange(token);
  // The scale is rounded to Half once. Each product is then formed from two Halves, so both the
  // scale and the table value carry half-precision rounding.
  const Half s = floatToHalf(scale);
  const Half* row = table.halves() + int64_t(token) * rowLength;
  for (int64_t i = 0; i < rowLength; ++i) dst[i] = halfProduct(row[i], s);
}

void Gemma4EmbeddingStore::lookupEmbedding(int32_t token, Half* dst) const {
  lookup(embedTokensData_, config_.hiddenSize, config_.embedScale, token, dst);
}

void Gemma4EmbeddingStore::lookupPerLayerEmbedding(int32_t token, Half* dst) const {
  lookup(embedPerLayerData_, config_.perLayerWidth(), config_.pleEmbedScale, token, dst);
}

}  // namespace parlwise::gemma4
