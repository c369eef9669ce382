/*
 * Parses safetensors checkpoints through a read-only memory mapping, without copying tensor data.
 * MappedFile owns one file's mapping. readSafetensors reads the 8-byte header length and the JSON
 * header, checks each entry's dtype, shape and offsets against the file, and returns TensorViews
 * that point into the mapping and share ownership of it. checkpointWeightFiles decides which files
 * make up a checkpoint folder. readSafetensorsFolder merges their views into one map. Once a
 * tensor's contents have been converted, its pages can be dropped from memory with
 * TensorView::release.
 */
#include "ml/Safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "foundation/DownloadManifest.h"

namespace parlwise::ml {

namespace {

// Upper bound on the declared header length, checked together with the file size, so a corrupt
// length never makes the parser read an unbounded span of the mapping.
constexpr uint64_t kMaxHeaderBytes = 100'000'000;

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Always throws with the malformed code. The message names the file, and names the tensor too when
// `tensor` is non-empty.
[[noreturn]] void malformed(const std::filesystem::path& path, const std::string& tensor, const QString& why) {
  QString text = QStringLiteral("Malformed safetensors file %1").arg(qpath(path));
  if (!tensor.empty()) text += QStringLiteral(", tensor \"%1\"").arg(QString::fromStdString(tensor));
  throw SafetensorsError(SafetensorsErrorCode::malformed, text + QStringLiteral(": ") + why);
}

// Maps the dtype strings of the header, spelt exactly as listed, to DType. An unknown string
// returns false and leaves `out` untouched.
bool parseDType(const std::string& s, DType& out) {
  static const std::map<std::string, DType> names = {
      {"F64", DType::F64}, {"F32", DType::F32}, {"F16", DType::F16}, {"BF16", DType::BF16},
      {"I64", DType::I64}, {"I32", DType::I32}, {"I16", DType::I16}, {"I8", DType::I8},
      {"U64", DType::U64}, {"U32", DType::U32}, {"U16", DType::U16}, {"U8", DType::U8},
      {"BOOL", DType::Bool}};
  auto it = names.find(s);
  if (it == names.end()) return false;
  out = it->second;
  return true;
}

}  // namespace

// Bytes per element. readSafetensors checks each tensor's byte count against this. The return
// after the switch is reached only for a value outside the enum.
size_t dtypeSize(DType d) {
  switch (d) {
    case DType::F64: case DType::I64: case DType::U64: return 8;
    case DType::F32: case DType::I32: case DType::U32: return 4;
    case DType::F16: case DType::BF16: case DType::I16: case DType::U16: return 2;
    case DType::I8: case DType::U8: case DType::Bool: return 1;
  }
  return 1;
}

const char* dtypeName(DType d) {
  switch (d) {
    case DType::F64: return "F64";
    case DType::F32: return "F32";
    case DType::F16: return "F16";
    case DType::BF16: return "BF16";
    case DType::I64: return "I64";
    case DType::I32: return "I32";
    case DType::I16: return "I16";
    case DType::I8: return "I8";
    case DType::U64: return "U64";
    case DType::U32: return "U32";
    case DType::U16: return "U16";
    case DType::U8: return "U8";
    case DType::Bool: return "BOOL";
  }
  return "?";
}

// Product of the shape. An empty shape gives 1 and any zero dimension gives 0. For views built by
// readSafetensors the product was already checked for overflow.
int64_t TensorView::elements() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

const std::filesystem::path& TensorView::path() const { return file->path(); }

// A default-constructed view has no file, so this does nothing for it.
void TensorView::release() const {
  if (file) file->release(data, bytes);
}

// Maps the whole file private and read-only, then closes the descriptor, because a mapping stays
// valid without it. Every failure throws unreadable and closes the descriptor first. An empty file
// is not mapped: data_ stays null and size_ 0, and readSafetensors then rejects it as too short.
MappedFile::MappedFile(const std::filesystem::path& path) : path_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw SafetensorsError(SafetensorsErrorCode::unreadable,
                           QStringLiteral("Cannot open %1: %2").arg(qpath(path), QString::fromLocal8Bit(strerror(errno))));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw SafetensorsError(SafetensorsErrorCode::unreadable, QStringLiteral("Cannot stat %1").arg(qpath(path)));
  }
  size_ = size_t(st.st_size);
  if (size_ > 0) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      ::close(fd);
      throw SafetensorsError(SafetensorsErrorCode::unreadable, QStringLiteral("Cannot map %1").arg(qpath(path)));
    }
    data_ = static_cast<const std::byte*>(p);
  }
  ::close(fd);
}

