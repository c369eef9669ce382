#pragma once
// One pair of the replacement dictionary: what the recogniser writes (`source`) and what
// replaces it (`target`).
#include <QString>

namespace parlwise {

struct ReplacementPair {
  QString source;
  QString target;
  // Canonically equivalent texts count as equal.
  bool operator==(const ReplacementPair& other) const;
};

}  // namespace parlwise
