/*
 * Keeps tensors converted from a checkpoint in one file beside it, so later loads can map them
 * instead of converting again. The constructor builds an identity from the conversion version, the
 * packed int8 layout and each source file's size, mtime and header hash. readFile accepts an
 * existing file's entries only if its prefix, header hash and identity all match. allocate points
 * a ggml tensor directly into the mapping when its entry matches type, shape and byte size, and
 * add records freshly converted tensors. save rewrites every kept tensor, mapped or added, into a
 * new file that replaces the old one; kept tensors' data must stay valid until then.
 */
#include "ml/ConvertedTensorCache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCryptographicHash>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "foundation/Log.h"
#include "ml/Int8Matmul.h"

PARLWISE_DEFINE_LOG(lcConvertedTensors, "ConvertedTensorCache")

namespace parlwise::ml {

namespace {

// Raise whenever a conversion in WeightStore or MlxQuant changes what it writes: files of the
// earlier conversions are then rebuilt.
constexpr int kConversionsVersion = 1;

constexpr char kMagic[8] = {'P', 'W', 'T', 'E', 'N', 'S', 'O', 'R'};
constexpr uint32_t kFormatVersion = 1;
// magic, format version, 4 zero bytes, header length, SHA-256 of the header, 8 zero bytes
constexpr size_t kPrefixBytes = 64;
// Prefix layout: magic in bytes 0–7, version in 8–11, zeros in 12–15, header length in 16–23,
// header hash in 24–55, zeros in 56–63.
constexpr size_t kHashOffset = 24;
constexpr size_t kMaxHeaderBytes = 64u << 20;
// The data section starts on a page boundary after the header, and each tensor inside it starts on
// a 64-byte boundary.
constexpr size_t kDataPage = 4096;
constexpr size_t kTensorAlignment = 64;
constexpr int64_t kMaxDimension = int64_t(1) << 40;
// Room left on the disk after writing: the cache must never be what fills it.
constexpr unsigned long long kFreeSpaceMargin = 256ull << 20;

// Rounds up to a multiple of a, e.g. alignUp(100, 64) = 128 and alignUp(128, 64) = 128.
size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

std::string sha256Hex(const void* data, size_t bytes) {
  return QCryptographicHash::hash(QByteArrayView(static_cast<const char*>(data), qsizetype(bytes)),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

QByteArray sha256(const std::string& s) {
  return QCryptographicHash::hash(QByteArrayView(s.data(), qsizetype(s.size())), QCryptographicHash::Sha256);
}

// Every checkpoint file the tensors come from: its name, size, modification time and the hash
// of its safetensors header (the names, types, shapes and places of its tensors).
nlohmann::json sourceFiles(const std::filesystem::path& dir, const std::map<std::string, TensorView>& sources) {
  // Many tensors share one mapped file; the set visits each file once.
  std::set<const MappedFile*> files;
  for (const auto& [name, view] : sources)
    if (view.file) files.insert(view.file.get());
  std::map<std::string, nlohmann::json> byName;
  for (const MappedFile* f : files) {
    struct stat st {};
    const bool statted = ::stat(f->path().c_str(), &st) == 0;
    uint64_t headerLen = 0;
    // Reads the first 8 bytes as the safetensors header length and hashes those 8 bytes plus the
    // header. If that length does not fit in the file, the whole file is hashed; e.g. length 1000
    // in a 5000-byte file hashes the first 1008 bytes.
    if (f->size() >= 8) std::memcpy(&headerLen, f->data(), 8);
    const size_t hashed = f->size() >= 8 && headerLen <= f->size() - 8 ? size_t(8 + headerLen) : f->size();
    // Keying by relative path in a sorted map orders the entries by name instead of by pointer, so
    // the same files always give the same identity text.
    byName[f->path().lexically_relative(dir).generic_string()] = {
        {"size", f->size()},
        {"mtime_ns", statted ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : -1},
        {"header_sha256", sha256Hex(f->data(), hashed)}};
  }
  nlohmann::json out = nlohmann::json::array();
  for (auto& [name, info] : byName) {
    info["file"] = name;
    out.push_back(std::move(info));
  }
  return out;
}

bool writeAll(int fd, const void* data, size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    // Writes in chunks of at most 1 GiB, retries after EINTR, and treats a zero-byte write as
    // failure.
    const ssize_t n = ::write(fd, p, std::min<size_t>(bytes, size_t(1) << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    bytes -= size_t(n);
  }
  return true;
}

bool writeZeros(int fd, size_t bytes) {
  static const char zeros[kDataPage] = {};
  for (; bytes > 0; bytes -= std::min(bytes, sizeof zeros))
    if (!writeAll(fd, zeros, std::min(bytes, sizeof zeros))) return false;
  return true;
}

}  // namespace

std::shared_ptr<ConvertedTensorCache> ConvertedTensorCache::besideCheckpoint(
    const std::map<std::string, TensorView>& sources) {
  // The first tensor backed by a file decides the directory; with no file-backed tensor there is
  // no cache.
  for (const auto& [name, view] : sources)
    if (view.file) return std::make_shared<ConvertedTensorCache>(view.path().parent_path() / kFileName, sources);
  return nullptr;
}

ConvertedTensorCache::ConvertedTensorCache(std::filesystem::path file, const std::map<std::string, TensorView>& sources)
    : path_(std::move(file)) {
  const nlohmann::json identity = {
      {"layout", "conversions " + std::to_string(kConversionsVersion) + ", packed int8 " + packedInt8Layout()},
      {"sources", sourceFiles(path_.parent_path(), sources)}};
  // Kept as dumped text so that readFile and save compare and embed exactly the same bytes.
  identity_ = identity.dump();
  readFile();
}

ConvertedTensorCache::~ConvertedTensorCache() {
  if (buffer_) ggml_backend_buffer_free(buffer_);
}

void ConvertedTensorCache::readFile() {
  std::error_code ec;
  // No file means an empty cache, and everything is converted and later saved.
  if (!std::filesystem::exists(path_, ec)) return;
  try {
    file_ = std::make_shared<const MappedFile>(path_);
  } catch (const SafetensorsError& e) {
    qCWarning(lcConvertedTensors, "Cannot read %s: %s", path_.c_str(), e.what());
    return;
  }
  // Drops any entries read so far and the mapping, so allocate finds nothing and save writes a
  // fresh file.
  const auto ignore = [&](const char* why) {
    qCInfo(lcConvertedTensors, "Converting again: %s %s", path_.c_str(), why);
    entries_.clear();
    file_.reset();
  };
  const size_t size = file_->size();
  const auto* bytes = reinterpret_cast<const char*>(file_->data());
  // The size check comes first so the fixed prefix can be read without going past the end.
  if (size < kPrefixBytes || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return ignore("is no converted-tensor file");
  uint32_t version = 0;
  uint64_t headerBytes = 0;
  std::memcpy(&version, bytes + 8, 4);
  std::memcpy(&headerBytes, bytes + 16, 8);
  if (version != kFormatVersion) return ignore("is of another format version");
  // size >= kPrefixBytes is already known here, so the subtraction cannot wrap.
  if (headerBytes > kMaxHeaderBytes || headerBytes > size - kPrefixBytes) return ignore("is cut short");
  const std::string headerText(bytes + kPrefixBytes, size_t(headerBytes));
  if (sha256(headerText) != QByteArray(bytes + kHashOffset, 32)) return ignore("has a damaged header");
  const nlohmann::json header = nlohmann::json::parse(headerText, nullptr, false);
  if (!header.is_object() || !header.contains("identity") || !header.contains("tensors") ||
      !header["tensors"].is_object())
    return ignore("has a damaged header");
  // Both sides are dumps of nlohmann objects with sorted keys, so equal identities give equal
  // text.
  if (header["identity"].dump() != identity_) return ignore("was made from other files or for another layout");

  // e.g. a 5000-byte header ends at byte 5064, so the data starts at 8192.
  const size_t dataStart = alignUp(kPrefixBytes + size_t(headerBytes), kDataPage);
  if (dataStart > size) return ignore("is cut short");
  const size_t dataBytes = size - dataStart;
  for (const auto& [key, e] : header["tensors"].items()) {
    if (!e.is_object() || !e.contains("type") || !e.contains("ne") || !e.contains("offset") || !e.contains("bytes") ||
        !e["type"].is_number_unsigned() || !e["ne"].is_array() || e["ne"].size() != 4 ||
        !e["offset"].is_number_unsigned() || !e["bytes"].is_number_unsigned())
      return ignore("has a damaged header");
    Entry entry{};
    const uint64_t type = e["type"].get<uint64_t>();
    if (type >= GGML_TYPE_COUNT) return ignore("names an unknown tensor type");
    entry.type = ggml_type(type);
    for (size_t i = 0; i < 4; ++i) {
      const auto& d = e["ne"][i];
      // Each of the four dimensions must lie between 1 and 2^40.
      if (!d.is_number_unsigned() || d.get<uint64_t>() < 1 || d.get<uint64_t>() > uint64_t(kMaxDimension))
        return ignore("has a damaged header");
      entry.ne[i] = int64_t(d.get<uint64_t>());
    }
    const uint64_t offset = e["offset"].get<uint64_t>(), length = e["bytes"].get<uint64_t>();
    // length is checked first so dataBytes - length cannot wrap; e.g. with dataBytes 1000 and
    // length 600, an offset of 448 fails because 448 > 400.
    if (offset % kTensorAlignment != 0 || length > dataBytes || offset > dataBytes - length)
      return ignore("places a tensor outside the file");
    // Stored as an absolute file offset, while the header stores it relative to the data start.
    entry.offset = dataStart + size_t(offset);
    entry.bytes = size_t(length);
    entries_.emplace(key, entry);
  }
  // Read ahead while the load goes on: the first transcription touches every tensor.
  ::madvise(const_cast<std::byte*>(file_->data()), size, MADV_WILLNEED);
}

bool ConvertedTensorCache::allocate(const std::string& key, ggml_tensor* t) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  // Any mismatch returns false, and the caller then converts the tensor itself.
  if (e.type != t->type || e.bytes != ggml_nbytes(t)) return false;
  for (int i = 0; i < 4; ++i)
    if (e.ne[i] != t->ne[i]) return false;
  if (!buffer_)
    buffer_ = ggml_backend_cpu_buffer_from_ptr(const_cast<std::byte*>(file_->data()), file_->size());
  ggml_backend_tensor_alloc(buffer_, t, const_cast<std::byte*>(file_->data()) + e.offset);
  // Recorded so that a later save writes this tensor too, since the old file is replaced as a
  // whole.
  kept_[key] = t;
  ++mapped_;
  return true;
}

void ConvertedTensorCache::add(const std::string& key, const ggml_tensor* t) {
  kept_[key] = t;
  // Only added tensors make save write; a run that mapped everything writes nothing.
  changed_ = true;
}

bool ConvertedTensorCache::save() {
  if (!changed_ || path_.empty()) return true;
  nlohmann::json tensors = nlohmann::json::object();
  size_t offset = 0;
  // Offsets are relative to the data start, each rounded to 64; e.g. tensors of 100 and 50 bytes
  // get offsets 0 and 128, and the data ends at 192.
  for (const auto& [key, t] : kept_) {
    const size_t bytes = ggml_nbytes(t);
    tensors[key] = {{"type", int(t->type)},
                    {"ne", {t->ne[0], t->ne[1], t->ne[2], t->ne[3]}},
                    {"offset", offset},
                    {"bytes", bytes}};
    offset = alignUp(offset + bytes, kTensorAlignment);
  }
  // The identity is parsed back so the header embeds it as an object, which readFile dumps and
  // compares.
  const std::string header = nlohmann::json{{"identity", nlohmann::json::parse(identity_)}, {"tensors", tensors}}.dump();
  const size_t total = alignUp(kPrefixBytes + header.size(), kDataPage) + offset;
  const std::filesystem::path dir = path_.parent_path();
  struct statvfs fs {};
  // Requires room for the whole file plus 256 MiB of free space for unprivileged use. If statvfs
  // itself fails, the write goes ahead.
  if (::statvfs(dir.c_str(), &fs) == 0 &&
      (unsigned long long)fs.f_bavail * fs.f_frsize < (unsigned long long)total + kFreeSpaceMargin) {
    qCWarning(lcConvertedTensors, "Not keeping converted tensors in %s: too little free disk space", dir.c_str());
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  if (!write(dir, header.size(), header, total)) return false;
  // Cleared only after success, so a failed save is tried again on the next call.
  changed_ = false;
  qCInfo(lcConvertedTensors, "Kept %zu converted tensors (%zu MiB) in %s in %.0f ms", kept_.size(), total >> 20,
         path_.c_str(), std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return true;
}

bool ConvertedTensorCache::write(const std::filesystem::path& dir, size_t headerBytes, const std::string& header,
                                 size_t total) const {
  // An unnamed file until it is whole: a crash while writing leaves nothing behind.
  static std::atomic<unsigned> serial{0};
  // The process id and a counter make the fallback name unique across processes and calls.
  const std::string temp = path_.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  bool named = false;
  // O_TMPFILE creates a file with no name in the directory, so nothing is visible until it is
  // linked.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {  // a file system without unnamed files
    fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    named = true;
  }
  // Logs the failing step with errno, closes the descriptor and removes a named temporary file.
  const auto fail = [&](const char* step) {
    qCWarning(lcConvertedTensors, "Not keeping converted tensors in %s: %s failed (%s)", dir.c_str(), step,
              std::strerror(errno));
    if (fd >= 0) ::close(fd);
    if (named) ::unlink(temp.c_str());
    return false;
  };
  if (fd < 0) return fail("creating the file");

  char prefix[kPrefixBytes] = {};
  std::memcpy(prefix, kMagic, sizeof kMagic);
  // Bytes 12–15 stay zero from the array's initializer.
  std::memcpy(prefix + 8, &kFormatVersion, 4);
  const uint64_t length = headerBytes;
  std::memcpy(prefix + 16, &length, 8);
  std::memcpy(prefix + kHashOffset, sha256(header).constData(), 32);
  size_t written = kPrefixBytes + header.size();
  if (!writeAll(fd, prefix, sizeof prefix) || !writeAll(fd, header.data(), header.size())) return fail("writing");
  // Pads to the page boundary at which readFile expects the data to start.
  if (!writeZeros(fd, alignUp(written, kDataPage) - written)) return fail("writing");
  written = alignUp(written, kDataPage);
  for (const auto& [key, t] : kept_) {
    const size_t bytes = ggml_nbytes(t);
    // Each tensor is padded to 64 bytes so the file matches the offsets already written in the
    // header.
    if (!writeAll(fd, t->data, bytes) || !writeZeros(fd, alignUp(bytes, kTensorAlignment) - bytes))
      return fail("writing");
    written += alignUp(bytes, kTensorAlignment);
  }
  // A mismatch means the header offsets would be wrong; EIO gives the log a reason.
  if (written != total) {
    errno = EIO;
    return fail("writing");
  }
  // The data is synced before the file gets its final name, so the name never points at unwritten
  // content.
  if (::fsync(fd) != 0) return fail("syncing");
  if (!named) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // Linking through /proc/self/fd gives the unnamed file the temporary name.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) return fail("naming");
    named = true;
  }
  // The rename replaces any old file atomically, so readers see either the old file or the new one
  // in full.
  if (::rename(temp.c_str(), path_.c_str()) != 0) return fail("replacing the file");
  // The file now exists under the final name, so later steps must not unlink the temporary name.
  named = false;
  ::close(fd);
  // Syncing the directory makes the rename itself durable.
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return true;
}

}  // namespace parlwise::ml
