#pragma once
// Runs the numpy reference scripts of tests/reference with Debian's python and reads the
// .npy / .json files they write.
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

namespace parlwise::test {

// Absolute path of tests/reference/<script>.
QString referenceScript(const QString& script);

// Runs /usr/bin/python3 <script> <args>; returns stdout. Throws std::runtime_error with the
// script's stderr when it fails.
QString runReference(const QString& script, const QStringList& args, int timeoutMs = 240000);

struct NpyArray {
  std::vector<int64_t> shape;
  std::vector<float> data;  // float32 / float64 / integer data, widened to float
  int64_t dim(size_t i) const { return i < shape.size() ? shape[i] : 1; }
};

NpyArray readNpy(const QString& path);
void writeNpy(const QString& path, const std::vector<float>& data, const std::vector<int64_t>& shape);
QJsonObject readJson(const QString& path);

// max |a - b| / max |b|: the error relative to the reference tensor's scale.
double relativeError(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace parlwise::test
