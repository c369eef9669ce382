#pragma once
#include <QString>
#include <QList>

namespace parlwise {

// One pair of the replacement dictionary: what the recogniser writes and what replaces it.
struct ReplacementPair {
  QString source;
  QString target;
  // Canonically equivalent texts count as equal.
  bool operator==(const ReplacementPair& other) const;
};

using ReplacementPairs = QList<ReplacementPair>;

}  // namespace parlwise