// The page size is read once. Ranges not wholly inside the mapping are ignored. Example with
// 4096-byte pages: begin 0x1100 and 0x3000 bytes give first 0x2000 and last 0x4000, so two pages
// are dropped and the partial pages at both edges stay.
void MappedFile::release(const std::byte* begin, size_t bytes) const {
  static const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  if (!data_ || begin < data_ || begin + bytes > data_ + size_) return;
  // Only whole pages: a neighbour sharing the edge pages may be used in place.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(begin) + bytes) & ~(page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Runs when the last TensorView's shared_ptr to this file goes away, so views never outlive the
// mapping.
MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

std::map<std::string, TensorView> readSafetensors(const std::filesystem::path& path) {
  auto file = std::make_shared<const MappedFile>(path);
  const size_t size = file->size();
  // The size is at least 8 from here on, so `size - 8` below cannot wrap.
  if (size < 8) malformed(path, {}, QStringLiteral("shorter than its 8-byte header length"));
  uint64_t headerLen = 0;
  std::memcpy(&headerLen, file->data(), 8);  // little-endian on every platform we build for
  if (headerLen > kMaxHeaderBytes || headerLen > size - 8)
    malformed(path, {}, QStringLiteral("header of %1 bytes does not fit a file of %2 bytes").arg(headerLen).arg(size));
  const char* headerStart = reinterpret_cast<const char*>(file->data() + 8);
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(headerStart, headerStart + headerLen);
  } catch (const nlohmann::json::exception& e) {
    malformed(path, {}, QStringLiteral("header is not JSON (%1)").arg(QString::fromUtf8(e.what())));
  }
  if (!header.is_object()) malformed(path, {}, QStringLiteral("header is not a JSON object"));

  // Data offsets in the header count from this point, just past the header.
  const std::byte* buffer = file->data() + 8 + headerLen;
  const uint64_t bufferBytes = size - 8 - headerLen;
  std::map<std::string, TensorView> out;
  for (const auto& [name, entry] : header.items()) {
    // The optional metadata entry is the only non-tensor key and is skipped.
    if (name == "__metadata__") continue;
    if (!entry.is_object()) malformed(path, name, QStringLiteral("entry is not an object"));
    TensorView t;
    t.name = name;
    t.file = file;
    const auto dtype = entry.find("dtype");
    if (dtype == entry.end() || !dtype->is_string() || !parseDType(dtype->get<std::string>(), t.dtype))
      malformed(path, name, QStringLiteral("unknown or missing dtype"));
    const auto shape = entry.find("shape");
    if (shape == entry.end() || !shape->is_array()) malformed(path, name, QStringLiteral("missing shape"));
    uint64_t elements = 1;
    for (const auto& d : *shape) {
      if (!d.is_number_unsigned()) malformed(path, name, QStringLiteral("shape holds a non-count"));
      const uint64_t v = d.get<uint64_t>();
      // The product is kept at most max/16, so multiplying it by a dtype size of up to 8 below
      // cannot overflow. Zero dimensions skip the test, which also avoids dividing by zero.
      if (v != 0 && elements > std::numeric_limits<uint64_t>::max() / 16 / v)
        malformed(path, name, QStringLiteral("shape overflows"));
      elements *= v;
      t.shape.push_back(int64_t(v));
    }
    const auto offsets = entry.find("data_offsets");
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 || !(*offsets)[0].is_number_unsigned() ||
        !(*offsets)[1].is_number_unsigned())
      malformed(path, name, QStringLiteral("missing data offsets"));
    const uint64_t begin = (*offsets)[0].get<uint64_t>();
    const uint64_t end = (*offsets)[1].get<uint64_t>();
    // Offsets must form a forward range inside the data section.
    if (begin > end || end > bufferBytes)
      malformed(path, name,
                QStringLiteral("data [%1, %2) lies outside the %3 data bytes of the file (truncated?)")
                    .arg(begin).arg(end).arg(bufferBytes));
    // The range must match the shape exactly. Example: F16 with shape [3, 4] needs 12 * 2 = 24
    // bytes.
    if (end - begin != elements * dtypeSize(t.dtype))
      malformed(path, name, QStringLiteral("%1 data bytes for %2 elements of %3")
                                .arg(end - begin).arg(elements).arg(QString::fromLatin1(dtypeName(t.dtype))));
    t.data = buffer + begin;
    t.bytes = size_t(end - begin);
    out.emplace(name, std::move(t));
  }
  return out;
}

