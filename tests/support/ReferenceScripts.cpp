/*
 * Connects tests to the Python reference scripts under tests/reference. A script is run with
 * /usr/bin/python3, returning its stdout or throwing with its stderr. The file also reads and
 * writes the .npy and JSON files exchanged with the scripts. readNpy finds the header keys by text
 * search and widens float32, float64, int32 and int64 elements to float. relativeError compares a
 * result against a reference tensor.
 */
#include "ReferenceScripts.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace parlwise::test {

QString referenceScript(const QString& script) {
  return qEnvironmentVariable("PARLWISE_SOURCE_DIR") + QStringLiteral("/tests/reference/") + script;
}

QString runReference(const QString& script, const QStringList& args, int timeoutMs) {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"), QStringList{referenceScript(script)} + args);
  // A timeout, a crash or a nonzero exit all throw, with whatever the script wrote to stderr in
  // the message.
  if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
    throw std::runtime_error((script + QStringLiteral(" failed: ") + QString::fromUtf8(p.readAllStandardError())).toStdString());
  return QString::fromUtf8(p.readAllStandardOutput());
}

NpyArray readNpy(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot open " + path.toStdString());
  const QByteArray all = f.readAll();
  if (!all.startsWith("\x93NUMPY")) throw std::runtime_error("not an npy file: " + path.toStdString());
  const int major = uint8_t(all[6]);
  size_t headerLen = 0, offset = 0;
  if (major == 1) {
    headerLen = uint8_t(all[8]) | (uint8_t(all[9]) << 8);
    offset = 10;
  } else {
    uint32_t n = 0;
    std::memcpy(&n, all.constData() + 8, 4);
    headerLen = n;
    offset = 12;
  }
  const std::string header = all.mid(int(offset), int(headerLen)).toStdString();
  // Returns the header text from a key's value onward, or empty when the key is missing. For
  // "'descr': '<f4', ..." it skips the two quotes, the colon and the spaces and returns "'<f4',
  // ...".
  auto field = [&](const std::string& key) {
    const size_t at = header.find("'" + key + "'");
    if (at == std::string::npos) return std::string();
    const size_t value = header.find_first_not_of(": ", at + key.size() + 2);
    return value == std::string::npos ? std::string() : header.substr(value);
  };
  const std::string descrField = field("descr");
  // The dtype is the text between the first two quotes of that value, such as "<f4".
  const size_t q1 = descrField.find('\''), q2 = descrField.find('\'', q1 + 1);
  const std::string descr = descrField.substr(q1 + 1, q2 - q1 - 1);
  if (field("fortran_order").rfind(" True", 0) == 0 || field("fortran_order").rfind("True", 0) == 0)
    throw std::runtime_error("fortran order npy");
  NpyArray out;
  std::string shape = field("shape");
  shape = shape.substr(shape.find('(') + 1, shape.find(')') - shape.find('(') - 1);
  int64_t count = 1;
  // Walks the shape's comma-separated parts and skips blank ones. "(5,)" gives {5}, "(2, 3)" gives
  // {2,3} with count 6, and "()" gives no dimensions with count 1.
  for (size_t pos = 0; pos < shape.size();) {
    const size_t comma = shape.find(',', pos);
    const std::string part = shape.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (part.find_first_not_of(' ') != std::string::npos) {
      out.shape.push_back(std::stoll(part));
      count *= out.shape.back();
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  const char* data = all.constData() + offset + headerLen;
  out.data.resize(size_t(count));
  // The dtype is tested per element, so an unsupported dtype throws only when there is at least
  // one element.
  for (int64_t i = 0; i < count; ++i) {
    if (descr == "<f4") {
      float v;
      std::memcpy(&v, data + 4 * i, 4);
      out.data[size_t(i)] = v;
    } else if (descr == "<f8") {
      double v;
      std::memcpy(&v, data + 8 * i, 8);
      out.data[size_t(i)] = float(v);
    } else if (descr == "<i4") {
      int32_t v;
      std::memcpy(&v, data + 4 * i, 4);
      out.data[size_t(i)] = float(v);
    } else if (descr == "<i8") {
      int64_t v;
      std::memcpy(&v, data + 8 * i, 8);
      out.data[size_t(i)] = float(v);
    } else {
      throw std::runtime_error("unsupported npy dtype " + descr);
    }
  }
  return out;
}

void writeNpy(const QString& path, const std::vector<float>& data, const std::vector<int64_t>& shape) {
  std::string dims;
  for (int64_t d : shape) dims += std::to_string(d) + ",";
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
  while ((10 + header.size() + 1) % 64) header += ' ';
  header += '\n';
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + path.toStdString());
  // The version 1.0 header length is written as the two bytes of a uint16.
  const uint16_t len = uint16_t(header.size());
  f.write("\x93NUMPY\x01\x00", 8);
  f.write(reinterpret_cast<const char*>(&len), 2);
  f.write(header.data(), qint64(header.size()));
  f.write(reinterpret_cast<const char*>(data.data()), qint64(data.size() * 4));
}

QJsonObject readJson(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot open " + path.toStdString());
  // Invalid JSON, or a top level that is not an object, yields an empty object rather than an
  // exception.
  return QJsonDocument::fromJson(f.readAll()).object();
}

// Example: for a {1,2} and b {1,4}, the scale is 4 and the largest difference is 2, so the result
// is 0.5. Different lengths give infinity, and an all-zero b gives the plain absolute error.
double relativeError(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double scale = 0, err = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    scale = std::max(scale, double(std::fabs(b[i])));
    err = std::max(err, double(std::fabs(a[i] - b[i])));
  }
  return scale > 0 ? err / scale : err;
}

}  // namespace parlwise::test
