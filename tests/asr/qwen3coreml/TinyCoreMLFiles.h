#pragma once
// Files the Core ML back end's tests write: fp16 safetensors tables and program folders.
#include <QDir>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/mil/Types.h"

namespace parlwise::test {

// One fp16 tensor per name, in a single safetensors file.
inline void writeSafetensors(const QString& path, const std::vector<std::pair<std::string, std::pair<std::vector<int64_t>, std::vector<float>>>>& tensors) {
  std::string header = "{", data;
  for (const auto& [name, t] : tensors) {
    const size_t begin = data.size();
    for (float v : t.second) {
      const uint16_t h = coreml::mil::floatToHalf(v);
      data.append(reinterpret_cast<const char*>(&h), 2);
    }
    std::string shape;
    for (int64_t d : t.first) shape += (shape.empty() ? "" : ",") + std::to_string(d);
    header += (header.size() > 1 ? "," : "") + ("\"" + name + "\":{\"dtype\":\"F16\",\"shape\":[" + shape + "],\"data_offsets\":[" +
                                                std::to_string(begin) + "," + std::to_string(data.size()) + "]}");
  }
  header += "}";
  header.resize((header.size() + 7) / 8 * 8, ' ');
  const uint64_t size = header.size();
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(reinterpret_cast<const char*>(&size), 8);
  f.write(header.data(), qint64(header.size()));
  f.write(data.data(), qint64(data.size()));
}

// A compiled model folder holding one program text.
inline QString writeProgramFolder(const QString& folder, const std::string& program) {
  QDir().mkpath(folder);
  QFile mil(folder + "/model.mil");
  EXPECT_TRUE(mil.open(QIODevice::WriteOnly));
  mil.write(QByteArray::fromStdString(program));
  return folder;
}

}  // namespace parlwise::test