std::vector<std::filesystem::path> checkpointWeightFiles(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto index = folder / "model.safetensors.index.json";
  const QString qfolder = qpath(folder);
  std::vector<std::filesystem::path> files;
  // An error while checking for the index counts as the index being absent.
  if (std::filesystem::exists(index, ec)) {
    std::ifstream in(index);
    // Parsing without exceptions yields a discarded value on bad JSON. That value fails is_object,
    // so bad JSON is reported as malformed like a missing weight_map.
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object() || !j.contains("weight_map") || !j["weight_map"].is_object())
      throw SafetensorsError(SafetensorsErrorCode::malformed,
                             QStringLiteral("%1 holds no \"weight_map\" object").arg(qpath(index)));
    // Many tensors name the same shard; the set keeps each shard once.
    std::set<std::string> shards;
    for (const auto& [tensor, shard] : j["weight_map"].items()) {
      if (!shard.is_string() || !download_manifest::isSafeRelativePath(QString::fromStdString(shard.get<std::string>())))
        throw SafetensorsError(SafetensorsErrorCode::malformed,
                               QStringLiteral("%1 names a shard that is no file name of the folder (tensor %2)")
                                   .arg(qpath(index), QString::fromStdString(tensor)));
      shards.insert(shard.get<std::string>());
    }
    for (const auto& shard : shards) {
      if (!std::filesystem::is_regular_file(folder / shard, ec))
        throw SafetensorsError(SafetensorsErrorCode::missingShard,
                               QStringLiteral("Shard %1 named by %2 is missing")
                                   .arg(QString::fromStdString(shard), qpath(index)));
      files.push_back(folder / shard);
    }
  } else if (const auto manifest = download_manifest::read(qfolder)) {
    for (auto it = manifest->begin(); it != manifest->end(); ++it)
      if (it.key().endsWith(QLatin1String(".safetensors"))) files.push_back(folder / it.key().toStdString());
  } else if (std::filesystem::is_regular_file(folder / "model.safetensors", ec)) {
    files.push_back(folder / "model.safetensors");
  } else {
    // On a listing error the iterator ends early and sets `ec`, which is reported below.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      if (entry.path().extension() == ".safetensors" && entry.is_regular_file()) files.push_back(entry.path());
    if (ec) throw SafetensorsError(SafetensorsErrorCode::unreadable, QStringLiteral("Cannot list %1").arg(qfolder));
  }
  if (files.empty())
    throw SafetensorsError(SafetensorsErrorCode::noWeights, QStringLiteral("No safetensors files found in: ") + qfolder);
  // Sorting gives one name order whatever the source, and this order decides which file wins a
  // duplicate tensor name in readSafetensorsFolder.
  std::sort(files.begin(), files.end());
  return files;
}

std::map<std::string, TensorView> readSafetensorsFolder(const std::filesystem::path& folder) {
  std::map<std::string, TensorView> all;
  for (const auto& f : checkpointWeightFiles(folder))
    for (auto& [name, view] : readSafetensors(f)) all.insert_or_assign(name, std::move(view));
  return all;
}

}  // namespace parlwise::ml
