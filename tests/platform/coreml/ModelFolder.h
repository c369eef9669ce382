#pragma once
// Small compiled model folders written by the tests: a model.mil text and, when asked, a
// blob file laid out as the compiler lays it out.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <string>
#include <vector>

namespace parlwise::coreml::test {

struct Blob {
  uint32_t typeCode;  // 1 fp16, 2 fp32, 3 uint8, 4 int8
  std::vector<uint8_t> data;
};

// Header, then per blob a 64-byte record and its data, each on a 64-byte boundary. Returns
// the file and fills the record offsets that BLOBFILE refers to.
inline std::vector<uint8_t> blobFile(const std::vector<Blob>& blobs, std::vector<uint64_t>* offsets = nullptr) {
  std::vector<uint8_t> out(64, 0);
  const uint32_t count = uint32_t(blobs.size()), version = 2;
  std::memcpy(out.data(), &count, 4);
  std::memcpy(out.data() + 4, &version, 4);
  for (const Blob& b : blobs) {
    const uint64_t record = out.size();
    if (offsets) offsets->push_back(record);
    out.resize(record + 64, 0);
    const uint32_t sentinel = 0xDEADBEEF;
    const uint64_t size = b.data.size(), dataOffset = record + 64;
    std::memcpy(out.data() + record, &sentinel, 4);
    std::memcpy(out.data() + record + 4, &b.typeCode, 4);
    std::memcpy(out.data() + record + 8, &size, 8);
    std::memcpy(out.data() + record + 16, &dataOffset, 8);
    out.insert(out.end(), b.data.begin(), b.data.end());
    out.resize((out.size() + 63) / 64 * 64, 0);
  }
  return out;
}

class ModelFolder {
 public:
  explicit ModelFolder(const std::string& mil, const std::vector<uint8_t>& weights = {},
                       const std::string& weightName = "weight.bin") {
    write("model.mil", QByteArray::fromStdString(mil));
    if (!weights.empty()) {
      QDir(dir_.path()).mkpath("weights");
      write("weights/" + weightName, QByteArray(reinterpret_cast<const char*>(weights.data()), qsizetype(weights.size())));
    }
  }
  std::string path() const { return dir_.path().toStdString(); }

 private:
  void write(const std::string& name, const QByteArray& bytes) {
    QFile f(dir_.path() + "/" + QString::fromStdString(name));
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
  }
  QTemporaryDir dir_;
};

inline std::string readText(const QString& path) {
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  return f.readAll().toStdString();
}

}  // namespace parlwise::coreml::test
