/*
 * Compares dictionary pairs, treating texts that differ only in Unicode composition as equal.
 */
#include "audio/ReplacementPair.h"

namespace parlwise {

bool ReplacementPair::operator==(const ReplacementPair& other) const {
  auto same = [](const QString& a, const QString& b) {
    // The exact match is tried first; NFC normalisation runs only when the texts differ.
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
  };
  return same(source, other.source) && same(target, other.target);
}

}  // namespace parlwise
