/*
 * Reads and writes the .npy format: a magic prefix, a version, a little-endian header length, a
 * text header giving dtype, order and shape, then the raw element bytes. readNpy accepts only
 * little-endian float32 or float64 in C order, narrowing float64 to float, and throws
 * std::runtime_error on anything else. writeNpy always writes a version 1.0 float32 file.
 */
#include "NpyArray.h"

#include <QFile>
#include <QRegularExpression>

#include <cstring>
#include <stdexcept>

namespace parlwise::test {

NpyArray readNpy(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot open " + path.toStdString());
  const QByteArray bytes = file.readAll();
  if (bytes.size() < 10 || !bytes.startsWith("\x93NUMPY")) throw std::runtime_error("not a .npy file");
  const int major = static_cast<unsigned char>(bytes[6]);
  qsizetype headerLength = 0, offset = 0;
  // Version 1 keeps the header length in two bytes at offset 8, giving a 10-byte prefix; otherwise
  // four bytes are read, giving a 12-byte prefix.
  if (major == 1) {
    headerLength = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    offset = 10;
  } else {
    uint32_t length = 0;
    std::memcpy(&length, bytes.constData() + 8, 4);
    headerLength = length;
    offset = 12;
  }
  const QString header = QString::fromLatin1(bytes.mid(offset, headerLength));
  const bool isF32 = header.contains("'<f4'"), isF64 = header.contains("'<f8'");
  if ((!isF32 && !isF64) || header.contains("'fortran_order': True"))
    throw std::runtime_error("unsupported .npy layout: " + header.toStdString());
  NpyArray array;
  const auto shape = QRegularExpression(R"('shape':\s*\(([^)]*)\))").match(header);
  int64_t count = 1;
  // Each nonblank comma-separated dimension multiplies count. "(2, 3)" gives shape {2,3} and 6
  // elements, "(5,)" gives {5}, and "()" gives no dimensions and one element.
  for (const QString& part : shape.captured(1).split(',', Qt::SkipEmptyParts)) {
    array.shape.push_back(part.trimmed().toLongLong());
    count *= array.shape.back();
  }
  const char* payload = bytes.constData() + offset + headerLength;
  const qsizetype available = bytes.size() - offset - headerLength;
  // Extra trailing bytes are ignored; only a shortfall throws.
  if (available < count * (isF32 ? 4 : 8)) throw std::runtime_error(".npy data is truncated");
  array.data.resize(static_cast<size_t>(count));
  if (isF32) {
    std::memcpy(array.data.data(), payload, static_cast<size_t>(count) * 4);
  } else {
    for (int64_t i = 0; i < count; ++i) {
      double value;
      std::memcpy(&value, payload + i * 8, 8);
      array.data[static_cast<size_t>(i)] = static_cast<float>(value);
    }
  }
  return array;
}

bool writeNpy(const QString& path, std::span<const float> data, const std::vector<int64_t>& shape) {
  QByteArray dims;
  for (int64_t d : shape) dims += QByteArray::number(static_cast<qlonglong>(d)) + ",";
  // A single dimension keeps its trailing comma so Python reads "(5,)" as a tuple; longer shapes
  // drop it, so {2,3} becomes "(2,3)".
  if (shape.size() > 1) dims.chop(1);
  QByteArray header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  QByteArray out("\x93NUMPY\x01\x00", 8);
  // The header length is written little-endian, low byte first.
  out += static_cast<char>(header.size() & 0xFF);
  out += static_cast<char>(header.size() >> 8);
  out += header;
  out.append(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size_bytes()));
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(out) == out.size();
}

}  // namespace parlwise::test
