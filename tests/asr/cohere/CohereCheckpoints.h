#pragma once
// Tiny Cohere checkpoints written by the numpy reference into a temporary folder, and seeded noise.
#include <QString>
#include <QStringList>

#include <random>
#include <vector>

#include "ReferenceScripts.h"

namespace parlwise::test {

inline void makeCohereCheckpoint(const QString& dir, const QStringList& options = {}) {
  runReference(QStringLiteral("cohere_reference.py"), QStringList{QStringLiteral("make-checkpoint"), QStringLiteral("--out"), dir} + options);
}

inline std::vector<float> noise(size_t n, float amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, amplitude);
  std::vector<float> x(n);
  for (float& v : x) v = normal(rng);
  return x;
}

}  // namespace parlwise::test
